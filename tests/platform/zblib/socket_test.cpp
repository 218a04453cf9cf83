// The library's socket over loopback only.
#include "platform/win/win_errors.h"
#include "platform/zblib/event.h"
#include "platform/zblib/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{
using zbLib::CSocket;

// Builds an IPv4 address from dotted text. The port is given in host order and stored in network
// order; port 0 lets the kernel choose when binding.
sockaddr_in V4(const char* text, WORD port = 0)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

// Asks the kernel for the descriptor's flags, which fails for a closed number. Numbers are reused,
// so the answer counts only if no other descriptor has been opened since.
bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

bool IsCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

// A socket bound to 127.0.0.1 at a port the kernel picks.
void BindLoopback(CSocket& s, sockaddr_in* bound)
{
    // The fatal assertions need a function returning void, so the address goes back through the
    // pointer. Its port stays in network order, ready to be passed to another call.
    ASSERT_EQ(TRUE, s.Bind(V4("127.0.0.1")));
    ASSERT_EQ(TRUE, s.GetLocalAddress(bound));
    ASSERT_NE(0, bound->sin_port);
}

TEST(Socket, OwnsItsDescriptor)
{
    // Kept outside the inner scope so the number can be checked after the socket object is gone.
    int fd = CSocket::kInvalidHandle;
    {
        CSocket s;
        EXPECT_EQ(FALSE, s.IsValid());
        ASSERT_EQ(TRUE, s.CreateUdp());
        fd = s.GetHandle();
        EXPECT_TRUE(IsOpen(fd));
    }
    EXPECT_FALSE(IsOpen(fd)) << "destruction closes";

    // A socket still open would keep its port; a fresh one can bind the port only if the
    // old socket was closed.
    CSocket s;
    ASSERT_EQ(TRUE, s.CreateUdp());
    sockaddr_in port{};
    BindLoopback(s, &port);
    // Creating again on an object that holds a UDP socket replaces it. The socket type proves the
    // new one is there, and binding `again` to the old port proves the former one was closed.
    ASSERT_EQ(TRUE, s.CreateTcp());
    int type = 0;
    socklen_t size = sizeof type;
    ASSERT_EQ(0, ::getsockopt(s.GetHandle(), SOL_SOCKET, SO_TYPE, &type, &size));
    EXPECT_EQ(SOCK_STREAM, type);
    CSocket again;
    ASSERT_EQ(TRUE, again.CreateUdp());
    EXPECT_EQ(TRUE, again.Bind(port)) << "a new socket closes the one held";

    // Detaching passes the duty to close to the caller, who hands it on to `again` below. `again`
    // first closes its own UDP socket, which frees the port for `rebind`.
    const int detached = s.Detach();
    EXPECT_EQ(FALSE, s.IsValid());
    EXPECT_TRUE(IsOpen(detached)) << "detach gives the descriptor up open";
    again.Attach(detached);
    EXPECT_EQ(detached, again.GetHandle());
    CSocket rebind;
    ASSERT_EQ(TRUE, rebind.CreateUdp());
    EXPECT_EQ(TRUE, rebind.Bind(port)) << "attach closes the one held";
    EXPECT_EQ(TRUE, again.Close());
    EXPECT_FALSE(IsOpen(detached));
    EXPECT_EQ(TRUE, again.Close()) << "closing twice is no failure";
}

// Covers accepted sockets too, because on Linux accept does not pass the close-on-exec flag on
// from the listener.
TEST(Socket, EverySocketIsCloseOnExec)
{
    CSocket udp;
    CSocket tcp;
    CSocket listener;
    ASSERT_EQ(TRUE, udp.CreateUdp());
    ASSERT_EQ(TRUE, tcp.CreateTcp());
    ASSERT_EQ(TRUE, listener.CreateTcp());
    sockaddr_in at{};
    BindLoopback(listener, &at);
    ASSERT_EQ(TRUE, listener.Listen(1));
    // A blocking connect on the same thread works because the kernel completes it from the listen
    // backlog, before accept is called.
    ASSERT_EQ(TRUE, tcp.Connect(at));
    CSocket accepted;
    ASSERT_EQ(TRUE, listener.Accept(&accepted));
    for (const CSocket* s : {&udp, &tcp, &listener, &accepted})
        EXPECT_TRUE(IsCloseOnExec(s->GetHandle()));
}

TEST(Socket, DatagramsArriveWithTheirSource)
{
    CSocket receiver;
    CSocket sender;
    ASSERT_EQ(TRUE, receiver.CreateUdp());
    ASSERT_EQ(TRUE, sender.CreateUdp());
    sockaddr_in to{};
    sockaddr_in from{};
    BindLoopback(receiver, &to);
    // The sender is bound as well, so its address is known beforehand and can be compared with the
    // reported source.
    BindLoopback(sender, &from);

    EXPECT_EQ(0, receiver.WaitReadable(0)) << "nothing sent yet";
    const std::string datagram = "datagram";
    ASSERT_EQ(8, sender.SendTo(datagram.data(), 8, to));
    ASSERT_EQ(1, receiver.WaitReadable(2000));
    std::vector<char> buffer(64);
    sockaddr_in source{};
    ASSERT_EQ(8, receiver.RecvFrom(buffer.data(), 64, &source));
    EXPECT_EQ(datagram, std::string(buffer.data(), 8));
    EXPECT_EQ(from.sin_addr.s_addr, source.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, source.sin_port);
}

// The result is the datagram's real length, not the number of bytes stored. A caller detects
// truncation by a result larger than its buffer: here 10 against 4, with "0123" kept. The source
// pointer may be null.
TEST(Socket, OversizedDatagramIsSeenWithItsFullLength)
{
    CSocket receiver;
    CSocket sender;
    ASSERT_EQ(TRUE, receiver.CreateUdp());
    ASSERT_EQ(TRUE, sender.CreateUdp());
    sockaddr_in to{};
    BindLoopback(receiver, &to);
    ASSERT_EQ(10, sender.SendTo("0123456789", 10, to));
    ASSERT_EQ(1, receiver.WaitReadable(2000));
    char buffer[4] = {};
    EXPECT_EQ(10, receiver.RecvFrom(buffer, sizeof buffer, nullptr));
    EXPECT_EQ("0123", std::string(buffer, 4));
    EXPECT_EQ(0, receiver.WaitReadable(0)) << "the rest of the datagram is dropped, not read later";
}

TEST(Socket, BroadcastNeedsTheOption)
{
    CSocket receiver;
    ASSERT_EQ(TRUE, receiver.CreateUdp());
    ASSERT_EQ(TRUE, receiver.Bind(V4("0.0.0.0")));
    sockaddr_in bound{};
    ASSERT_EQ(TRUE, receiver.GetLocalAddress(&bound));
    sockaddr_in to = V4("127.255.255.255");
    // Both fields are in network order, so the port is copied without conversion.
    to.sin_port = bound.sin_port;

    CSocket sender;
    ASSERT_EQ(TRUE, sender.CreateUdp());
    // The kernel refuses broadcast until the option is set. The same send succeeds afterwards, so
    // the option alone makes the difference.
    EXPECT_EQ(-1, sender.SendTo("x", 1, to));
    EXPECT_EQ(WSAEACCES, sender.GetLastError());
    ASSERT_EQ(TRUE, sender.SetBroadcast(TRUE));
    ASSERT_EQ(1, sender.SendTo("x", 1, to));
    EXPECT_EQ(1, receiver.WaitReadable(2000));
}

TEST(Socket, StreamConnectsSendsAndShutsDown)
{
    CSocket listener;
    ASSERT_EQ(TRUE, listener.CreateTcp());
    sockaddr_in at{};
    BindLoopback(listener, &at);
    ASSERT_EQ(TRUE, listener.Listen(4));

    CSocket client;
    ASSERT_EQ(TRUE, client.CreateTcp(TRUE));
    // Loopback may complete at once; otherwise it is in progress, reported as on Winsock.
    if (client.Connect(at) == FALSE)
    {
        EXPECT_EQ(WSAEWOULDBLOCK, client.GetLastError());
    }
    // A listener becomes readable when a connection waits to be accepted, so the accept below does
    // not block.
    ASSERT_EQ(1, listener.WaitReadable(2000));
    CSocket server;
    sockaddr_in peer{};
    ASSERT_EQ(TRUE, listener.Accept(&server, &peer));
    sockaddr_in clientLocal{};
    ASSERT_EQ(TRUE, client.GetLocalAddress(&clientLocal));
    // The peer address given by accept must be the client's own end of the connection.
    EXPECT_EQ(clientLocal.sin_port, peer.sin_port);

    ASSERT_EQ(5, client.Send("hello", 5));
    ASSERT_EQ(1, server.WaitReadable(2000));
    char buffer[16] = {};
    ASSERT_EQ(5, server.Recv(buffer, sizeof buffer));
    EXPECT_EQ("hello", std::string(buffer, 5));

    // Closes the sending direction only. The server becomes readable with nothing to read, and a
    // result of 0 marks the end, as opposed to -1 for an error.
    ASSERT_EQ(TRUE, client.Shutdown(SHUT_WR));
    ASSERT_EQ(1, server.WaitReadable(2000));
    EXPECT_EQ(0, server.Recv(buffer, sizeof buffer)) << "the peer's shut-down reads as the end";
}

TEST(Socket, SendToAClosedPeerFailsWithoutASignal)
{
    CSocket listener;
    ASSERT_EQ(TRUE, listener.CreateTcp());
    sockaddr_in at{};
    BindLoopback(listener, &at);
    ASSERT_EQ(TRUE, listener.Listen(1));
    CSocket client;
    ASSERT_EQ(TRUE, client.CreateTcp());
    ASSERT_EQ(TRUE, client.Connect(at));
    CSocket server;
    ASSERT_EQ(TRUE, listener.Accept(&server));
    ASSERT_EQ(TRUE, server.Close());

    // The first send may still be taken; the reset makes a later one fail, with EPIPE as
    // the process would otherwise die of SIGPIPE.
    int result = 0;
    // Repeats because the time at which the reset arrives is not fixed; the bound of 100 keeps the
    // test from running on if no send ever fails.
    for (int i = 0; i < 100 && result >= 0; ++i)
        result = client.Send("x", 1);
    EXPECT_EQ(-1, result);
    // The broken pipe is expected under Winsock's number for a reset connection.
    EXPECT_EQ(WSAECONNRESET, client.GetLastError());
}

TEST(Socket, FailuresAreWinsockNumbers)
{
    CSocket inUse;
    // Stays open for the whole test, so the port remains taken while the cases run.
    ASSERT_EQ(TRUE, inUse.CreateUdp());
    sockaddr_in taken{};
    BindLoopback(inUse, &taken);
    CSocket closedPort;
    ASSERT_EQ(TRUE, closedPort.CreateTcp());
    sockaddr_in refused{};
    // Holding the port without listening makes connects to it refused and keeps other sockets off
    // it.
    BindLoopback(closedPort, &refused); // bound, never listening

    // One failing call and the error it must leave. The operation is a plain function pointer, so
    // the lambdas cannot capture; what they need comes in through `arg`.
    struct Case
    {
        const char* what;
        BOOL (*operation)(CSocket& s, const sockaddr_in& arg);
        sockaddr_in arg;
        bool tcp;
        DWORD error;
    };
    const Case cases[] = {
        {"bind to a foreign address", [](CSocket& s, const sockaddr_in& a) { return s.Bind(a); },
         V4("192.0.2.1"), false, WSAEADDRNOTAVAIL},
        {"bind to a port in use", [](CSocket& s, const sockaddr_in& a) { return s.Bind(a); }, taken, false,
         WSAEADDRINUSE},
        {"connect to a port nobody listens on", [](CSocket& s, const sockaddr_in& a) { return s.Connect(a); },
         refused, true, WSAECONNREFUSED},
        {"shut down an unconnected datagram socket",
         [](CSocket& s, const sockaddr_in&) { return s.Shutdown(SHUT_RDWR); },
         {},
         false,
         WSAENOTCONN},
        {"send to port 0",
         [](CSocket& s, const sockaddr_in& a) { return s.SendTo("x", 1, a) == 1 ? TRUE : FALSE; },
         V4("127.0.0.1"), false, WSAEINVAL},
    };
    for (const Case& c : cases)
    {
        // A new socket for each case, so an error left by an earlier one cannot satisfy the check.
        CSocket s;
        ASSERT_EQ(TRUE, c.tcp ? s.CreateTcp() : s.CreateUdp()) << c.what;
        EXPECT_EQ(FALSE, c.operation(s, c.arg)) << c.what;
        EXPECT_EQ(c.error, s.GetLastError()) << c.what;
    }
}

TEST(Socket, OperationsWithoutASocketFail)
{
    // Never created. The error differs by call: `Bind` leaves WSAEBADF, while `WaitReadable`
    // leaves WSAENOTSOCK.
    CSocket none;
    sockaddr_in local{};
    EXPECT_EQ(FALSE, none.Bind(V4("127.0.0.1")));
    EXPECT_EQ(WSAEBADF, none.GetLastError());
    EXPECT_EQ(-1, none.SendTo("x", 1, V4("127.0.0.1", 9)));
    EXPECT_EQ(FALSE, none.GetLocalAddress(&local));
    // Worth its own check, as poll ignores negative descriptors and an infinite wait on one would
    // not return.
    EXPECT_EQ(-1, none.WaitReadable(INFINITE)) << "fails at once instead of waiting";
    EXPECT_EQ(WSAENOTSOCK, none.GetLastError());
}

TEST(Socket, WaitReadableWaitsOutItsTimeOut)
{
    CSocket s;
    ASSERT_EQ(TRUE, s.CreateUdp());
    sockaddr_in at{};
    BindLoopback(s, &at);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, s.WaitReadable(100));
    // Only a lower limit is checked; a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(Socket, WaitReadableEndsEarlyWhenItsWakeEventIsSet)
{
    CSocket s;
    ASSERT_EQ(TRUE, s.CreateUdp());
    sockaddr_in at{};
    BindLoopback(s, &at);
    zbLib::CEvent wake;
    ASSERT_EQ(TRUE, wake.Create(TRUE));
    // The result is 0 for a time-out and for a wake alike, so a caller who must tell them apart
    // has to look at the event.
    EXPECT_EQ(0, s.WaitReadable(20, wake.GetHandle())) << "an unset event leaves the time-out";
    ASSERT_EQ(TRUE, wake.Set());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, s.WaitReadable(10000, wake.GetHandle()));
    // Well below the 10 seconds asked for, yet generous enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A datagram waiting counts for more than the event.
    CSocket sender;
    ASSERT_EQ(TRUE, sender.CreateUdp());
    const BYTE one = 1;
    ASSERT_EQ(1, sender.SendTo(&one, 1, at));
    EXPECT_EQ(1, s.WaitReadable(1000, wake.GetHandle()));
}

// Reads an integer socket option, or -1 when the call fails, a value none of the options checked
// here is expected to have.
int IntOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

TEST(Socket, KeepAliveTimesAreWholeSecondsRoundedUp)
{
    struct Case
    {
        DWORD timeMs;
        DWORD intervalMs;
        int idle;
        int interval;
    };
    // Milliseconds round up to seconds: 1500 becomes 2, and 1 and 999 become 1. Zero is raised to
    // 1, and the largest DWORD, over four million seconds, is capped at 32767.
    const Case cases[] = {
        {30000, 5000, 30, 5}, {1500, 1, 2, 1}, {0, 999, 1, 1}, {0xFFFFFFFFu, 1000, 32767, 1}};
    for (const Case& c : cases)
    {
        CSocket s;
        ASSERT_EQ(TRUE, s.CreateTcp(TRUE));
        ASSERT_EQ(TRUE, s.SetKeepAlive(c.timeMs, c.intervalMs)) << c.timeMs;
        EXPECT_EQ(1, IntOption(s.GetHandle(), SOL_SOCKET, SO_KEEPALIVE));
        EXPECT_EQ(c.idle, IntOption(s.GetHandle(), IPPROTO_TCP, TCP_KEEPIDLE)) << c.timeMs;
        EXPECT_EQ(c.interval, IntOption(s.GetHandle(), IPPROTO_TCP, TCP_KEEPINTVL)) << c.intervalMs;
    }
}

TEST(Socket, StreamOptions)
{
    CSocket s;
    ASSERT_EQ(TRUE, s.CreateTcp());
    const int fd = s.GetHandle();
    // Without an argument the socket is created blocking.
    EXPECT_EQ(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(TRUE, s.SetNonBlocking(TRUE));
    EXPECT_NE(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(TRUE, s.SetNonBlocking(FALSE));
    EXPECT_EQ(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(TRUE, s.SetNoDelay(TRUE));
    EXPECT_EQ(1, IntOption(fd, IPPROTO_TCP, TCP_NODELAY));
    ASSERT_EQ(TRUE, s.SetReuseAddress(TRUE));
    EXPECT_EQ(1, IntOption(fd, SOL_SOCKET, SO_REUSEADDR));

    CSocket none;
    EXPECT_EQ(FALSE, none.SetNoDelay(TRUE));
    EXPECT_EQ(FALSE, none.SetKeepAlive(1000, 1000));
    EXPECT_EQ(FALSE, none.SetNonBlocking(TRUE));
    // With no socket the pending error is -1, which no error number equals.
    EXPECT_EQ(-1, none.GetPendingError());
}

TEST(Socket, PendingErrorOfAConnectThatFailed)
{
    CSocket closedPort;
    ASSERT_EQ(TRUE, closedPort.CreateTcp());
    sockaddr_in refused{};
    BindLoopback(closedPort, &refused);

    CSocket client;
    ASSERT_EQ(TRUE, client.CreateTcp(TRUE));
    // A non-blocking connect may fail later or at once, and both are accepted. Only the later
    // failure is held as a pending error.
    if (client.Connect(refused) == FALSE && client.GetLastError() == WSAEWOULDBLOCK)
    {
        // A connect that has ended, even in failure, wakes a poll for writing; until then there is
        // no result to fetch.
        pollfd p{client.GetHandle(), POLLOUT, 0};
        ASSERT_EQ(1, ::poll(&p, 1, 2000));
        // The pending error is given as a Winsock number too, not as the system's errno.
        EXPECT_EQ(static_cast<int>(WSAECONNREFUSED), client.GetPendingError());
    }
    else
    {
        EXPECT_EQ(WSAECONNREFUSED, client.GetLastError()) << "refused at once";
    }
}

TEST(Socket, EventSelectionIsKeptUntilTheSocketCloses)
{
    CSocket s;
    // A made-up value; the test checks only that it is kept and handed back.
    HANDLE event = reinterpret_cast<HANDLE>(0x10);
    EXPECT_EQ(FALSE, s.EventSelect(event, FD_READ));
    EXPECT_EQ(WSAENOTSOCK, s.GetLastError());

    ASSERT_EQ(TRUE, s.CreateTcp(TRUE));
    EXPECT_EQ(FALSE, s.EventSelect(nullptr, FD_READ)) << "events need an event";
    EXPECT_EQ(WSAEINVAL, s.GetLastError());
    ASSERT_EQ(TRUE, s.EventSelect(event, FD_READ | FD_WRITE | FD_CLOSE));
    // FD_READ is 0x01, FD_WRITE 0x02 and FD_CLOSE 0x20, together 0x23.
    EXPECT_EQ(0x23, s.GetSelectedEvents());
    EXPECT_EQ(event, s.GetSelectedEvent());
    // Selecting no events ends the selection and forgets the event handle as well.
    ASSERT_EQ(TRUE, s.EventSelect(event, 0));
    EXPECT_EQ(0, s.GetSelectedEvents());
    EXPECT_EQ(nullptr, s.GetSelectedEvent());
    ASSERT_EQ(TRUE, s.EventSelect(event, FD_ACCEPT | FD_CLOSE));
    // Closing drops the selection, so a socket created later in this object does not start with
    // it.
    ASSERT_EQ(TRUE, s.Close());
    EXPECT_EQ(0, s.GetSelectedEvents());
}

TEST(Socket, AddressText)
{
    const sockaddr_in v4 = V4("127.0.0.1", 31077);
    EXPECT_EQ(L"127.0.0.1:31077", CSocket::AddressText(reinterpret_cast<const sockaddr*>(&v4)));
    const sockaddr_in any = V4("0.0.0.0");
    EXPECT_EQ(L"0.0.0.0:0", CSocket::AddressText(reinterpret_cast<const sockaddr*>(&any)));
    // Only IPv4 has a text form here; an IPv6 address and a null pointer both give an empty
    // string.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(L"", CSocket::AddressText(reinterpret_cast<const sockaddr*>(&v6)));
    EXPECT_EQ(L"", CSocket::AddressText(nullptr));
}

TEST(Socket, InterfaceOfAnAddress)
{
    bool loopback = false;
    EXPECT_FALSE(CSocket::InterfaceOfAddress(inet_addr("127.0.0.1"), &loopback).empty());
    EXPECT_TRUE(loopback);
    // Inside loopback's network but held by no interface, and an address of no network here.
    EXPECT_EQ("", CSocket::InterfaceOfAddress(inet_addr("127.0.0.2"), &loopback));
    // The flag was true from the lookup above, so this shows that a failed lookup resets it. A
    // null flag pointer is accepted as well.
    EXPECT_FALSE(loopback);
    EXPECT_EQ("", CSocket::InterfaceOfAddress(inet_addr("192.0.2.1"), nullptr));
}

TEST(Socket, BindToAnUnknownDeviceFails)
{
    CSocket s;
    ASSERT_EQ(TRUE, s.CreateUdp());
    EXPECT_EQ(FALSE, s.BindToDevice("qlmod-no-such-if"));
    EXPECT_NE(0u, s.GetLastError());
    // Whether the loopback device can be bound depends on the rights of the process; either
    // way the socket stays usable.
    const std::string lo = CSocket::InterfaceOfAddress(inet_addr("127.0.0.1"), nullptr);
    // The result is left unchecked on purpose; the bind that follows is what has to work.
    s.BindToDevice(lo);
    sockaddr_in at{};
    BindLoopback(s, &at);
    EXPECT_NE(0, at.sin_port);
}
} // namespace
