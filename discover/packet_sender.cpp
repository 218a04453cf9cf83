#include "discover/packet_sender.h"

#include "core/trace.h"
#include "discover/server_utils.h"
#include "platform/zblib/text_convert.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rv::discover
{
namespace
{
DWORD LastSocketError()
{
    return win::WsaErrorFromErrno(errno);
}
} // namespace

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
    if (m_socket >= 0)
        return S_OK;

    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0)
    {
        TraceError(L"Failed to create socket: %d", LastSocketError());
        return E_FAIL;
    }
    // The Advertise goes to the subnet's broadcast address; without this the kernel refuses it.
    const int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    {
        TraceError(L"Failed to allow broadcast: %d", LastSocketError());
        ::close(s);
        return E_FAIL;
    }
    m_socket = s;

    if (!m_bindIP)
        return S_OK;
    SmartPtr<zbLib::IString> text;
    const PLDResult r = m_bindIP->Encode(text.GetAddressOf());
    std::wstring wide;
    if (r < 0 || !text || !zbLib::StringToWide(text.Get(), wide))
    {
        const HRESULT hr = r < 0 ? static_cast<HRESULT>(r) : E_FAIL;
        TraceError(L"[Server] : Failed to encode IP: %08X", hr);
        return hr;
    }
    std::string narrow;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    if (!zbLib::WideToNarrow(wide, narrow) || inet_pton(AF_INET, narrow.c_str(), &local.sin_addr) != 1 ||
        ::bind(m_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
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
    if (m_socket < 0)
    {
        TraceWarning(L"Socket already uninit'd");
        return S_OK;
    }
    // A datagram socket that never connected has nothing to shut down; that is no failure.
    if (::shutdown(m_socket, SHUT_RDWR) != 0 && errno != ENOTCONN)
        TraceError(L"socket shutdown error: %d", LastSocketError());
    if (::close(m_socket) != 0)
        TraceError(L"closesocket error: %d", LastSocketError());
    m_socket = -1;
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

    const ssize_t sent =
        ::sendto(m_socket, pData, cbData, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0 || static_cast<size_t>(sent) != cbData)
    {
        TraceError(L"Send Socket Error: %ul", sent < 0 ? LastSocketError() : WSAEMSGSIZE);
        return E_FAIL;
    }
    return S_OK;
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
    if (m_socket < 0)
        return 0;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return 0;
    return ntohs(local.sin_port);
}
} // namespace rv::discover
