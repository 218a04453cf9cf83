// The connection manager: its life (Initialize and Cleanup once each), transaction numbering,
// servers on several addresses, clients whose first or a later address fails, the removal of
// connections that ended, a reconnecting peer, a peer that never speaks TLS, the adapter a
// client binds to, and the refusal of objects without what a start needs.
#include "config/default_parameter.h"
#include "core/adapter_utils.h"
#include "ql/connection_context.h"
#include "tests/ql/loopback_fixture.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace exchangetest;
using rv::ql::CConnectionContext;

// The tests add small offsets to these bases when they need several nodes; the bases are 0x100
// apart, so servers and clients stay distinct.
constexpr QWORD kServerMac = 0x020000000C01ull;
constexpr QWORD kClientMac = 0x020000000D01ull;
// HRESULT_FROM_WIN32 puts the socket error into the low 16 bits: WSAECONNREFUSED is 10061, or
// 0x274D, which gives 0x8007274D, and WSAENOTCONN is 10057, which gives 0x80072749. The sinks
// report the same errors as plain decimal numbers.
constexpr HRESULT kRefused = HRESULT_FROM_WIN32(WSAECONNREFUSED);
constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(WSAENOTCONN);

// Gives the first IP of an address as narrow text, or an empty string when the address is null or
// any step fails. The IP text is only digits and punctuation, so copying it character by character
// loses nothing.
std::string TextOf(INetworkAddress* address)
{
    SmartPtr<IIPAddress> ip;
    SmartPtr<zbLib::IString> text;
    std::wstring wide;
    if (address == nullptr || BRX_FAILED(address->GetIP(0, ip.GetAddressOf())) || !ip ||
        (ip->GetString(text.GetAddressOf()) & 0x80000000u) != 0 || !zbLib::StringToWide(text.Get(), wide))
        return {};
    return std::string(wide.begin(), wide.end());
}

class ConnectionManager : public CLoopbackFixture
{
protected:
    // Two handles are present even when no socket is watched, so they are taken off: a lone
    // listener gives 1. The result is unsigned and means something only while the event thread
    // runs; after Cleanup the handle count is 0 and the subtraction would wrap around to a huge
    // number.
    DWORD WatchedSockets() { return Manager().GetNetworkEventThread().GetHandleCount() - 2; }
};

TEST_F(ConnectionManager, InitializeAndCleanupEachRunOnce)
{
    // The fixture has already initialized the manager, so this second call must change nothing: it
    // returns S_OK and leaves only a trace line.
    EXPECT_EQ(S_OK, Manager().Initialize());
    EXPECT_TRUE(m_trace->Contains("Already Initialized"));
    EXPECT_FALSE(Manager().IsShuttingDown());

    Manager().Cleanup();
    Manager().Cleanup();
    EXPECT_EQ(1u, m_trace->Count("Cleaning up resources created"));
    EXPECT_TRUE(Manager().IsShuttingDown());
    EXPECT_EQ(0, Manager().GetNextTransactionId()) << "no numbering without Initialize";
    // While shutting down nothing is queued, and that is no failure.
    {
        // The context is created directly, not through the manager, because the manager is already
        // cleaned up here. Each call below must return S_OK without trying to queue work, so a
        // late event during shutdown is not reported as an error.
        SmartPtr<CConnectionContext> context;
        ASSERT_TRUE(CConnectionContext::CreateInstance(context.GetAddressOf()));
        EXPECT_EQ(S_OK, Manager().HandleConnectionClose(context.Get(), kClientMac, "127.0.0.1", true));
        EXPECT_EQ(0u, m_trace->Count("m_ThreadPool.QueueWorkItem failed", qltest::kError));
        EXPECT_EQ(S_OK, Manager().HandleSocketIO(context.Get(),
                                                 CConnectionContext::eState_SocketConnectionReadable));
        EXPECT_EQ(S_OK, Manager().HandleDataCB(context.Get(), Memory("x").Get(), nullptr, 1));
        EXPECT_EQ(0u, m_trace->Count("Addition to", qltest::kError)) << "nothing was even tried";
    }

    // A new life works as the first.
    ASSERT_EQ(S_OK, Manager().Initialize());
    EXPECT_FALSE(Manager().IsShuttingDown());
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    ASSERT_EQ(S_OK, Manager().StartClient(client.get(), m_clientSink.Get()));
    Bytes output;
    EXPECT_EQ(S_OK, Sends(client.get(), "again", &output));
    EXPECT_EQ(ToBytes("server:again"), output);
}

TEST_F(ConnectionManager, TransactionIdsRunFromOneAndNeverGiveZero)
{
    EXPECT_EQ(1, Manager().GetNextTransactionId());
    EXPECT_EQ(2, Manager().GetNextTransactionId());
    // The loop takes the ids 3 to 65535, which with the two calls above makes 65,535 ids. The next
    // call must skip 0, because 0 is what the manager returns when it is not initialized.
    for (int i = 3; i <= 65535; ++i)
        Manager().GetNextTransactionId();
    EXPECT_EQ(1, Manager().GetNextTransactionId()) << "after 65,535 comes 1";
    EXPECT_EQ(2, Manager().GetNextTransactionId());
}

TEST_F(ConnectionManager, AServerListensOnEachAddressAndStopsItsListenersOnly)
{
    // The node names two addresses with one port, and the trace must show a listener for each. The
    // prefix "127.0.0." matches both lines, hence the count of 2.
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port, {"127.0.0.1", "127.0.0.2"});
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    EXPECT_TRUE(Manager().IsServerConnectionPresent(server.get()));
    EXPECT_EQ(2u, m_trace->Count("Listening 127.0.0."));

    std::unique_ptr<CQLObjectBase> first = MakeNode(kClientMac, port, {"127.0.0.1"});
    std::unique_ptr<CQLObjectBase> second = MakeNode(kClientMac + 1, port, {"127.0.0.2"});
    ASSERT_EQ(S_OK, Manager().StartClient(first.get(), m_clientSink.Get()));
    ASSERT_EQ(S_OK, Manager().StartClient(second.get(), m_clientSink.Get()));
    EXPECT_TRUE(Manager().IsClientConnectionPresent(first.get()));

    // Stopping the server closes its listeners and drops its registration, but leaves the accepted
    // connections alone. The late client proves the first part; the two earlier clients, which
    // still get answers, prove the second.
    EXPECT_EQ(S_OK, Manager().StopServer(server.get()));
    EXPECT_FALSE(Manager().IsServerConnectionPresent(server.get()));
    std::unique_ptr<CQLObjectBase> late = MakeNode(kClientMac + 2, port, {"127.0.0.1"});
    EXPECT_EQ(kRefused, Manager().StartClient(late.get(), m_clientSink.Get())) << "nobody listens any more";
    // What the listeners accepted stays open.
    for (CQLObjectBase* client : {first.get(), second.get()})
    {
        Bytes output;
        EXPECT_EQ(S_OK, Sends(client, "still there", &output));
        EXPECT_EQ(ToBytes("server:still there"), output);
    }
    // A server that was already stopped gives E_FAIL, whereas a null object gives E_INVALIDARG, as
    // a later test checks.
    EXPECT_EQ(E_FAIL, Manager().StopServer(server.get())) << "nothing left to stop";
}

TEST_F(ConnectionManager, AClientWhoseFirstAddressFailsLeavesNothingRegistered)
{
    // Nobody listens on the free port, so the connect is refused. As this is the client's only
    // address, the whole start fails with that error and the registration is undone.
    std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac, FreeLoopbackPort());
    EXPECT_EQ(kRefused, Manager().StartClient(client.get(), m_clientSink.Get()));
    EXPECT_FALSE(Manager().IsClientConnectionPresent(client.get()));
    // The event thread may drop the failed socket a little after StartClient has returned, so the
    // count is waited for and not read once.
    EXPECT_TRUE(WaitUntil([&] { return WatchedSockets() == 0; }));
    EXPECT_TRUE(m_trace->Contains("Failed to establish a connection", qltest::kError));
}

// A later address failing keeps what the first started, and the failed connection too,
// until the client is stopped; a send to a failed connection is refused at once.
TEST_F(ConnectionManager, AClientWhoseLaterAddressFailsKeepsItsFirstConnection)
{
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac, port, {"127.0.0.1", "127.0.0.2"});
    EXPECT_EQ(S_OK, Manager().StartClient(client.get(), m_clientSink.Get()));
    EXPECT_TRUE(Manager().IsClientConnectionPresent(client.get()));
    CConnectionManager::ContextList contexts;
    // With a null peer address the lookup returns the contexts of all the client's addresses, in
    // the order in which the node lists them: index 0 is the established one, index 1 the failed
    // one.
    ASSERT_EQ(S_OK, Manager().GetConnectionContext(client.get(), nullptr, contexts));
    ASSERT_EQ(2u, contexts.size());
    EXPECT_TRUE(contexts[0]->IsState(CConnectionContext::eState_SSLConnectionEstablished));
    EXPECT_TRUE(contexts[1]->IsState(CConnectionContext::eState_SocketError));
    contexts.clear();

    // The send goes to each connection and reports the failure of the second although the first
    // has delivered the data. An error from a client with several addresses therefore does not
    // mean that nothing was sent, and a blind retry could deliver twice.
    EXPECT_EQ(kNotConnected, Sends(client.get(), "to both", nullptr)) << "the failed connection refuses";
    ASSERT_TRUE(m_serverSink->WaitForRequests(1)) << "the good one delivered";
    EXPECT_EQ(ToBytes("to both"), m_serverSink->Requests()[0]);

    EXPECT_EQ(S_OK, Manager().StopClient(client.get()));
    EXPECT_FALSE(Manager().IsClientConnectionPresent(client.get()));
}

// A peer that goes away takes its accepted connection along; a server cannot send to it.
TEST_F(ConnectionManager, AnAcceptedConnectionIsRemovedWhenItsPeerGoes)
{
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    ASSERT_EQ(S_OK, Manager().StartClient(client.get(), m_clientSink.Get()));
    ASSERT_TRUE(m_serverSink->WaitForAuthentications(1));
    // The peer's address is fetched while the connection lives, because the send at the end needs
    // it after the connection is gone.
    SmartPtr<INetworkAddress> peer = m_serverSink->LastPeer();
    // Both ends run in this process under one manager, so one connection accounts for two watched
    // sockets beside the listener.
    EXPECT_EQ(3u, WatchedSockets()) << "listener, client, accepted connection";

    EXPECT_EQ(S_OK, Manager().StopClient(client.get()));
    ASSERT_TRUE(m_serverSink->WaitForErrors(1));
    EXPECT_EQ(E_FAIL, m_serverSink->Errors()[0].result);
    EXPECT_EQ(10057u, m_serverSink->Errors()[0].socketError) << "the peer ended the TLS session";
    EXPECT_TRUE(WaitUntil([&] { return WatchedSockets() == 1; })) << "only the listener is left";

    // The address is valid but no longer belongs to any connection, so the send must fail in the
    // lookup and not reach a context that has ended.
    SmartPtr<zbLib::IMemory> in = Memory("anyone?");
    EXPECT_EQ(E_FAIL, Manager().SendServerData(server.get(), peer.Get(), in.Get(), nullptr));
    EXPECT_TRUE(
        m_trace->Contains("Failed to get a connection context for the object passed", qltest::kError));
    EXPECT_TRUE(m_clientSink->Errors().empty()) << "the side that closed hears nothing";
}

TEST_F(ConnectionManager, AReconnectingPeerMarksItsOlderConnectionStale)
{
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    // The first client gets a sink of its own, so that the error it hears when the server drops it
    // can be told from anything that happens to the second client, which uses the fixture's sink.
    SmartPtr<CScriptedSink> oldSink = CScriptedSink::Create(Echo("old:"));
    std::unique_ptr<CQLObjectBase> old = MakeNode(kClientMac, port);
    ASSERT_EQ(S_OK, Manager().StartClient(old.get(), oldSink.Get()));
    ASSERT_TRUE(m_serverSink->WaitForAuthentications(1));

    // The same peer (this machine, through the same listener) again.
    std::unique_ptr<CQLObjectBase> renewed = MakeNode(kClientMac + 1, port);
    // The new connection makes the older one stale once it is accepted for the same peer. The
    // server itself ends the old one, so its sink hears 10053; when a client is stopped, as in the
    // test above, it hears 10057 instead.
    ASSERT_EQ(S_OK, Manager().StartClient(renewed.get(), m_clientSink.Get()));
    ASSERT_TRUE(m_serverSink->WaitForErrors(1));
    EXPECT_TRUE(m_trace->Contains("Marking stale connection context for cleanup"));
    EXPECT_EQ(E_FAIL, m_serverSink->Errors()[0].result);
    EXPECT_EQ(10053u, m_serverSink->Errors()[0].socketError);
    EXPECT_TRUE(oldSink->WaitForErrors(1)) << "the server closed the old connection";

    Bytes output;
    EXPECT_EQ(S_OK, Sends(renewed.get(), "new", &output));
    EXPECT_EQ(ToBytes("server:new"), output);
    oldSink.SmartPtrRelease();
}

TEST_F(ConnectionManager, AnAcceptedConnectionWithoutHandshakeEndsAtItsDeadline)
{
    // The TLS time-out is shortened before the server starts, so that the connection it accepts
    // below is already subject to it and the test need not sit through the usual wait.
    ASSERT_TRUE(tlstest::SetParameter(rv::ql::eParam_SyncConnectTimeoutSSL, 300));
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // It says nothing: the event thread ends it at the deadline.
    ASSERT_TRUE(m_serverSink->WaitForErrors(1, 5000));
    EXPECT_EQ(10060u, m_serverSink->Errors()[0].socketError);
    // The socket becomes readable when the stream ends. A recv of 0 is an orderly end; a reset
    // would give -1, so the check also tells how the server closed the connection.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 5000));
    char byte = 0;
    EXPECT_EQ(0, ::recv(fd, &byte, 1, 0)) << "the peer sees the end";
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return WatchedSockets() == 1; }));
}

TEST_F(ConnectionManager, AClientBindsToTheFirstAddressOfItsAdapter)
{
    // Any adapter of this machine with an IPv4 address.
    SmartPtr<IBrxNetServices> services;
    rv::utils::AdapterMap adapters;
    ASSERT_EQ(S_OK, rv::utils::LoadPLDServices(services.GetAddressOf()));
    ASSERT_TRUE(SUCCEEDED(rv::utils::LoadAdapters(services.Get(), adapters)));
    GUID chosen{};
    std::vector<std::wstring> ips;
    // The first adapter that yields addresses is taken, and ips then holds that adapter's list. A
    // failed lookup leaves the list empty, so an empty list after the loop means that no adapter
    // qualified.
    for (const auto& [id, adapter] : adapters)
        if (Manager().GetAdapterIPs(id, ips))
        {
            chosen = id;
            break;
        }
    if (ips.empty())
        GTEST_SKIP() << "no adapter of this machine has an IPv4 address";
    const std::string bound(ips[0].begin(), ips[0].end());

    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac, port);
    // The adapter must be set before the start, since the client binds its socket while
    // connecting. The server can then see the adapter's address as the peer although the
    // connection goes to loopback, because both addresses belong to this machine.
    client->SetAdapterID(chosen);
    ASSERT_EQ(S_OK, Manager().StartClient(client.get(), m_clientSink.Get()));
    EXPECT_TRUE(m_trace->Contains("Binding to IP " + bound));
    ASSERT_TRUE(m_serverSink->WaitForAuthentications(1));
    EXPECT_EQ(bound, TextOf(m_serverSink->LastPeer().Get())) << "the server sees the adapter's address";

    // The list still holds the adapter's addresses from above, so this also checks that a failed
    // lookup empties it and does not leave old addresses for the caller to use.
    EXPECT_FALSE(Manager().GetAdapterIPs(GUID{}, ips));
    EXPECT_TRUE(ips.empty());
    GUID unknown{};
    unknown.Data1 = 0x12345678;
    EXPECT_FALSE(Manager().GetAdapterIPs(unknown, ips));
    EXPECT_TRUE(m_trace->Contains("Failed to find the adapter ID in the cache", qltest::kError));
    // Marking the addresses stale must not lose the adapter: the next lookup has to load them
    // again and succeed.
    EXPECT_EQ(S_OK, Manager().MarkAdapterIPsStale(0, 0));
    EXPECT_TRUE(Manager().GetAdapterIPs(chosen, ips)) << "loaded again";
}

// Accepted connections are named by the MAC the adapters know for the peer's address.
TEST_F(ConnectionManager, APeersMacComesFromTheAdapterThatKnowsItsAddress)
{
    SmartPtr<IBrxNetServices> services;
    rv::utils::AdapterMap adapters;
    ASSERT_EQ(S_OK, rv::utils::LoadPLDServices(services.GetAddressOf()));
    ASSERT_TRUE(SUCCEEDED(rv::utils::LoadAdapters(services.Get(), adapters)));
    std::vector<std::wstring> ips;
    QWORD own = 0;
    for (const auto& [id, adapter] : adapters)
    {
        // An adapter counts only if it has both an address and a non-zero MAC. The break leaves
        // ips and own belonging to the same adapter; otherwise ips is cleared, so that an adapter
        // with an address but no MAC doesn't look like a match after the loop.
        SmartPtr<IAdapterInterface> info;
        if (Manager().GetAdapterIPs(id, ips) && BRX_SUCCEEDED(info.QueryFrom(adapter.Get())) &&
            (info->GetMACAddress(&own) & 0x80000000u) == 0 && own != 0)
            break;
        ips.clear();
    }
    if (ips.empty())
        GTEST_SKIP() << "no adapter of this machine has an IPv4 address and a MAC";

    QWORD mac = 0;
    EXPECT_EQ(S_OK, Manager().GetMACForIP(ips[0].c_str(), &mac));
    EXPECT_EQ(own, mac) << "an address of this machine has its adapter's MAC";
    // The variable is reset so that the MAC found by the previous call cannot pass for a result. A
    // failed lookup must leave it at 0.
    mac = 0;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), Manager().GetMACForIP(L"127.0.0.1", &mac))
        << "loopback belongs to no adapter";
    EXPECT_EQ(0u, mac);
    EXPECT_TRUE(FAILED(Manager().GetMACForIP(L"not an address", &mac)));
    EXPECT_EQ(E_INVALIDARG, Manager().GetMACForIP(nullptr, &mac));
}

// A task that runs once the pool's stop event is set calls nothing.
TEST_F(ConnectionManager, TasksRunAfterTheStopDoNothing)
{
    SmartPtr<CConnectionContext> context;
    ASSERT_EQ(S_OK, Manager().CreateConnectionContext(context.GetAddressOf()));
    SmartPtr<CScriptedSink> sink = CScriptedSink::Create(Echo());
    ASSERT_EQ(S_OK, context->AddCallback(sink.Get()));
    SmartPtr<zbLib::KVC> data;
    ASSERT_TRUE(BRX_SUCCEEDED(zbLib::CreateKVC(data.GetAddressOf())));
    // One task of each of five kinds is run by hand on this thread, not through the pool, so that
    // the stop event is certain to be set before any of them starts.
    std::vector<std::unique_ptr<rv::utils::CWorkItem>> tasks;
    tasks.push_back(std::make_unique<CConnectionManager::CSockIOTask>(context.Get(), 7));
    tasks.push_back(
        std::make_unique<CConnectionManager::CDataCBTask>(context.Get(), Memory("x").Get(), nullptr, 1));
    tasks.push_back(std::make_unique<CConnectionManager::CAuthCBTask>(context.Get(), data.Get(), nullptr));
    tasks.push_back(std::make_unique<CConnectionManager::CErrorCBTask>(context.Get(), data.Get()));
    tasks.push_back(std::make_unique<CConnectionManager::CConnectionCleanupTask>(
        m_manager->Get(), context.Get(), kClientMac, "127.0.0.1", false));
    // The event is manual-reset and already set, so it stays set for all five tasks. An auto-reset
    // event would be cleared by the first wait that succeeds, and the later tasks would do their
    // work.
    HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    for (auto& task : tasks)
    {
        EXPECT_EQ(0, task->GetType());
        task->Execute(stop);
    }
    CloseHandle(stop);
    // Each task must log one abort, which makes five, and the sink registered on the context must
    // hear nothing.
    EXPECT_EQ(tasks.size(), m_trace->Count("Aborted", qltest::kError));
    EXPECT_TRUE(sink->Requests().empty());
    EXPECT_EQ(0u, sink->Authentications());
    EXPECT_TRUE(sink->Errors().empty());
    EXPECT_FALSE(m_trace->Contains("Object already cleaned up.")) << "no I/O pass ran";
    // The tasks were built around the context, so they are destroyed before it is cleaned up. No
    // client or server start was made with this context, so the test ends it itself.
    tasks.clear();
    context->Cleanup(true);
}

TEST_F(ConnectionManager, ObjectsWithoutWhatAStartNeedsAreRefused)
{
    // This object has a MAC and nothing else. The tests below keep two results apart: E_INVALIDARG
    // for an object or input that is null or incomplete, and E_FAIL for a proper object that was
    // never started.
    std::unique_ptr<CQLObjectBase> empty = std::make_unique<CQLObjectBase>();
    empty->SetMACAddress(kServerMac);
    EXPECT_EQ(E_INVALIDARG, Manager().StartServer(nullptr, m_serverSink.Get()));
    EXPECT_EQ(E_INVALIDARG, Manager().StartServer(empty.get(), m_serverSink.Get()));
    EXPECT_EQ(E_INVALIDARG, Manager().StartClient(empty.get(), m_clientSink.Get()));
    EXPECT_EQ(E_INVALIDARG, Manager().StopServer(nullptr));
    EXPECT_EQ(E_FAIL, Manager().StopClient(empty.get()));
    EXPECT_FALSE(Manager().IsServerConnectionPresent(nullptr));
    EXPECT_FALSE(Manager().IsClientConnectionPresent(empty.get()));
    // Port 1 is never contacted, because this client is not started; the node only has to be
    // complete enough for the send to get as far as looking for its connection.
    std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac, 1);
    EXPECT_EQ(E_INVALIDARG, Manager().SendClientData(client.get(), nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, Manager().SendClientData(nullptr, Memory("x").Get(), nullptr));
    EXPECT_EQ(E_FAIL, Sends(client.get(), "nobody", nullptr)) << "a client that never started";
}
} // namespace

namespace
{
// --- Which connection a failure, a reconnect or a send takes along ---

// A peer that connects without ever authenticating must not end the connection of the
// trusted machine at the same address.
TEST_F(ConnectionManager, AnUnauthenticatedConnectionLeavesTheAuthenticatedOneOpen)
{
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    ASSERT_EQ(S_OK, Manager().StartClient(client.get(), m_clientSink.Get()));
    ASSERT_TRUE(m_serverSink->WaitForAuthentications(1));

    // From the same address, through the same listener: bytes that are no TLS.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_TRUE(m_serverSink->WaitForErrors(0));
    // The array includes its terminating zero, so 19 bytes are sent. The first is the letter G,
    // 0x47, which is no TLS record type, so the handshake fails on content and does not have to
    // wait for a time-out.
    const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(sizeof junk), ::send(fd, junk, sizeof junk, MSG_NOSIGNAL));
    ASSERT_TRUE(m_serverSink->WaitForErrors(1)) << "the intruder's handshake failed";
    ::close(fd);

    // An older connection may be marked stale only by a peer that has authenticated, as in the
    // reconnect test. Otherwise anybody who can reach the port from that address could cut off the
    // trusted client.
    EXPECT_FALSE(m_trace->Contains("Marking stale connection context for cleanup"));
    Bytes output;
    EXPECT_EQ(S_OK, Sends(client.get(), "still mine", &output));
    EXPECT_EQ(ToBytes("server:still mine"), output);
    EXPECT_TRUE(m_clientSink->Errors().empty());
    // The single error is the one from the failed handshake; the trusted connection has reported
    // nothing on either side.
    EXPECT_EQ(1u, m_serverSink->Errors().size());
}

// Connections a listener accepts from its own machine share its address and, on a real
// adapter, its MAC; here both are loopback's (which resolves to no MAC, 0). The failed
// connection must close itself, never the listener registered beside it.
TEST_F(ConnectionManager, AFailedAcceptedConnectionClosesItselfNotTheListener)
{
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(0, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    // The second round connects through the same listener, so it fails if the first clean-up
    // closed the wrong socket. The sink's counts run on over both rounds, hence round + 1.
    for (QWORD round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac + round, port);
        ASSERT_EQ(S_OK, Manager().StartClient(client.get(), m_clientSink.Get()));
        ASSERT_TRUE(m_serverSink->WaitForAuthentications(round + 1));
        EXPECT_EQ(S_OK, Manager().StopClient(client.get()));
        ASSERT_TRUE(m_serverSink->WaitForErrors(round + 1));
        EXPECT_TRUE(WaitUntil([&] { return WatchedSockets() == 1; })) << "the accepted connection went";
        EXPECT_TRUE(Manager().IsServerConnectionPresent(server.get())) << "the listener stays";
    }
}

// Each connection's response replaces the one before, and a later failure leaves no earlier
// response behind in the output.
TEST_F(ConnectionManager, ASynchronousSendToSeveralConnectionsGivesOnlyTheLastResponse)
{
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port, {"127.0.0.1", "127.0.0.2"});
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac, port, {"127.0.0.1", "127.0.0.2"});
    ASSERT_EQ(S_OK, Manager().StartClient(client.get(), m_clientSink.Get()));

    // The counter runs across both sends: the first send takes numbers 1 and 2, the second 3 and
    // 4. With failSecond set, even numbers are refused, so in the second send connection one
    // answers "3:both" and connection two fails.
    std::atomic<int> answered{0};
    bool failSecond = false;
    m_serverSink->SetAnswer(
        [&](INetworkAddress*, const Bytes& input, Bytes* output, bool* giveOutput)
        {
            const int n = ++answered;
            if (failSecond && n % 2 == 0)
                return E_ACCESSDENIED;
            *output = ToBytes(std::to_string(n) + ":");
            output->insert(output->end(), input.begin(), input.end());
            *giveOutput = true;
            return S_OK;
        });
    SmartPtr<zbLib::IMemory> in = Memory("both");
    SmartPtr<zbLib::IMemory> out;
    ASSERT_EQ(S_OK, Manager().SendClientData(client.get(), in.Get(), out.GetAddressOf()));
    EXPECT_EQ(ToBytes("2:both"), tlstest::ToBytes(out.Get()));

    // The flag is a plain bool that the answer reads by reference. It is changed only here, after
    // the first synchronous send has its answers and before the next request goes out.
    failSecond = true;
    EXPECT_EQ(E_ACCESSDENIED, Manager().SendClientData(client.get(), in.Get(), out.GetAddressOf()));
    EXPECT_FALSE(out) << "the first connection's response is not left behind";
}

// A client told which machine it connects to accepts that machine only, also when the
// session it resumes belonged to the right one.
TEST_F(ConnectionManager, AClientThatNamesItsPeerAcceptsThatMachineOnly)
{
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    // Server and clients share one manager and its credential, so the machine the client connects
    // to is this one, and its ID can be read from there. The size is checked before the bytes are
    // copied into the GUID.
    GUID self{};
    ASSERT_EQ(sizeof self, m_manager->Credential().machineID.size());
    std::memcpy(&self, m_manager->Credential().machineID.data(), sizeof self);
    GUID other = self;
    // Flipping one bit gives an ID that is certain to differ from the real one, however that one
    // looks.
    other.Data1 ^= 0x1;

    std::unique_ptr<CQLObjectBase> right = MakeNode(kClientMac, port);
    right->SetPeerMachineID(self);
    ASSERT_EQ(S_OK, Manager().StartClient(right.get(), m_clientSink.Get()));
    Bytes output;
    EXPECT_EQ(S_OK, Sends(right.get(), "you?", &output));
    EXPECT_EQ(ToBytes("server:you?"), output);
    EXPECT_EQ(S_OK, Manager().StopClient(right.get()));

    // The right client ran first and was stopped, so an earlier session with this server exists
    // when the wrong one connects. The ID must be checked in that case too, and the refused start
    // must leave no registration.
    std::unique_ptr<CQLObjectBase> wrong = MakeNode(kClientMac + 1, port);
    wrong->SetPeerMachineID(other);
    EXPECT_EQ(MakeHresult(0x80070575), Manager().StartClient(wrong.get(), m_clientSink.Get()));
    EXPECT_TRUE(m_trace->Contains("not the machine connected to", qltest::kError));
    EXPECT_FALSE(Manager().IsClientConnectionPresent(wrong.get()));
}
} // namespace
