// An AuthorizeACK: the sender's session key and its MAC. The key never reaches a dump.
#pragma once

#include "discover/packet.h"

namespace rv::discover
{
class CAuthorizeACKPacket final : public CPacket
{
public:
    HRESULT GetSubType(DWORD* pSubType) override;
    HRESULT CalculateSRP(ISRP* pSRP) override;
    bool GetSize(QWORD* pSize) override;
    HRESULT DumpPayload(std::wstring& out) override;
    HRESULT LoadPayload(zbLib::MemoryStream* pStream) override;
    HRESULT WritePayload(zbLib::MemoryStream* pStream) override;

    // The payload fields in wire order.
    static const PacketFieldSpec kFields[2];
};
} // namespace rv::discover
