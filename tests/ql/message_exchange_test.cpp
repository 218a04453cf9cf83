// Requests and responses over real loopback TLS connections, driven by the connection
// manager's network-event thread and pools: synchronous round trips both ways, what sinks
// answer (a failure, nothing, two answers, a success code of their own), a sink that sends
// synchronously from inside its callback, packets in pieces, back to back, damaged or
// followed at once by the peer's close, and the ends of a waiting call.
#include "config/default_parameter.h"
#include "ql/connection_context.h"
#include "tests/ql/loopback_fixture.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace exchangetest;
using rv::ql::CConnectionContext;
using rv::ql::CQLPacket;

constexpr QWORD kServerMac = 0x020000000A01ull;
constexpr QWORD kClientMac = 0x020000000B01ull;
constexpr HRESULT kTimeout = MakeHresult(0x800705B4);
constexpr HRESULT kShutdown = MakeHresult(0x8007045B);
constexpr HRESULT kInvalidData = MakeHresult(0x8007000D);
// No result yet.
constexpr HRESULT E_PENDING_FOR_TEST = MakeHresult(0x8000000A);

// Holds sinks until the test lets them go. A gate that goes out of scope opens and waits
// until every sink it held has left it.
class CGate
{
public:
    ~CGate()
    {
        std::unique_lock guard(m_lock);
        m_open = true;
        m_changed.notify_all();
        m_changed.wait(guard, [this] { return m_waiting == 0; });
    }
    void Open()
    {
        std::lock_guard guard(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    bool Wait(DWORD ms = 20000)
    {
        std::unique_lock guard(m_lock);
        ++m_waiting;
        const bool open = m_changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_open; });
        --m_waiting;
        m_changed.notify_all();
        return open;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_waiting = 0;
};

// An answer that waits at the gate, then echoes.
CScriptedSink::Answer Blocking(CGate& gate, const std::string& prefix)
{
    return [&gate, prefix](INetworkAddress* address, const Bytes& input, Bytes* output, bool* giveOutput)
    {
        gate.Wait();
        return Echo(prefix)(address, input, output, giveOutput);
    };
}

class MessageExchange : public CLoopbackFixture
{
protected:
    void TearDown() override
    {
        m_manager.reset();
        m_server.reset();
        m_client.reset();
        CLoopbackFixture::TearDown();
    }

    // A server on a free loopback port with its sink.
    std::unique_ptr<CQLObjectBase> StartServer(QWORD mac, CScriptedSink* sink, WORD* port)
    {
        *port = FreeLoopbackPort();
        std::unique_ptr<CQLObjectBase> server = MakeNode(mac, *port);
        if (*port == 0 || FAILED((*m_manager)->StartServer(server.get(), sink)))
            return nullptr;
        return server;
    }
    // A client of the server at port, connected, with its sink.
    std::unique_ptr<CQLObjectBase> StartClient(QWORD mac, CScriptedSink* sink, WORD port)
    {
        std::unique_ptr<CQLObjectBase> client = MakeNode(mac, port);
        if (FAILED((*m_manager)->StartClient(client.get(), sink)))
            return nullptr;
        return client;
    }
    // The server, and a client connected to it.
    void Connect()
    {
        m_server = StartServer(kServerMac, m_serverSink.Get(), &m_port);
        ASSERT_TRUE(m_server);
        m_client = StartClient(kClientMac, m_clientSink.Get(), m_port);
        ASSERT_TRUE(m_client);
        ASSERT_TRUE(m_serverSink->WaitForAuthentications(1));
    }

    HRESULT Sends(CQLObjectBase* client, const Bytes& input, Bytes* output)
    {
        SmartPtr<zbLib::IMemory> in = Memory(input);
        SmartPtr<zbLib::IMemory> out;
        const HRESULT hr = (*m_manager)->SendClientData(client, in.Get(), out.GetAddressOf());
        if (output != nullptr)
            *output = tlstest::ToBytes(out.Get());
        return hr;
    }
    HRESULT ClientSends(const Bytes& input, Bytes* output) { return Sends(m_client.get(), input, output); }
    HRESULT ServerSends(const Bytes& input, Bytes* output)
    {
        SmartPtr<INetworkAddress> peer = m_serverSink->LastPeer();
        SmartPtr<zbLib::IMemory> in = Memory(input);
        SmartPtr<zbLib::IMemory> out;
        const HRESULT hr =
            (*m_manager)->SendServerData(m_server.get(), peer.Get(), in.Get(), out.GetAddressOf());
        if (output != nullptr)
            *output = tlstest::ToBytes(out.Get());
        return hr;
    }
    // The client's one connection.
    SmartPtr<CConnectionContext> ClientContext()
    {
        CConnectionManager::ContextList contexts;
        (*m_manager)->GetConnectionContext(m_client.get(), nullptr, contexts);
        return contexts.size() == 1 ? contexts[0] : SmartPtr<CConnectionContext>();
    }
    // Sockets the network-event thread watches (the thread's own two events not counted).
    DWORD WatchedSockets() { return (*m_manager)->GetNetworkEventThread().GetHandleCount() - 2; }

    std::unique_ptr<CQLObjectBase> m_server;
    std::unique_ptr<CQLObjectBase> m_client;
    WORD m_port = 0;
};

// --- Round trips ---

TEST_F(MessageExchange, ASynchronousRequestGetsItsSinksAnswerBothWays)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    Bytes output;
    ASSERT_EQ(S_OK, ClientSends(ToBytes("ping"), &output));
    EXPECT_EQ(ToBytes("server:ping"), output);
    EXPECT_EQ(std::vector<Bytes>{ToBytes("ping")}, m_serverSink->Requests());

    // The server answers to the address its sink was given.
    ASSERT_EQ(S_OK, ServerSends(ToBytes("hello"), &output));
    EXPECT_EQ(ToBytes("client:hello"), output);
    EXPECT_EQ(std::vector<Bytes>{ToBytes("hello")}, m_clientSink->Requests());
    EXPECT_TRUE(m_serverSink->Errors().empty());
    EXPECT_TRUE(m_clientSink->Errors().empty());
}

// Payloads of 0, 1 and 70,000 bytes (several TLS records). A request without payload still
// reaches the sinks; a response without payload is no answer to a synchronous call.
TEST_F(MessageExchange, PayloadsOfEverySizeGoThrough)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    m_serverSink->SetAnswer(Echo());
    struct Case
    {
        size_t size;
        HRESULT expected;
    };
    // Around 16 KiB the header's record takes all of the payload, all but a byte, or a part.
    for (const Case c : {Case{0, kInvalidData}, Case{1, S_OK}, Case{16332, S_OK}, Case{16333, S_OK},
                         Case{16344, S_OK}, Case{16345, S_OK}, Case{16384, S_OK}, Case{70000, S_OK}})
    {
        SCOPED_TRACE(c.size);
        Bytes input(c.size);
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = static_cast<BYTE>(i * 7 + 3);
        const size_t heard = m_serverSink->Requests().size();
        Bytes output;
        EXPECT_EQ(c.expected, ClientSends(input, &output));
        if (c.expected == S_OK)
        {
            EXPECT_EQ(input, output);
        }
        const std::vector<Bytes> requests = m_serverSink->Requests();
        ASSERT_EQ(heard + 1, requests.size());
        EXPECT_EQ(input, requests.back());
    }
    EXPECT_TRUE(m_trace->Contains("Invalid data size for txn", qltest::kError));
}

TEST_F(MessageExchange, TheResponseToAnAsynchronousRequestIsDropped)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    SmartPtr<zbLib::IMemory> in = Memory("one-way");
    ASSERT_EQ(S_OK, (*m_manager)->SendClientData(m_client.get(), in.Get(), nullptr));
    ASSERT_TRUE(m_serverSink->WaitForRequests(1));
    EXPECT_EQ(ToBytes("one-way"), m_serverSink->Requests()[0]);
    EXPECT_TRUE(
        WaitUntil([&] { return m_trace->Contains("its a response and noone is waiting", qltest::kError); }));
    // The connection goes on as before.
    Bytes output;
    EXPECT_EQ(S_OK, ClientSends(ToBytes("again"), &output));
    EXPECT_EQ(ToBytes("server:again"), output);
}

// --- What sinks answer ---

// A failure goes back as the response's result, without payload; every success is a success,
// also one the result table does not know.
TEST_F(MessageExchange, TheSinksResultReachesTheCaller)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    struct Case
    {
        const char* what;
        HRESULT sink;
        HRESULT caller;
    };
    const Case cases[] = {
        {"access denied", E_ACCESSDENIED, E_ACCESSDENIED},
        {"invalid argument", E_INVALIDARG, E_INVALIDARG},
        {"a failure without a row", MakeHresult(0x80041234), E_FAIL},
        {"S_FALSE", S_FALSE, S_OK},
        {"a success without a row", MakeHresult(0x00000002), S_OK},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        m_serverSink->SetAnswer(
            [&c](INetworkAddress*, const Bytes&, Bytes* output, bool* giveOutput)
            {
                *output = ToBytes("answer");
                *giveOutput = true;
                return c.sink;
            });
        Bytes output;
        EXPECT_EQ(c.caller, ClientSends(ToBytes("question"), &output));
        EXPECT_EQ(SUCCEEDED(c.caller) ? ToBytes("answer") : Bytes{}, output);
    }
    EXPECT_TRUE(m_trace->Contains("OnData() call failed: 0x80070005", qltest::kError));
    EXPECT_TRUE(m_trace->Contains("Remote sync call failed: 0x80070005", qltest::kError));
}

TEST_F(MessageExchange, ASinkWithoutOutputLetsTheCallerTimeOut)
{
    ASSERT_TRUE(tlstest::SetParameter(rv::ql::eParam_SyncCallTimeout, 300));
    ASSERT_NO_FATAL_FAILURE(Connect());
    m_serverSink->SetAnswer(nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kTimeout, ClientSends(ToBytes("anyone?"), nullptr));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_TRUE(m_trace->Contains("pMemoryOutput == NULL", qltest::kWarning));
    EXPECT_TRUE(m_trace->Contains("Sync call - Wait timed out", qltest::kError));
    // The waiter went with the wait: the next call has its own.
    m_serverSink->SetAnswer(Echo("late:"));
    Bytes output;
    EXPECT_EQ(S_OK, ClientSends(ToBytes("now"), &output));
    EXPECT_EQ(ToBytes("late:now"), output);
}

// Two sinks both answer: the caller takes the first response, the second never replaces it.
TEST_F(MessageExchange, OfTwoAnswersTheCallerTakesTheFirst)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    SmartPtr<CConnectionContext> client = ClientContext();
    ASSERT_TRUE(client);
    SmartPtr<CScriptedSink> second = CScriptedSink::Create(Echo("second:"));
    ASSERT_EQ(S_OK, client->AddCallback(second.Get()));
    // Sinks are called in the order of their addresses.
    const std::string first = m_clientSink.Get() < second.Get() ? "client:" : "second:";

    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        Bytes output;
        ASSERT_EQ(S_OK, ServerSends(ToBytes("both"), &output));
        EXPECT_EQ(ToBytes(first + "both"), output);
    }
    // The later sink may still be running when the caller has the first answer.
    EXPECT_TRUE(
        WaitUntil([&] { return m_clientSink->Requests().size() == 3 && second->Requests().size() == 3; }));
    // Each second response is dropped, whether its waiter is still there or gone already.
    EXPECT_TRUE(WaitUntil(
        [&]
        {
            return m_trace->Count("has its response already", qltest::kError) +
                       m_trace->Count("its a response and noone is waiting", qltest::kError) ==
                   3;
        }));
    client.SmartPtrRelease();
    second.SmartPtrRelease();
}

// --- Sinks that block ---

// One thread per pool: a sink that blocks must hold up neither the I/O passes nor the
// callbacks of other connections.
class BlockedSinks : public MessageExchange
{
protected:
    int PoolThreads() const override { return 1; }
};

TEST_F(BlockedSinks, ASinkThatSendsSynchronouslyFromItsCallbackGetsItsAnswer)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    m_serverSink->SetAnswer(
        [this](INetworkAddress* address, const Bytes& input, Bytes* output, bool* giveOutput)
        {
            SmartPtr<zbLib::IMemory> in = Memory("inner");
            SmartPtr<zbLib::IMemory> out;
            const HRESULT hr =
                (*m_manager)->SendServerData(m_server.get(), address, in.Get(), out.GetAddressOf());
            *output = input;
            output->push_back('+');
            const Bytes inner = tlstest::ToBytes(out.Get());
            output->insert(output->end(), inner.begin(), inner.end());
            *giveOutput = true;
            return hr;
        });
    Bytes output;
    ASSERT_EQ(S_OK, ClientSends(ToBytes("outer"), &output));
    EXPECT_EQ(ToBytes("outer+client:inner"), output);
}

TEST_F(BlockedSinks, ABlockedSinkHoldsUpNoOtherWork)
{
    CGate gate;
    m_serverSink->SetAnswer(Blocking(gate, "held:"));
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::atomic<HRESULT> heldResult{E_PENDING_FOR_TEST};
    Bytes heldOutput;
    std::thread held([&] { heldResult = ClientSends(ToBytes("wait"), &heldOutput); });
    ASSERT_TRUE(m_serverSink->WaitForRequests(1));

    // A second connection is served meanwhile.
    SmartPtr<CScriptedSink> otherSink = CScriptedSink::Create(Echo("other:"));
    WORD otherPort = 0;
    std::unique_ptr<CQLObjectBase> otherServer = StartServer(kServerMac + 1, otherSink.Get(), &otherPort);
    ASSERT_TRUE(otherServer);
    std::unique_ptr<CQLObjectBase> otherClient = StartClient(kClientMac + 1, m_clientSink.Get(), otherPort);
    ASSERT_TRUE(otherClient);
    Bytes output;
    EXPECT_EQ(S_OK, Sends(otherClient.get(), ToBytes("free"), &output));
    EXPECT_EQ(ToBytes("other:free"), output);
    // And so is the blocked connection's I/O, in the other direction.
    EXPECT_EQ(S_OK, ServerSends(ToBytes("back"), &output));
    EXPECT_EQ(ToBytes("client:back"), output);
    EXPECT_EQ(E_PENDING_FOR_TEST, heldResult.load());

    gate.Open();
    held.join();
    EXPECT_EQ(S_OK, heldResult.load());
    EXPECT_EQ(ToBytes("held:wait"), heldOutput);
    otherSink.SmartPtrRelease();
}

// --- The ends of a waiting call ---

TEST_F(BlockedSinks, StoppingTheClientEndsAWaitingCall)
{
    CGate gate;
    m_serverSink->SetAnswer(Blocking(gate, "never:"));
    ASSERT_NO_FATAL_FAILURE(Connect());
    HRESULT result = S_OK;
    std::thread waiting([&] { result = ClientSends(ToBytes("wait"), nullptr); });
    ASSERT_TRUE(m_serverSink->WaitForRequests(1));
    EXPECT_EQ(S_OK, (*m_manager)->StopClient(m_client.get()));
    waiting.join();
    EXPECT_EQ(kShutdown, result);
    EXPECT_TRUE(m_trace->Contains("Sync call - Shutdown event", qltest::kError));
    gate.Open();
}

TEST_F(BlockedSinks, CleaningTheManagerUpEndsAWaitingCall)
{
    CGate gate;
    m_serverSink->SetAnswer(Blocking(gate, "never:"));
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::atomic<HRESULT> result{E_PENDING_FOR_TEST};
    std::thread waiting([&] { result = ClientSends(ToBytes("wait"), nullptr); });
    ASSERT_TRUE(m_serverSink->WaitForRequests(1));
    // The clean-up drains the pools, so it waits for the blocked sink; the caller does not.
    std::thread cleanup([&] { (*m_manager)->Cleanup(); });
    EXPECT_TRUE(WaitUntil([&] { return result.load() != E_PENDING_FOR_TEST; }));
    EXPECT_EQ(kShutdown, result.load());
    gate.Open();
    cleanup.join();
    waiting.join();
}

TEST_F(MessageExchange, AfterCleanupNothingIsSentAndNoWaiterIsFound)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    SmartPtr<CConnectionContext> client = ClientContext();
    ASSERT_TRUE(client);
    EXPECT_EQ(S_OK, (*m_manager)->StopClient(m_client.get()));
    EXPECT_TRUE(client->IsCleanedUp());

    zbLib::CByteBuffer header;
    CQLPacket packet;
    ASSERT_EQ(S_OK, packet.Marshal(CQLPacket::kMessageTypeRequest, 5, BRX_S_OK, nullptr, header));
    EXPECT_EQ(HRESULT_FROM_WIN32(WSAENOTCONN), client->AddToSendQueue(5, header, nullptr, true));
    SmartPtr<zbLib::IMemory> out;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), client->WaitForSyncCall(5, out.GetAddressOf()));
    EXPECT_EQ(E_FAIL, ClientSends(ToBytes("gone"), nullptr)) << "the client has no connection any more";
    client.SmartPtrRelease();
}

// --- Packets as a plain peer writes them ---

class RawPackets : public MessageExchange
{
protected:
    void SetUp() override
    {
        MessageExchange::SetUp();
        m_server = StartServer(kServerMac, m_serverSink.Get(), &m_port);
        ASSERT_TRUE(m_server);
    }
};

TEST_F(RawPackets, APacketWrittenOneByteAtATimeIsAssembled)
{
    CRawPeer peer;
    ASSERT_TRUE(peer.Connect(m_port));
    ASSERT_TRUE(m_serverSink->WaitForAuthentications(1));
    ASSERT_TRUE(peer.Write(WirePacket(CQLPacket::kMessageTypeRequest, 7, BRX_S_OK, ToBytes("AB")), 1));
    CQLPacket response;
    Bytes payload;
    ASSERT_TRUE(peer.ReadPacket(&response, &payload));
    EXPECT_EQ(CQLPacket::kMessageTypeResponse, response.GetMessageType());
    EXPECT_EQ(7, response.GetTransactionID());
    EXPECT_EQ(BRX_S_OK, response.GetResult());
    EXPECT_EQ(ToBytes("server:AB"), payload);
    EXPECT_EQ(std::vector<Bytes>{ToBytes("AB")}, m_serverSink->Requests());
}

// The packets arrive in one TLS record: all after the first are read from what TLS holds
// already, with no further readiness from the socket; more of them than one pass reads go on
// in the next pass.
TEST_F(RawPackets, PacketsBackToBackInOneRecordAreAllDelivered)
{
    CRawPeer peer;
    ASSERT_TRUE(peer.Connect(m_port));
    constexpr WORD kPackets = 9;
    Bytes all;
    for (WORD txn = 1; txn <= kPackets; ++txn)
    {
        const Bytes packet = WirePacket(CQLPacket::kMessageTypeRequest, txn, BRX_S_OK,
                                        ToBytes("p" + std::to_string(txn)), txn % 2 == 0 ? 3 : 1);
        all.insert(all.end(), packet.begin(), packet.end());
    }
    ASSERT_TRUE(peer.Write(all));
    for (WORD txn = 1; txn <= kPackets; ++txn)
    {
        CQLPacket response;
        Bytes payload;
        ASSERT_TRUE(peer.ReadPacket(&response, &payload)) << txn;
        EXPECT_EQ(txn, response.GetTransactionID());
        EXPECT_EQ(ToBytes("server:p" + std::to_string(txn)), payload);
    }
}

// What arrives together with the peer's close is still read and delivered.
TEST_F(RawPackets, ARequestFollowedAtOnceByTheCloseIsDelivered)
{
    for (int round = 1; round <= 5; ++round)
    {
        SCOPED_TRACE(round);
        CRawPeer peer(0x02000000BB00ull + static_cast<QWORD>(round));
        ASSERT_TRUE(peer.Connect(m_port));
        const Bytes text = ToBytes("last words " + std::to_string(round));
        ASSERT_TRUE(peer.Write(WirePacket(CQLPacket::kMessageTypeRequest, 10, BRX_S_OK, text)));
        peer.Close();
        ASSERT_TRUE(m_serverSink->WaitForRequests(static_cast<size_t>(round)));
        EXPECT_EQ(text, m_serverSink->Requests().back());
    }
    // Each closed connection is removed; the listener stays.
    EXPECT_TRUE(WaitUntil([&] { return WatchedSockets() == 1; }));
}

// A packet that fails a check ends the connection; the server hears of it and removes it.
TEST_F(RawPackets, APacketThatFailsACheckEndsTheConnection)
{
    Bytes badDigest = WirePacket(CQLPacket::kMessageTypeRequest, 11, BRX_S_OK, ToBytes("AB"));
    badDigest[25] ^= 0x01;
    Bytes badType = WirePacket(CQLPacket::kMessageTypeRequest, 12, BRX_S_OK, ToBytes("AB"));
    badType[11] = 2;
    struct Case
    {
        const char* what;
        Bytes bytes;
        const char* trace;
    };
    const Case cases[] = {
        {"a changed header digest", badDigest, "Validation of the header hash data failed"},
        {"a payload of 4 GiB announced",
         {0x00, 0x01, 0x00, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF},
         "Validation of the fixed header data failed"},
        {"message type 2", badType, "Validation of the variable header data failed"},
    };
    size_t errors = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CRawPeer peer;
        ASSERT_TRUE(peer.Connect(m_port));
        ASSERT_TRUE(peer.Write(c.bytes));
        EXPECT_TRUE(peer.SeesEnd());
        ASSERT_TRUE(m_serverSink->WaitForErrors(++errors));
        const CScriptedSink::CError error = m_serverSink->Errors().back();
        EXPECT_EQ(E_FAIL, error.result);
        EXPECT_EQ(10053u, error.socketError);
        EXPECT_TRUE(m_trace->Contains(c.trace, qltest::kError));
        EXPECT_TRUE(WaitUntil([&] { return WatchedSockets() == 1; })) << "only the listener is left";
    }
    EXPECT_TRUE(m_serverSink->Requests().empty());
}
} // namespace
