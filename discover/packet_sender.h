// The UDP socket through which every discovery datagram leaves the machine: the replies
// of the pairing exchange and the Advertise broadcasts alike. The socket is made on the
// first send and allows broadcast destinations.
//
// A send never waits on the network. Anyone on the network can make this machine answer an
// address that nobody holds (a forged source), and such a reply waits in the kernel for an
// address resolution that never comes, holding room in the socket's buffer for seconds; a
// blocking send would then hold up the worker and with it every real exchange. So the socket
// does not block, a datagram that cannot go out at once (its next hop is still being resolved,
// or the socket's buffer is full) is dropped, and the buffer has room for one waiting datagram
// to every address of the network besides the ones that go out.
#pragma once

#include "discover/internal_object.h"
#include "discover/packet.h"
#include "platform/zblib/critical_section.h"
#include "platform/zblib/neighbour_table.h"
#include "platform/zblib/socket.h"
#include "qlmod/brxneti.h"

#include <string>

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
    // ipv4 in network order, as in a socket address. S_FALSE when the datagram was dropped
    // because it could not go out at once: the first drop of a burst is traced, the others
    // are counted and their number traced when the burst is over.
    virtual HRESULT SendPacket(DWORD ipv4, const BYTE* pData, DWORD cbData);
    virtual HRESULT SendPacket(DWORD ipv4, CPacket* pPacket);

    // The socket's local port in host order, 0 without a socket.
    WORD LocalPort();

    // The room asked for in the socket's buffer.
    static constexpr DWORD kSendBufferBytes = 1024 * 1024;
    // A burst of drops is over once a datagram goes out this long after the last drop: longer
    // than an address takes to fail its resolution, so that a steady flood is one burst.
    static constexpr ULONGLONG kDropBurstQuietMs = 5000;

private:
    void NoteDropped(const std::wstring& destination, const wchar_t* why);
    // Traces the tally of a burst of drops that has been quiet long enough (or at once).
    void EndDropBurst(bool now);

    zbLib::CCriticalSection m_lock;
    zbLib::CSocket m_socket;
    zbLib::CNeighbourTable m_neighbours;
    SmartPtr<IIPAddress> m_bindIP;
    DWORD m_sendPort = 0;
    // The current burst of drops: how many, and when the last one was (monotonic ms).
    DWORD m_dropped = 0;
    ULONGLONG m_lastDrop = 0;
};
} // namespace rv::discover
