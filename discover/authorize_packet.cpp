/*
 * Describes the Authorize payload in one table of four fields, which the shared packet code uses
 * for size, dump, load and write alike. A change to the table therefore changes the bytes sent,
 * the bytes accepted and the dump together.
 */
#include "discover/authorize_packet.h"

#include "core/trace.h"

namespace rv::discover
{
// The last dump format has no line break because nothing follows it.
const PacketFieldSpec CAuthorizePacket::kFields[4] = {
    {kFieldM2, L"Failed to transfer M2 Value", L"M2 Value: [%ls]\r\n", FieldDump::Hex},
    {kFieldCertHash, L"Failed to transfer CertHash Value", L"CertHash Value: [%ls]\r\n", FieldDump::Hex},
    {kFieldMAC, L"Failed to transfer MAC Value", L"MAC Value: [%ls]\r\n", FieldDump::HexDashed},
    {kFieldMachineID, L"Failed to transfer Machine ID Value", L"Machine ID Value: [%ls]", FieldDump::Guid},
};

HRESULT CAuthorizePacket::GetSubType(DWORD* pSubType)
{
    if (pSubType != nullptr)
        *pSubType = kSubTypeAuthorize;
    return S_OK;
}

// The processing task does the work of this kind itself.
HRESULT CAuthorizePacket::CalculateSRP(ISRP* pSRP)
{
    // Nothing is computed here, so a success says only that an SRP object was given.
    if (pSRP == nullptr)
    {
        TraceError(L"pSRP is NULL");
        return E_INVALIDARG;
    }
    return S_OK;
}
bool CAuthorizePacket::GetSize(QWORD* pSize)
{
    return PayloadSize(kFields, L"Authorize Payload Size [%lu]", pSize);
}

HRESULT CAuthorizePacket::DumpPayload(std::wstring& out)
{
    DumpFields(out, kFields);
    return S_OK;
}

HRESULT CAuthorizePacket::LoadPayload(zbLib::MemoryStream* pStream)
{
    return LoadFields(pStream, kFields);
}

HRESULT CAuthorizePacket::WritePayload(zbLib::MemoryStream* pStream)
{
    return WriteFields(pStream, kFields, E_POINTER);
}
} // namespace rv::discover
