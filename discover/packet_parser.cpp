#include "discover/packet_parser.h"

#include "core/trace.h"
#include "core/zbcatch.h"
#include "discover/advertise_packet.h"
#include "discover/authorize_ack_packet.h"
#include "discover/authorize_packet.h"
#include "discover/challenge_packet.h"
#include "discover/response_packet.h"

namespace rv::discover
{
namespace
{
template <class T> HRESULT MakePacket(SmartPtr<CPacket>& packet)
{
    T* created = nullptr;
    HRESULT hr = CreateInternalObject(&created);
    packet.Attach(created);
    return hr;
}

HRESULT CreatePacketOfKind(DWORD subType, SmartPtr<CPacket>& packet)
{
    switch (subType)
    {
    case kSubTypeAdvertise:
        return MakePacket<CAdvertisePacket>(packet);
    case kSubTypeChallenge:
        return MakePacket<CChallengePacket>(packet);
    case kSubTypeResponse:
        return MakePacket<CResponsePacket>(packet);
    case kSubTypeAuthorize:
        return MakePacket<CAuthorizePacket>(packet);
    case kSubTypeAuthorizeACK:
        return MakePacket<CAuthorizeACKPacket>(packet);
    default:
        return E_INVALIDARG;
    }
}
} // namespace

HRESULT CPacketParser::ParseHeader(const BYTE* pData, DWORD cbDataLen)
{
    if (pData == nullptr || cbDataLen == 0)
    {
        TraceError(L"pData: %p cbDataLen: %lu", pData, cbDataLen);
        return E_INVALIDARG;
    }
    m_pHeader = pData;
    if (cbDataLen < kPacketHeaderSize)
    {
        TraceError(L"Header Check Failed: cbdataLen [%lu] is shorter than the header", cbDataLen);
        return kBadDatagramHeader;
    }
    if (pData[0] != 0)
    {
        TraceError(L"Header Type Failed: Code: %u", pData[0]);
        return kBadDatagramHeader;
    }
    const DWORD length = (static_cast<DWORD>(pData[2]) << 8) | pData[3];
    if (length != cbDataLen)
    {
        TraceError(L"Header Check Failed: nLength [%u] cbdataLen [%lu]", length, cbDataLen);
        return kBadDatagramHeader;
    }
    if (pData[4] != kPacketType)
    {
        TraceError(L"Header Type Failed: Type: %u", pData[4]);
        return kBadDatagramHeader;
    }
    if (pData[5] < kSubTypeAdvertise || pData[5] > kSubTypeAuthorizeACK)
    {
        TraceError(L"Header SubType Failed: SubType: %u", pData[5]);
        return kBadDatagramHeader;
    }
    return S_OK;
}

HRESULT CPacketParser::ParseData(const BYTE* pData, DWORD cbDataLen, CPacket** ppPacket)
{
    if (pData == nullptr || cbDataLen == 0 || ppPacket == nullptr)
    {
        TraceError(L"pData: %p cbDataLen: %lu ppPacket: %p", pData, cbDataLen, ppPacket);
        return E_INVALIDARG;
    }
    HRESULT hr = ParseHeader(pData, cbDataLen);
    if (FAILED(hr))
    {
        TraceError(L"Failed to ParseHeader: %08X", hr);
        return hr;
    }

    const DWORD subType = pData[5];
    SmartPtr<CPacket> packet;
    ZBTRY
    {
        hr = CreatePacketOfKind(subType, packet);
    }
    ZBCATCH
    if (ZBCAUGHT())
    {
        TraceError(L"Failed to create packet");
        return E_FAIL;
    }
    if (hr == E_INVALIDARG)
    {
        TraceError(L"Unknown subtype: %d", subType);
        return E_FAIL;
    }
    if (FAILED(hr) || !packet)
    {
        TraceError(L"Failed to create packet");
        return E_FAIL;
    }

    SmartPtr<zbLib::MemoryStream> stream;
    if (BRX_FAILED(zbLib::CreateMemoryStream(stream.GetAddressOf())) || !stream)
    {
        TraceError(L"pMemoryStream is NULL");
        return E_OUTOFMEMORY;
    }
    // Read the caller's bytes in place; the stream lets go of them before returning.
    if (!stream->AttachBuffer(pData, cbDataLen))
    {
        TraceError(L"Failed to load memory stream to packet");
        return kBadDatagram;
    }
    const bool loaded = packet->Load(stream.Get());
    stream->DetachBuffer();
    if (!loaded)
    {
        TraceError(L"Failed to load memory stream to packet");
        return kBadDatagram;
    }

    TraceInfo(L"Successfully received valid packet SubType: %d", subType);
    if (rv::core::ModuleTrace().IsEnabled(zbLib::TraceLevel::Info))
    {
        std::wstring dump;
        packet->DumpPayload(dump);
        TraceInfo(L"%ls", dump);
    }

    *ppPacket = packet.Detach();
    return S_OK;
}
} // namespace rv::discover
