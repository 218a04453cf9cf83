/*
 * Describes the AuthorizeACK payload in one table of two fields and hands that table to the shared
 * packet code for size, dump, load and write, so the four cannot disagree.
 */
#include "discover/authorize_ack_packet.h"

#include "core/trace.h"

namespace rv::discover
{
// The session key has no dump format and is marked Never, which belong together.
const PacketFieldSpec CAuthorizeACKPacket::kFields[2] = {
    {kFieldSessionKey, L"Failed to transfer Session Key Value", nullptr, FieldDump::Never},
    {kFieldMAC, L"Failed to transfer MAC Value", L"MAC Value: [%ls]\r\n", FieldDump::HexDashed},
};

HRESULT CAuthorizeACKPacket::GetSubType(DWORD* pSubType)
{
    if (pSubType != nullptr)
        *pSubType = kSubTypeAuthorizeACK;
    return S_OK;
}

// The processing task does the work of this kind itself.
HRESULT CAuthorizeACKPacket::CalculateSRP(ISRP* pSRP)
{
    // The SRP object is only checked for NULL, and nothing is computed with it.
    if (pSRP == nullptr)
    {
        TraceError(L"pSRP is NULL");
        return E_INVALIDARG;
    }
    return S_OK;
}
bool CAuthorizeACKPacket::GetSize(QWORD* pSize)
{
    return PayloadSize(kFields, L"AuthorizeACK Payload Size [%lu]", pSize);
}

HRESULT CAuthorizeACKPacket::DumpPayload(std::wstring& out)
{
    DumpFields(out, kFields);
    return S_OK;
}

HRESULT CAuthorizeACKPacket::LoadPayload(zbLib::MemoryStream* pStream)
{
    return LoadFields(pStream, kFields);
}

HRESULT CAuthorizeACKPacket::WritePayload(zbLib::MemoryStream* pStream)
{
    return WriteFields(pStream, kFields, E_FAIL);
}
} // namespace rv::discover
