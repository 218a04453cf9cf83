// The task itself: its setters, its two runs and the data shown to the host's packet callback.
#include "discover/process_packet.h"

#include "core/kvc_access.h"
#include "core/trace.h"
#include "core/zbcatch.h"
#include "discover/client_entry.h"
#include "discover/packet_parser.h"
#include "discover/scope_timer.h"
#include "discover/server_utils.h"
#include "platform/zblib/memory_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace rv::discover
{
namespace
{
void CopySockAddr(const sockaddr* from, sockaddr_storage& to)
{
    // Both addresses are IPv4: 16 bytes, the rest of the field stays zero.
    to = sockaddr_storage{};
    std::memcpy(&to, from, sizeof(sockaddr_in));
}
} // namespace

CProcessPacket::~CProcessPacket() = default;

HRESULT CProcessPacket::SetPacketData(const BYTE* pData, DWORD cbData)
{
    m_buffer.Clear();
    if (cbData != 0 && (pData == nullptr || !m_buffer.Append(pData, cbData)))
    {
        TraceError(L"Failed to copy [%lu] bytes of packet data", cbData);
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CProcessPacket::SetSockAddrs(const sockaddr* pPacketSockAddr, const sockaddr* pListenSockAddr)
{
    if (pPacketSockAddr == nullptr || pListenSockAddr == nullptr)
    {
        TraceError(L"pPacketSockAddr: %p pListenSockAddr: %p", pPacketSockAddr, pListenSockAddr);
        return E_INVALIDARG;
    }
    CopySockAddr(pPacketSockAddr, m_packetAddr);
    CopySockAddr(pListenSockAddr, m_listenAddr);
    return S_OK;
}

HRESULT CProcessPacket::SetOperation(DWORD operation)
{
    m_operation = operation;
    return S_OK;
}

HRESULT CProcessPacket::SetPacketSender(CPacketSender* pPacketSender)
{
    m_pPacketSender = pPacketSender;
    return S_OK;
}

HRESULT CProcessPacket::SetClientMap(CInternalObject* pClientMap)
{
    m_pClientMap = pClientMap;
    return S_OK;
}

HRESULT CProcessPacket::SetClientEntry(zbLib::KVC* pClientEntry)
{
    m_pClientEntry = pClientEntry;
    return S_OK;
}

HRESULT CProcessPacket::SetServerSettings(zbLib::KVC* pServerSettings)
{
    m_pServerSettings = pServerSettings;
    return S_OK;
}

HRESULT CProcessPacket::SetCallback(IDiscoveryCallback* pCallback)
{
    m_pCallback = pCallback;
    return S_OK;
}

HRESULT CProcessPacket::SetPacketIDGen(CPacketIDGen* pPacketIDGen)
{
    m_pPacketIDGen = pPacketIDGen;
    return S_OK;
}

HRESULT CProcessPacket::SetTrustStore(rv::ql::ITrustStore* pTrustStore)
{
    m_pTrustStore = pTrustStore;
    return S_OK;
}

void CProcessPacket::Execute(HANDLE /*hEvent*/)
{
    TraceInfo(L"Execute Task: Operation: %d", m_operation);
    CScopeTimer timer("ProcessPacket execution time");
    ZBTRY
    {
        HRESULT hr = S_OK;
        switch (m_operation)
        {
        case kOperationOutgoing:
            hr = ProcessOutgoingData();
            if (FAILED(hr))
                TraceError(L"Error occurred ProcessOutgoingData: %08X", hr);
            break;
        case kOperationIncoming:
            hr = ProcessIncomingData();
            if (FAILED(hr))
                TraceError(L"Error occurred ProcessIncomingData: %08X", hr);
            break;
        default:
            TraceError(L"Invalid Operation: %d", m_operation);
            break;
        }
    }
    ZBCATCH
}

DWORD CProcessPacket::PacketIPv4() const
{
    if (m_packetAddr.ss_family != AF_INET)
        return 0;
    sockaddr_in in{};
    std::memcpy(&in, &m_packetAddr, sizeof in);
    return in.sin_addr.s_addr;
}

HRESULT CProcessPacket::ProcessOutgoingData()
{
    TraceInfo(L"Processing Outgoing Data");
    if (!m_pPacketSender || !m_pClientMap)
    {
        TraceError(L"m_pPacketSender: %p m_pClientMap: %p", m_pPacketSender.Get(), m_pClientMap.Get());
        return E_FAIL;
    }
    const HRESULT hr =
        m_pPacketSender->SendPacket(PacketIPv4(), m_buffer.Data(), static_cast<DWORD>(m_buffer.Size()));
    if (FAILED(hr))
    {
        TraceError(L"Error occurred Sending outgoing data: %08X", hr);
        return hr;
    }
    return S_OK;
}

HRESULT CProcessPacket::ProcessIncomingData()
{
    if (!m_pPacketSender || !m_pClientMap)
    {
        TraceError(L"m_pPacketSender: %p m_pClientMap: %p", m_pPacketSender.Get(), m_pClientMap.Get());
        return E_FAIL;
    }

    SmartPtr<IDiscoveryPacketCallback> packetCallback;
    if (m_pCallback)
        packetCallback.QueryFrom(m_pCallback.Get());

    HRESULT hr = S_OK;
    if (packetCallback)
    {
        SmartPtr<zbLib::KVC> data;
        hr = FillPrivateCallbackData(m_buffer.Data(), static_cast<DWORD>(m_buffer.Size()),
                                     data.GetAddressOf());
        if (FAILED(hr))
        {
            TraceError(L"Failed to fill private callback data: %08X", hr);
            return hr;
        }
        packetCallback->OnPacketReceived(data.Get());
    }

    if (!m_pClientEntry)
    {
        TraceError(L"m_pClientEntry is NULL");
        return E_FAIL;
    }

    std::wstring ipText;
    bool bContinue = false;
    hr = PreParseProcess(ipText, &bContinue);
    if (FAILED(hr))
    {
        TraceError(L"Failed to Process Pre-Parsed data: %08X", hr);
        return hr;
    }
    if (!bContinue)
    {
        TraceInfo(L"PreParseProcess returned !bCountinue");
        return S_OK;
    }

    CPacketParser parser;
    SmartPtr<CPacket> incoming;
    hr = parser.ParseData(m_buffer.Data(), static_cast<DWORD>(m_buffer.Size()), incoming.GetAddressOf());
    if (FAILED(hr) || !incoming)
    {
        hr = FAILED(hr) ? hr : E_FAIL;
        TraceError(L"Failed to ParseData.  Invalid packet received: %08X", hr);
        DWORD bad = 0;
        KvcGetDword(m_pClientEntry.Get(), eClientEntry_BadPackets, &bad);
        if (!m_pClientEntry->SetDWORD(eClientEntry_BadPackets, bad + 1))
            TraceError(L"Failed to count the bad packet");
        return hr;
    }

    SmartPtr<CPacket> reply;
    hr = PostParseProcess(incoming.Get(), ipText, reply.GetAddressOf(), &bContinue);
    if (FAILED(hr))
    {
        TraceError(L"Failed to Process Post-Parsed packet: %08X", hr);
        return hr;
    }
    if (!bContinue || !reply)
    {
        TraceInfo(L"PostParseProcess returned !bCountinue");
        return S_OK;
    }

    if (packetCallback)
    {
        SmartPtr<zbLib::KVC> data;
        hr = FillPrivateCallbackData(reply.Get(), data.GetAddressOf());
        if (FAILED(hr))
        {
            // The host only misses its look at the reply; the peer still gets it.
            TraceError(L"Failed to fill Private Callback data: %08X", hr);
        }
        else
        {
            const HRESULT answer = packetCallback->OnSendingPacket(data.Get());
            if (answer == S_FALSE)
            {
                TraceInfo(L"Callback told us not to send packet...");
                return S_OK;
            }
            if (FAILED(answer))
                TraceError(L"Error occurred during callback: %08X", answer);
        }
    }

    // The reply goes to the sender's address at the server's send port, not to the datagram's
    // source port.
    hr = m_pPacketSender->SendPacket(PacketIPv4(), reply.Get());
    if (FAILED(hr))
    {
        TraceError(L"Error occurred: %08X", hr);
        return hr;
    }
    return S_OK;
}

HRESULT CProcessPacket::FillPrivateCallbackData(const BYTE* pData, DWORD cbData, zbLib::KVC** ppDataFields)
{
    // An empty datagram has no bytes to point at; the host is shown it as it came.
    if (ppDataFields == nullptr || (pData == nullptr && cbData != 0))
    {
        TraceError(L"ppDataFields: %p pData: %p", ppDataFields, pData);
        return E_INVALIDARG;
    }
    SmartPtr<zbLib::KVC> fields;
    if (BRX_FAILED(zbLib::CreateKVC(fields.GetAddressOf())) || !fields)
    {
        TraceError(L"Failed to create KVC");
        return E_OUTOFMEMORY;
    }
    SmartPtr<zbLib::IString> ip;
    CServerUtils::ToIPString(reinterpret_cast<const sockaddr*>(&m_packetAddr), ip.GetAddressOf());
    if (ip)
        fields->SetObject(ePacketData_IP, ip.Get());
    sockaddr_in in{};
    std::memcpy(&in, &m_packetAddr, sizeof in);
    fields->SetDWORD(ePacketData_Port, ntohs(in.sin_port));
    if (!fields->SetMemory(ePacketData_Bytes, pData, cbData))
    {
        TraceError(L"Failed to Set Memory of size [%lu]", cbData);
        return E_OUTOFMEMORY;
    }
    if (*ppDataFields != nullptr)
        (*ppDataFields)->Release();
    *ppDataFields = fields.Detach();
    return S_OK;
}

HRESULT CProcessPacket::FillPrivateCallbackData(CPacket* pPacket, zbLib::KVC** ppDataFields)
{
    if (ppDataFields == nullptr || pPacket == nullptr)
    {
        TraceError(L"ppDataFields: %p pPacket: %p", ppDataFields, pPacket);
        return E_INVALIDARG;
    }
    SmartPtr<zbLib::MemoryStream> blob;
    const HRESULT hr = pPacket->CreateBLOB(blob.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to CreateBLOB from packet: %08X", hr);
        return hr;
    }
    return FillPrivateCallbackData(blob->GetBuffer(), blob->GetLength(), ppDataFields);
}
} // namespace rv::discover
