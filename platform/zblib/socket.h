// One IPv4 socket, owned: closed when the object goes. Failures leave the Winsock number of
// the error in GetLastError, so that callers trace what the home platform would show.
#pragma once

#include "platform/win/win_types.h"

#include <string>
#include <vector>

struct sockaddr;
struct sockaddr_in;

// A socket handle, as the Winsock calls name it.
using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// Network events that a socket's event is selected for (the Winsock bits).
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

namespace zbLib
{
class CSocket
{
public:
    static constexpr int kInvalidHandle = -1;

    CSocket() = default;
    ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // The socket library of the process; the calls pair up as on the home platform, where
    // they count. TRUE on success.
    static BOOL Startup();
    static BOOL Cleanup();

    // A new socket, close-on-exec; the one held is closed first.
    BOOL CreateUdp();
    BOOL CreateTcp(BOOL nonBlocking = FALSE);
    // Takes ownership of an open descriptor; the one held is closed first.
    void Attach(int handle);
    // Gives the descriptor up without closing it.
    int Detach();

    BOOL IsValid() const { return m_handle != kInvalidHandle ? TRUE : FALSE; }
    int GetHandle() const { return m_handle; }
    // The Winsock number of the last failed operation on this object, 0 before any.
    DWORD GetLastError() const { return m_lastError; }

    BOOL SetBroadcast(BOOL on);
    // Ties the socket to one network interface (SO_BINDTODEVICE), so that it hears the
    // broadcasts of that interface's network while bound to any address. Needs CAP_NET_RAW;
    // without it the call fails with WSAEACCES.
    BOOL BindToDevice(const std::string& interfaceName);
    BOOL SetNonBlocking(BOOL on);
    // TCP_NODELAY.
    BOOL SetNoDelay(BOOL on);
    // Keep-alive on, first probe after timeMs of silence and then every intervalMs, both
    // rounded up to whole seconds (at least 1), as the kernel counts them.
    BOOL SetKeepAlive(DWORD timeMs, DWORD intervalMs);
    // SO_REUSEADDR: a listener may bind a port that connections of an earlier listener still
    // hold in TIME_WAIT, as a listener on the home platform may.
    BOOL SetReuseAddress(BOOL on);
    // SO_SNDBUF: room for datagrams that have been sent but not yet left the machine. The
    // system caps what it grants.
    BOOL SetSendBufferSize(DWORD bytes);
    // The error of a finished non-blocking connect (SO_ERROR) as a Winsock number, 0 when it
    // connected; -1 (GetLastError tells why) when it cannot be read.
    int GetPendingError();

    // Names the network events (FD_*) that event stands for; mask 0 selects none. Readiness
    // itself is reported by the network-event thread, which watches the selected events of
    // each socket it is given; the selection is kept here for it.
    BOOL EventSelect(HANDLE event, long networkEvents);
    long GetSelectedEvents() const { return m_selectedEvents; }
    HANDLE GetSelectedEvent() const { return m_selectedEvent; }
    BOOL Bind(const sockaddr_in& local);
    // A non-blocking connect that has begun is FALSE with WSAEWOULDBLOCK, as on Winsock.
    BOOL Connect(const sockaddr_in& remote);
    BOOL Listen(int backlog);
    // The next pending connection into *pAccepted (which is closed first), close-on-exec.
    BOOL Accept(CSocket* pAccepted, sockaddr_in* pFrom = nullptr);
    // how: SHUT_RD, SHUT_WR or SHUT_RDWR.
    BOOL Shutdown(int how);
    // Always forgets the descriptor; FALSE when the kernel reported an error closing it.
    BOOL Close();

    // Bytes sent or received, -1 on failure. Sends never raise SIGPIPE.
    int Send(const void* pData, DWORD cbData);
    int SendTo(const void* pData, DWORD cbData, const sockaddr_in& to);
    int Recv(void* pBuffer, DWORD cbBuffer);
    // A datagram longer than the buffer is cut and reported with its full length, so that
    // the caller sees it as oversized rather than as a short one.
    int RecvFrom(void* pBuffer, DWORD cbBuffer, sockaddr_in* pFrom);
    // IP_PKTINFO: the receives below learn the interface each datagram came in on.
    BOOL SetReceivePacketInfo(BOOL on);
    // RecvFrom with the index of the interface the datagram came in on; 0 when the socket
    // was not asked to tell it.
    int RecvFrom(void* pBuffer, DWORD cbBuffer, sockaddr_in* pFrom, DWORD* pInterfaceIndex);

    // 1 when readable, 0 after the time-out (INFINITE waits for ever), -1 on failure. An
    // event given as hWake ends the wait early once it is set, answering 0 as a time-out
    // would (the caller looks at the event to tell the two apart).
    int WaitReadable(DWORD milliseconds, HANDLE hWake = nullptr);

    // The address the socket is bound to.
    BOOL GetLocalAddress(sockaddr_in* pLocal);
    // "a.b.c.d:port" of an IPv4 socket address; empty for any other family.
    static std::wstring AddressText(const sockaddr* pAddr);
    // The name of the interface that holds the IPv4 address (network order), with whether it
    // is a loopback interface; empty when no interface holds it.
    static std::string InterfaceOfAddress(DWORD ipv4, bool* pLoopback);
    // One IPv4 address of the machine (network order) and its interface's index.
    struct LocalAddress
    {
        DWORD ipv4;
        DWORD interfaceIndex;
    };
    // Every IPv4 address of the machine's interfaces, loopback included; empty when they
    // cannot be read.
    static std::vector<LocalAddress> LocalAddresses();

private:
    // Keep errno's Winsock number; FALSE or -1 for the caller to return.
    BOOL Fail();
    int FailedIo();
    BOOL Create(int type, int protocol);

    int m_handle = kInvalidHandle;
    DWORD m_lastError = 0;
    HANDLE m_selectedEvent = nullptr;
    long m_selectedEvents = 0;
};
} // namespace zbLib
