// What a synchronous call waits for: the response to its own request over its own,
// authenticated connection, and nothing else. A connection that never spoke TLS, a
// transaction number given again while the call waits, a sink that blocks on a connection
// already closed, or the failure of the call's own connection must not make it wait for
// another answer or for its time-out.
#include "config/default_parameter.h"
#include "ql/connection_context.h"
#include "tests/ql/loopback_fixture.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace
{
using namespace exchangetest;
using rv::ql::CQLPacket;

constexpr QWORD kServerMac = 0x020000003C01ull;
constexpr QWORD kClientMac = 0x020000003D01ull;
constexpr HRESULT kTimeout = MakeHresult(0x800705B4);

// A sink's OnData waits here until the test lets it go, at the latest when the gate goes.
class CGate
{
public:
    ~CGate() { Open(); }
    void Open()
    {
        std::lock_guard guard(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    void Wait()
    {
        std::unique_lock guard(m_lock);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(guard, [this] { return m_open; });
    }
    bool WaitEntered(DWORD ms = 10000)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_entered; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
    bool m_entered = false;
};

// A plain TCP connection that never says a word.
class CSilentConnection
{
public:
    explicit CSilentConnection(WORD port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_connected =
            m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CSilentConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Connected() const { return m_connected; }

private:
    int m_fd;
    bool m_connected = false;
};

struct CCallResult
{
    HRESULT hr = E_FAIL;
    Bytes output;
};

class SyncCall : public CLoopbackFixture
{
protected:
    DWORD WatchedSockets() { return Manager().GetNetworkEventThread().GetHandleCount() - 2; }

    CCallResult ServerSends(CQLObjectBase* server, INetworkAddress* peer, const std::string& text)
    {
        SmartPtr<zbLib::IMemory> in = Memory(text);
        SmartPtr<zbLib::IMemory> out;
        CCallResult result;
        result.hr = Manager().SendServerData(server, peer, in.Get(), out.GetAddressOf());
        result.output = tlstest::ToBytes(out.Get());
        return result;
    }
};

// A connection from the peer's address that never speaks TLS is no connection to the peer: the
// server's request goes over the authenticated one alone and is answered at once, not after the
// silent connection's handshake deadline.
TEST_F(SyncCall, AServerSendsOverAuthenticatedConnectionsOnly)
{
    ASSERT_TRUE(tlstest::SetParameter(rv::ql::eParam_SyncConnectTimeoutSSL, 3000));
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    ASSERT_EQ(S_OK, Manager().StartClient(client.get(), m_clientSink.Get()));
    ASSERT_TRUE(m_serverSink->WaitForAuthentications(1));
    SmartPtr<INetworkAddress> peer = m_serverSink->LastPeer();

    CSilentConnection silent(port);
    ASSERT_TRUE(silent.Connected());
    ASSERT_TRUE(WaitUntil([&] { return WatchedSockets() == 4; })) << "the silent connection was accepted";

    const CCallResult result = ServerSends(server.get(), peer.Get(), "to the peer");
    EXPECT_EQ(S_OK, result.hr);
    EXPECT_EQ(ToBytes("client:to the peer"), result.output);
    EXPECT_TRUE(m_serverSink->Errors().empty()) << "answered before the silent connection's deadline";
    ASSERT_TRUE(m_clientSink->WaitForRequests(1));
    EXPECT_EQ(1u, m_clientSink->Requests().size());
}

// The 16-bit numbers come round again while a call waits: the waiting call's number is passed
// over, and each caller gets the answer to its own request, whatever order they come in.
TEST_F(SyncCall, ANumberStillWaitedForIsNotGivenToAnotherCall)
{
    ASSERT_TRUE(tlstest::SetParameter(rv::ql::eParam_SyncCallTimeout, 10000));
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    CRawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(m_serverSink->WaitForAuthentications(1));
    SmartPtr<INetworkAddress> address = m_serverSink->LastPeer();

    auto first =
        std::async(std::launch::async, [&] { return ServerSends(server.get(), address.Get(), "first"); });
    CQLPacket request;
    Bytes payload;
    ASSERT_TRUE(peer.ReadPacket(&request, &payload));
    const WORD waited = request.GetTransactionID();
    EXPECT_EQ(ToBytes("first"), payload);

    // Every other number is handed out meanwhile.
    for (int i = 0; i < 0xFFFF - 1; ++i)
        ASSERT_NE(waited, Manager().GetNextTransactionId()) << i;

    auto second =
        std::async(std::launch::async, [&] { return ServerSends(server.get(), address.Get(), "second"); });
    CQLPacket again;
    ASSERT_TRUE(peer.ReadPacket(&again, &payload));
    EXPECT_NE(waited, again.GetTransactionID()) << "the waiting call's number was given again";

    ASSERT_TRUE(peer.Write(WirePacket(CQLPacket::kMessageTypeResponse, again.GetTransactionID(), BRX_S_OK,
                                      ToBytes("answer to the second"))));
    ASSERT_TRUE(peer.Write(
        WirePacket(CQLPacket::kMessageTypeResponse, waited, BRX_S_OK, ToBytes("answer to the first"))));
    const CCallResult secondResult = second.get();
    const CCallResult firstResult = first.get();
    EXPECT_EQ(S_OK, secondResult.hr);
    EXPECT_EQ(ToBytes("answer to the second"), secondResult.output);
    EXPECT_EQ(S_OK, firstResult.hr);
    EXPECT_EQ(ToBytes("answer to the first"), firstResult.output);

    // Once answered, the number is free again: a round of numbers reaches it.
    bool reached = false;
    for (int i = 0; i < 0xFFFF && !reached; ++i)
        reached = Manager().GetNextTransactionId() == waited;
    EXPECT_TRUE(reached);
}

// The call's own connection ends while the call waits for its answer (the server dropped it
// when the same machine connected again): the call ends at once with that connection's error.
TEST_F(SyncCall, ACallEndsWithItsConnectionsErrorWhenTheConnectionFails)
{
    ASSERT_TRUE(tlstest::SetParameter(rv::ql::eParam_SyncCallTimeout, 20000));
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    // Requests are taken, never answered.
    m_serverSink->SetAnswer([](INetworkAddress*, const Bytes&, Bytes*, bool*) { return S_OK; });
    std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac, port);
    ASSERT_EQ(S_OK, Manager().StartClient(client.get(), m_clientSink.Get()));

    auto call = std::async(std::launch::async,
                           [&]
                           {
                               Bytes output;
                               const auto begin = std::chrono::steady_clock::now();
                               const HRESULT hr = Sends(client.get(), "anyone?", &output);
                               return std::make_pair(hr, std::chrono::steady_clock::now() - begin);
                           });
    ASSERT_TRUE(m_serverSink->WaitForRequests(1));

    // The same machine again, through the same listener: the server ends the older connection.
    SmartPtr<CScriptedSink> otherSink = CScriptedSink::Create();
    std::unique_ptr<CQLObjectBase> other = MakeNode(kClientMac + 1, port);
    ASSERT_EQ(S_OK, Manager().StartClient(other.get(), otherSink.Get()));
    ASSERT_TRUE(m_clientSink->WaitForErrors(1)) << "the client saw its connection end";

    const auto [hr, took] = call.get();
    EXPECT_NE(kTimeout, hr);
    EXPECT_EQ(HRESULT_FROM_WIN32(m_clientSink->Errors()[0].socketError), hr) << "the connection's error";
    EXPECT_LT(took, std::chrono::seconds(20)) << "the call did not wait for its time-out";
    EXPECT_EQ(HRESULT_FROM_WIN32(WSAENOTCONN), Sends(client.get(), "again", nullptr))
        << "a failed connection takes no new request";
}

// A host sink that blocks on a connection that was closed meanwhile keeps its callback queue
// busy. The next connection gets queues that are free: its authentication and its requests
// are heard while the old sink still blocks.
TEST_F(SyncCall, ASinkBlockedOnAClosedConnectionHoldsUpNoOtherConnection)
{
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    CGate gate;
    SmartPtr<CScriptedSink> blockingSink = CScriptedSink::Create(
        [&](INetworkAddress*, const Bytes&, Bytes*, bool*)
        {
            gate.Wait();
            return S_OK;
        });
    std::unique_ptr<CQLObjectBase> first = MakeNode(kClientMac, port);
    ASSERT_EQ(S_OK, Manager().StartClient(first.get(), blockingSink.Get()));
    ASSERT_TRUE(m_serverSink->WaitForAuthentications(1));
    SmartPtr<zbLib::IMemory> in = Memory("hold on");
    ASSERT_EQ(S_OK,
              Manager().SendServerData(server.get(), m_serverSink->LastPeer().Get(), in.Get(), nullptr));
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_EQ(S_OK, Manager().StopClient(first.get()));
    ASSERT_TRUE(m_serverSink->WaitForErrors(1));
    ASSERT_TRUE(WaitUntil([&] { return WatchedSockets() == 1; })) << "only the listener is left";

    std::unique_ptr<CQLObjectBase> second = MakeNode(kClientMac + 1, port);
    ASSERT_EQ(S_OK, Manager().StartClient(second.get(), m_clientSink.Get()));
    EXPECT_TRUE(m_clientSink->WaitForAuthentications(1, 5000)) << "the new connection's sink heard of it";
    ASSERT_TRUE(m_serverSink->WaitForAuthentications(2));
    const CCallResult answered = ServerSends(server.get(), m_serverSink->LastPeer().Get(), "you there?");
    EXPECT_EQ(S_OK, answered.hr);
    EXPECT_EQ(ToBytes("client:you there?"), answered.output);
    gate.Open();
}
} // namespace
