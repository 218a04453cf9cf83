#include "discover/response_packet.h"

#include "core/trace.h"

namespace rv::discover
{
const PacketFieldSpec CResponsePacket::kFields[5] = {
    {kFieldA, L"Failed to transfer A Value", L"A Value: [%ls]\r\n", FieldDump::Hex},
    {kFieldM1, L"Failed to transfer M1 Value", L"M1 Value: [%ls]\r\n", FieldDump::Hex},
    {kFieldCertHash, L"Failed to transfer CertHash Value", L"CertHash Value: [%ls]\r\n", FieldDump::Hex},
    {kFieldMAC, L"Failed to transfer MAC Value", L"MAC Value: [%ls]\r\n", FieldDump::HexDashed},
    {kFieldMachineID, L"Failed to transfer Machine ID Value", L"Machine ID Value: [%ls]", FieldDump::Guid},
};

HRESULT CResponsePacket::GetSubType(DWORD* pSubType)
{
    if (pSubType != nullptr)
        *pSubType = kSubTypeResponse;
    return S_OK;
}

HRESULT CResponsePacket::CalculateSRP(ISRP* pSRP)
{
    if (pSRP == nullptr)
    {
        TraceError(L"pSRP is NULL");
        return E_INVALIDARG;
    }
    SmartPtr<zbLib::IMemory> a = GetField(kFieldA);
    if (!a)
    {
        TraceError(L"Failed to get A value");
        return E_FAIL;
    }
    SmartPtr<zbLib::IMemory> m1 = GetField(kFieldM1);
    if (!m1)
    {
        TraceError(L"Failed to get M1 Value");
        return E_FAIL;
    }
    // A proof that does not check comes back as a failure and is passed on.
    SmartPtr<zbLib::IMemory> m2;
    HRESULT hr = pSRP->Calculate_M2(a.Get(), m1.Get(), m2.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to calculate M2 value: %08X", hr);
        return hr;
    }
    return S_OK;
}
bool CResponsePacket::GetSize(QWORD* pSize)
{
    return PayloadSize(kFields, L"Response Payload Size [%lu]", pSize);
}

HRESULT CResponsePacket::DumpPayload(std::wstring& out)
{
    DumpFields(out, kFields);
    return S_OK;
}

HRESULT CResponsePacket::LoadPayload(zbLib::MemoryStream* pStream)
{
    return LoadFields(pStream, kFields);
}

HRESULT CResponsePacket::WritePayload(zbLib::MemoryStream* pStream)
{
    return WriteFields(pStream, kFields, E_POINTER);
}
} // namespace rv::discover
