/*
 * Handles a Challenge, which brings the peer's salt and B, and does the client's half of the SRP
 * arithmetic with them. One field table drives size, dump, load and write. CalculateSRP needs the
 * fields filled first.
 */
#include "discover/challenge_packet.h"

#include "core/trace.h"

namespace rv::discover
{
const PacketFieldSpec CChallengePacket::kFields[2] = {
    {kFieldSalt, L"Failed to transfer salt", L"Salt: [%ls]\r\n", FieldDump::Hex},
    {kFieldB, L"Failed to transfer B value", L"B Value: [%ls]", FieldDump::Hex},
};

HRESULT CChallengePacket::GetSubType(DWORD* pSubType)
{
    if (pSubType != nullptr)
        *pSubType = kSubTypeChallenge;
    return S_OK;
}

HRESULT CChallengePacket::CalculateSRP(ISRP* pSRP)
{
    if (pSRP == nullptr)
    {
        TraceError(L"pSRP is NULL");
        return E_INVALIDARG;
    }
    SmartPtr<zbLib::IMemory> salt = GetField(kFieldSalt);
    if (!salt)
    {
        TraceError(L"Failed to get salt");
        return E_FAIL;
    }
    SmartPtr<zbLib::IMemory> b = GetField(kFieldB);
    if (!b)
    {
        TraceError(L"Failed to get B value");
        return E_FAIL;
    }
    // A comes before M1, because the proof covers A and a secret that depends on the private
    // number behind A.
    SmartPtr<zbLib::IMemory> a;
    HRESULT hr = pSRP->Calculate_A(salt.Get(), a.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to calculate A value: %08X", hr);
        return hr;
    }
    // Neither a nor m1 is handed out; both references end on return, so the calls are made for
    // what pSRP keeps.
    SmartPtr<zbLib::IMemory> m1;
    hr = pSRP->Calculate_M1(b.Get(), m1.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to calculate M1: %08X", hr);
        return hr;
    }
    return S_OK;
}
bool CChallengePacket::GetSize(QWORD* pSize)
{
    return PayloadSize(kFields, L"Challenge Payload Size [%lu]", pSize);
}

HRESULT CChallengePacket::DumpPayload(std::wstring& out)
{
    DumpFields(out, kFields);
    return S_OK;
}

HRESULT CChallengePacket::LoadPayload(zbLib::MemoryStream* pStream)
{
    return LoadFields(pStream, kFields);
}

HRESULT CChallengePacket::WritePayload(zbLib::MemoryStream* pStream)
{
    return WriteFields(pStream, kFields, E_POINTER);
}
} // namespace rv::discover
