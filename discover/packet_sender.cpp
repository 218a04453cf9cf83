#include "discover/packet_sender.h"

#include "core/result_convert.h"
#include "core/trace.h"
#include "discover/server_utils.h"
#include "platform/win/clock.h"
#include "platform/zblib/string_object.h"
#include "platform/zblib/text_convert.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace rv::discover
{
CPacketSender::~CPacketSender()
{
    UnInitSocket();
}

HRESULT CPacketSender::SetBindIP(IIPAddress* pBindIP)
{
    if (pBindIP == nullptr)
    {
        TraceError(L"pBindIP is NULL");
        return E_INVALIDARG;
    }
    m_bindIP.SmartPtrAssign(pBindIP);
    return S_OK;
}

HRESULT CPacketSender::SetSendPort(DWORD port)
{
    zbLib::CScopedLock lock(m_lock, INFINITE, 0);
    m_sendPort = port;
    return S_OK;
}

HRESULT CPacketSender::InitSocket()
{
    zbLib::CScopedLock lock(m_lock, INFINITE, 0);
    if (m_socket.IsValid())
        return S_OK;

    if (!zbLib::CSocket::Startup())
    {
        TraceError(L"zbLib::CSocket::Startup() == FALSE");
        return E_FAIL;
    }
    if (!m_socket.CreateUdp())
    {
        TraceError(L"Failed to create socket: %d", m_socket.GetLastError());
        zbLib::CSocket::Cleanup();
        return E_FAIL;
    }
    // The Advertise goes to the subnet's broadcast address; without this the kernel refuses it.
    if (!m_socket.SetBroadcast(TRUE))
    {
        TraceError(L"Failed to allow broadcast: %d", m_socket.GetLastError());
        m_socket.Close();
        zbLib::CSocket::Cleanup();
        return E_FAIL;
    }

    if (!m_socket.SetNonBlocking(TRUE))
    {
        TraceError(L"Failed to make the socket non-blocking: %d", m_socket.GetLastError());
        m_socket.Close();
        zbLib::CSocket::Cleanup();
        return E_FAIL;
    }
    // The system grants what it allows; a smaller buffer only drops sooner.
    if (!m_socket.SetSendBufferSize(kSendBufferBytes))
        TraceWarning(L"Failed to enlarge the send buffer: %d", m_socket.GetLastError());

    if (!m_bindIP)
        return S_OK;
    SmartPtr<zbLib::IString> text;
    const utils::PLDResult r = m_bindIP->GetString(text.GetAddressOf());
    const bool failed = (r & 0x80000000u) != 0;
    std::wstring wide;
    if (failed || !text || !zbLib::StringToWide(text.Get(), wide))
    {
        const HRESULT hr = failed ? utils::PLDResultToHresult(r) : E_FAIL;
        TraceError(L"[Server] : Failed to encode IP: %08X", hr);
        return hr;
    }
    std::string narrow;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    if (!zbLib::WideToNarrow(wide, narrow) || inet_pton(AF_INET, narrow.c_str(), &local.sin_addr) != 1 ||
        !m_socket.Bind(local))
    {
        TraceError(L"Failed to bind to IP [%ls]", wide);
        return E_FAIL;
    }
    TraceInfo(L"Sender socket bind to IP [%ls]", wide);
    return S_OK;
}

HRESULT CPacketSender::UnInitSocket()
{
    zbLib::CScopedLock lock(m_lock, INFINITE, 0);
    EndDropBurst(true);
    if (!m_socket.IsValid())
    {
        TraceWarning(L"Socket already uninit'd");
        return S_OK;
    }
    // A datagram socket that never connected has nothing to shut down; that is no failure.
    if (!m_socket.Shutdown(SHUT_RDWR) && m_socket.GetLastError() != WSAENOTCONN)
        TraceError(L"socket shutdown error: %d", m_socket.GetLastError());
    if (!m_socket.Close())
        TraceError(L"closesocket error: %d", m_socket.GetLastError());
    zbLib::CSocket::Cleanup();
    return S_OK;
}

HRESULT CPacketSender::SendPacket(DWORD ipv4, const BYTE* pData, DWORD cbData)
{
    zbLib::CScopedLock lock(m_lock, INFINITE, 0);
    if (pData == nullptr)
    {
        TraceError(L"pData: %p", pData);
        return E_INVALIDARG;
    }
    HRESULT hr = InitSocket();
    if (FAILED(hr))
    {
        TraceError(L"Failed to InitSocket: %08X", hr);
        return hr;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ipv4;
    to.sin_port = htons(static_cast<uint16_t>(m_sendPort));

    std::wstring text;
    if (FAILED(SockAddrToIPText(reinterpret_cast<const sockaddr*>(&to), text)))
        text = L"?";
    TraceInfo(L"Sending [%lu] bytes to [%ls] port [%lu]", cbData, text, m_sendPort);

    // Held in the kernel until the next hop answers, the datagram would keep room in the
    // buffer for the whole resolution; the one that started it is waiting already.
    if (m_neighbours.IsResolving(ipv4))
    {
        NoteDropped(text, L"its address is being resolved");
        return S_FALSE;
    }
    const int sent = m_socket.SendTo(pData, cbData, to);
    if (sent < 0 && m_socket.GetLastError() == WSAEWOULDBLOCK)
    {
        NoteDropped(text, L"the send buffer is full");
        return S_FALSE;
    }
    if (sent < 0 || static_cast<DWORD>(sent) != cbData)
    {
        TraceError(L"Send Socket Error: %ul", sent < 0 ? m_socket.GetLastError() : WSAEMSGSIZE);
        return E_FAIL;
    }
    EndDropBurst(false);
    return S_OK;
}

void CPacketSender::NoteDropped(const std::wstring& destination, const wchar_t* why)
{
    if (m_dropped == 0)
        TraceWarning(L"Dropping datagrams that cannot go out at once: the first to [%ls], %ls", destination,
                     why);
    ++m_dropped;
    m_lastDrop = GetTickCount64();
}

void CPacketSender::EndDropBurst(bool now)
{
    if (m_dropped == 0 || (!now && GetTickCount64() - m_lastDrop < kDropBurstQuietMs))
        return;
    TraceWarning(L"Dropped [%lu] datagrams that could not go out at once", m_dropped);
    m_dropped = 0;
}

HRESULT CPacketSender::SendPacket(DWORD ipv4, CPacket* pPacket)
{
    zbLib::CScopedLock lock(m_lock, INFINITE, 0);
    if (pPacket == nullptr)
    {
        TraceError(L"pPacket: %p", pPacket);
        return E_INVALIDARG;
    }
    SmartPtr<zbLib::MemoryStream> blob;
    HRESULT hr = pPacket->CreateBLOB(blob.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to CreateBLOB: %08X", hr);
        return hr;
    }
    if (rv::core::ModuleTrace().IsEnabled(zbLib::TraceLevel::Info))
    {
        std::wstring dump;
        pPacket->DumpPayload(dump);
        TraceInfo(L"%ls", dump);
    }
    return SendPacket(ipv4, blob->GetBuffer(), blob->GetLength());
}

WORD CPacketSender::LocalPort()
{
    zbLib::CScopedLock lock(m_lock, INFINITE, 0);
    sockaddr_in local{};
    if (!m_socket.IsValid() || !m_socket.GetLocalAddress(&local))
        return 0;
    return ntohs(local.sin_port);
}
} // namespace rv::discover
