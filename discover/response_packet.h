// A Response: the client's public value A, its proof M1 and who it is.
#pragma once

#include "discover/packet.h"

namespace rv::discover
{
class CResponsePacket final : public CPacket
{
public:
    HRESULT GetSubType(DWORD* pSubType) override;
    HRESULT CalculateSRP(ISRP* pSRP) override;
    bool GetSize(QWORD* pSize) override;
    HRESULT DumpPayload(std::wstring& out) override;
    HRESULT LoadPayload(zbLib::MemoryStream* pStream) override;
    HRESULT WritePayload(zbLib::MemoryStream* pStream) override;

    // The payload fields in wire order.
    static const PacketFieldSpec kFields[5];
};
} // namespace rv::discover
