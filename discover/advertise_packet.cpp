#include "discover/advertise_packet.h"

#include "core/trace.h"

namespace rv::discover
{
HRESULT CAdvertisePacket::GetSubType(DWORD* pSubType)
{
    if (pSubType != nullptr)
        *pSubType = kSubTypeAdvertise;
    return S_OK;
}

HRESULT CAdvertisePacket::CalculateSRP(ISRP* pSRP)
{
    if (pSRP == nullptr)
    {
        TraceError(L"pSRP is NULL");
        return E_INVALIDARG;
    }
    // The salt and B stay in the SRP object's attributes for the Challenge.
    SmartPtr<zbLib::IMemory> salt;
    SmartPtr<zbLib::IMemory> b;
    HRESULT hr = pSRP->Calculate_B(salt.GetAddressOf(), b.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to calculate B and salt: %08X", hr);
        return hr;
    }
    return S_OK;
}
bool CAdvertisePacket::GetSize(QWORD* pSize)
{
    if (pSize == nullptr)
        return false;
    *pSize = kPacketHeaderSize;
    return true;
}

HRESULT CAdvertisePacket::DumpPayload(std::wstring& out)
{
    DumpHeader(out);
    return S_OK;
}

HRESULT CAdvertisePacket::LoadPayload(zbLib::MemoryStream* pStream)
{
    // No payload: an Advertise is the header alone, and nothing may follow it.
    if (pStream != nullptr && pStream->GetLength() != kPacketHeaderSize)
    {
        TraceError(L"End position of packet pointer does not match received size.  Difference: [%p]",
                   static_cast<int64_t>(kPacketHeaderSize) - static_cast<int64_t>(pStream->GetLength()));
        return kBadFieldLength;
    }
    return S_OK;
}

HRESULT CAdvertisePacket::WritePayload(zbLib::MemoryStream* /*pStream*/)
{
    return S_OK;
}
} // namespace rv::discover
