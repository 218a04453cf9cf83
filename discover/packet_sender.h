// The UDP socket through which every discovery datagram leaves the machine: the replies
// of the pairing exchange and the Advertise broadcasts alike. The socket is made on the
// first send and allows broadcast destinations.
#pragma once

#include "discover/internal_object.h"
#include "discover/packet.h"
#include "platform/zblib/critical_section.h"
#include "platform/zblib/socket.h"
#include "qlmod/brxneti.h"

namespace rv::discover
{
class CPacketSender : public CInternalObject
{
public:
    CPacketSender() = default;
    ~CPacketSender() override;

    // The address the socket is bound to when it is made. Called before the first send;
    // takes no lock.
    virtual HRESULT SetBindIP(IIPAddress* pBindIP);
    // The UDP destination port of every datagram.
    virtual HRESULT SetSendPort(DWORD port);
    // Makes and binds the socket if there is none. A failed bind leaves the socket open and
    // unbound for later sends.
    virtual HRESULT InitSocket();
    virtual HRESULT UnInitSocket();
    // ipv4 in network order, as in a socket address.
    virtual HRESULT SendPacket(DWORD ipv4, const BYTE* pData, DWORD cbData);
    virtual HRESULT SendPacket(DWORD ipv4, CPacket* pPacket);

    // The socket's local port in host order, 0 without a socket.
    WORD LocalPort();

private:
    zbLib::CCriticalSection m_lock;
    zbLib::CSocket m_socket;
    SmartPtr<IIPAddress> m_bindIP;
    DWORD m_sendPort = 0;
};
} // namespace rv::discover
