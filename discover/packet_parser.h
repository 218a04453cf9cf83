// Turns one received datagram into a packet object of its kind.
#pragma once

#include "discover/packet.h"

namespace rv::discover
{
class CPacketParser
{
public:
    CPacketParser() = default;
    virtual ~CPacketParser() = default;
    CPacketParser(const CPacketParser&) = delete;
    CPacketParser& operator=(const CPacketParser&) = delete;

    // On success *ppPacket receives a new packet of the datagram's kind with one reference;
    // on failure it is left untouched.
    virtual HRESULT ParseData(const BYTE* pData, DWORD cbDataLen, CPacket** ppPacket);
    // Checks the header of a datagram of cbDataLen bytes; never reads beyond them.
    virtual HRESULT ParseHeader(const BYTE* pData, DWORD cbDataLen);

    // The header of the datagram last given to ParseHeader (points into the caller's bytes).
    const BYTE* Header() const { return m_pHeader; }

private:
    const BYTE* m_pHeader = nullptr;
};
} // namespace rv::discover
