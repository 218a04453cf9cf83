// An Advertise: the header alone, exactly six bytes.
#pragma once

#include "discover/packet.h"

namespace rv::discover
{
class CAdvertisePacket final : public CPacket
{
public:
    HRESULT GetSubType(DWORD* pSubType) override;
    HRESULT CalculateSRP(ISRP* pSRP) override;
    bool GetSize(QWORD* pSize) override;
    HRESULT DumpPayload(std::wstring& out) override;
    HRESULT LoadPayload(zbLib::MemoryStream* pStream) override;
    HRESULT WritePayload(zbLib::MemoryStream* pStream) override;
};
} // namespace rv::discover
