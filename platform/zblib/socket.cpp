#include "platform/zblib/socket.h"

#include "platform/win/sync_handles.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/text_convert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zbLib
{
namespace
{
const sockaddr* AsAddress(const sockaddr_in& a)
{
    return reinterpret_cast<const sockaddr*>(&a);
}
} // namespace

CSocket::~CSocket()
{
    Close();
}

// Nothing to start on this platform.
BOOL CSocket::Startup()
{
    return TRUE;
}

BOOL CSocket::Cleanup()
{
    return TRUE;
}

BOOL CSocket::Fail()
{
    m_lastError = win::WsaErrorFromErrno(errno);
    return FALSE;
}

int CSocket::FailedIo()
{
    Fail();
    return -1;
}

BOOL CSocket::Create(int type, int protocol)
{
    Close();
    m_lastError = 0;
    m_handle = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    return m_handle != kInvalidHandle ? TRUE : Fail();
}

BOOL CSocket::CreateUdp()
{
    return Create(SOCK_DGRAM, IPPROTO_UDP);
}

BOOL CSocket::CreateTcp(BOOL nonBlocking)
{
    return Create(SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), IPPROTO_TCP);
}

void CSocket::Attach(int handle)
{
    Close();
    m_lastError = 0;
    m_handle = handle;
}

int CSocket::Detach()
{
    const int handle = m_handle;
    m_handle = kInvalidHandle;
    m_selectedEvent = nullptr;
    m_selectedEvents = 0;
    return handle;
}

BOOL CSocket::SetBroadcast(BOOL on)
{
    const int value = on ? 1 : 0;
    return ::setsockopt(m_handle, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0 ? TRUE : Fail();
}

BOOL CSocket::BindToDevice(const std::string& interfaceName)
{
    return ::setsockopt(m_handle, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                        static_cast<socklen_t>(interfaceName.size())) == 0
               ? TRUE
               : Fail();
}

BOOL CSocket::SetNonBlocking(BOOL on)
{
    const int flags = ::fcntl(m_handle, F_GETFL);
    if (flags < 0)
        return Fail();
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(m_handle, F_SETFL, wanted) == 0 ? TRUE : Fail();
}

BOOL CSocket::SetNoDelay(BOOL on)
{
    const int value = on ? 1 : 0;
    return ::setsockopt(m_handle, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 ? TRUE : Fail();
}

namespace
{
int WholeSeconds(DWORD ms)
{
    const DWORD seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
    return seconds == 0 ? 1 : static_cast<int>(seconds > 32767 ? 32767 : seconds);
}
} // namespace

BOOL CSocket::SetKeepAlive(DWORD timeMs, DWORD intervalMs)
{
    const int on = 1;
    const int idle = WholeSeconds(timeMs);
    const int interval = WholeSeconds(intervalMs);
    if (::setsockopt(m_handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(m_handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(m_handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
        return Fail();
    return TRUE;
}

BOOL CSocket::SetReuseAddress(BOOL on)
{
    const int value = on ? 1 : 0;
    return ::setsockopt(m_handle, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) == 0 ? TRUE : Fail();
}

BOOL CSocket::SetSendBufferSize(DWORD bytes)
{
    const int value = static_cast<int>(bytes);
    return ::setsockopt(m_handle, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) == 0 ? TRUE : Fail();
}

int CSocket::GetPendingError()
{
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(m_handle, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return FailedIo();
    return error == 0 ? 0 : static_cast<int>(win::WsaErrorFromErrno(error));
}

BOOL CSocket::EventSelect(HANDLE event, long networkEvents)
{
    if (!IsValid())
    {
        m_lastError = WSAENOTSOCK;
        return FALSE;
    }
    if (networkEvents != 0 && event == nullptr)
    {
        m_lastError = WSAEINVAL;
        return FALSE;
    }
    m_selectedEvent = networkEvents != 0 ? event : nullptr;
    m_selectedEvents = networkEvents;
    return TRUE;
}

BOOL CSocket::Bind(const sockaddr_in& local)
{
    return ::bind(m_handle, AsAddress(local), sizeof local) == 0 ? TRUE : Fail();
}

BOOL CSocket::Connect(const sockaddr_in& remote)
{
    return ::connect(m_handle, AsAddress(remote), sizeof remote) == 0 ? TRUE : Fail();
}

BOOL CSocket::Listen(int backlog)
{
    return ::listen(m_handle, backlog) == 0 ? TRUE : Fail();
}

BOOL CSocket::Accept(CSocket* pAccepted, sockaddr_in* pFrom)
{
    if (pAccepted == nullptr)
    {
        m_lastError = WSAEFAULT;
        return FALSE;
    }
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const int handle = ::accept4(m_handle, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
    if (handle < 0)
        return Fail();
    pAccepted->Attach(handle);
    if (pFrom != nullptr)
        *pFrom = from;
    return TRUE;
}

BOOL CSocket::Shutdown(int how)
{
    return ::shutdown(m_handle, how) == 0 ? TRUE : Fail();
}

BOOL CSocket::Close()
{
    if (m_handle == kInvalidHandle)
        return TRUE;
    // The descriptor is gone whatever close answers; retrying could close another one.
    const int closed = ::close(m_handle);
    m_handle = kInvalidHandle;
    m_selectedEvent = nullptr;
    m_selectedEvents = 0;
    return closed == 0 ? TRUE : Fail();
}

int CSocket::Send(const void* pData, DWORD cbData)
{
    ssize_t sent;
    do
        sent = ::send(m_handle, pData, cbData, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent >= 0 ? static_cast<int>(sent) : FailedIo();
}

int CSocket::SendTo(const void* pData, DWORD cbData, const sockaddr_in& to)
{
    ssize_t sent;
    do
        sent = ::sendto(m_handle, pData, cbData, MSG_NOSIGNAL, AsAddress(to), sizeof to);
    while (sent < 0 && errno == EINTR);
    return sent >= 0 ? static_cast<int>(sent) : FailedIo();
}

int CSocket::Recv(void* pBuffer, DWORD cbBuffer)
{
    ssize_t got;
    do
        got = ::recv(m_handle, pBuffer, cbBuffer, 0);
    while (got < 0 && errno == EINTR);
    return got >= 0 ? static_cast<int>(got) : FailedIo();
}

BOOL CSocket::SetReceivePacketInfo(BOOL on)
{
    const int value = on ? 1 : 0;
    return ::setsockopt(m_handle, IPPROTO_IP, IP_PKTINFO, &value, sizeof value) == 0 ? TRUE : Fail();
}

int CSocket::RecvFrom(void* pBuffer, DWORD cbBuffer, sockaddr_in* pFrom, DWORD* pInterfaceIndex)
{
    *pInterfaceIndex = 0;
    sockaddr_in from{};
    iovec data{pBuffer, cbBuffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do
        got = ::recvmsg(m_handle, &message, MSG_TRUNC);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return FailedIo();
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item))
    {
        if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO)
        {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(item), sizeof info);
            *pInterfaceIndex = static_cast<DWORD>(info.ipi_ifindex);
        }
    }
    if (pFrom != nullptr)
        *pFrom = from;
    return static_cast<int>(got);
}

int CSocket::RecvFrom(void* pBuffer, DWORD cbBuffer, sockaddr_in* pFrom)
{
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t got;
    do
        got = ::recvfrom(m_handle, pBuffer, cbBuffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &size);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return FailedIo();
    if (pFrom != nullptr)
        *pFrom = from;
    return static_cast<int>(got);
}

int CSocket::WaitReadable(DWORD milliseconds, HANDLE hWake)
{
    // poll skips a negative descriptor and would only wait out the time-out.
    if (!IsValid())
    {
        m_lastError = WSAENOTSOCK;
        return -1;
    }
    const int wakeFd = hWake != nullptr ? win::EventDescriptor(hWake) : -1;
    if (hWake != nullptr && wakeFd < 0)
    {
        m_lastError = WSAEINVAL;
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;)
    {
        int timeout = -1;
        if (milliseconds != INFINITE)
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p[2] = {{m_handle, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(p, wakeFd >= 0 ? 2 : 1, timeout);
        if (ready >= 0)
        {
            if ((p[0].revents & POLLNVAL) != 0)
            {
                m_lastError = WSAENOTSOCK;
                return -1;
            }
            return p[0].revents != 0 ? 1 : 0;
        }
        if (errno != EINTR)
            return FailedIo();
    }
}

BOOL CSocket::GetLocalAddress(sockaddr_in* pLocal)
{
    if (pLocal == nullptr)
    {
        m_lastError = WSAEFAULT;
        return FALSE;
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(m_handle, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return Fail();
    *pLocal = local;
    return TRUE;
}

std::wstring CSocket::AddressText(const sockaddr* pAddr)
{
    if (pAddr == nullptr || pAddr->sa_family != AF_INET)
        return {};
    sockaddr_in in{};
    std::memcpy(&in, pAddr, sizeof in);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) == nullptr)
        return {};
    return Utf8ToWide(text) + L":" + std::to_wstring(ntohs(in.sin_port));
}

std::string CSocket::InterfaceOfAddress(DWORD ipv4, bool* pLoopback)
{
    if (pLoopback != nullptr)
        *pLoopback = false;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::string name;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr)
            continue;
        sockaddr_in in{};
        std::memcpy(&in, entry->ifa_addr, sizeof in);
        if (in.sin_addr.s_addr != ipv4)
            continue;
        name = entry->ifa_name;
        if (pLoopback != nullptr)
            *pLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        break;
    }
    ::freeifaddrs(list);
    return name;
}

std::vector<CSocket::LocalAddress> CSocket::LocalAddresses()
{
    std::vector<LocalAddress> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr)
            continue;
        sockaddr_in in{};
        std::memcpy(&in, entry->ifa_addr, sizeof in);
        addresses.push_back({in.sin_addr.s_addr, ::if_nametoindex(entry->ifa_name)});
    }
    ::freeifaddrs(list);
    return addresses;
}
} // namespace zbLib
