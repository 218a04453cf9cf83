// A trusted peer that sends faster than the server's sink takes its requests: the connection
// stops reading while its sink has too much waiting and reads on once the sink caught up, so
// the server holds a bounded amount of memory however much the peer sends, and everything
// still arrives.
#include "config/default_parameter.h"
#include "ql/connection_context.h"
#include "tests/ql/loopback_fixture.h"
#include "tests/support/resident_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace exchangetest;
using rv::ql::CConnectionContext;

constexpr QWORD kServerMac = 0x020000002C01ull;
constexpr QWORD kClientMac = 0x020000002D01ull;
constexpr size_t kMiB = 1024 * 1024;

// Takes its time over each request and keeps nothing of it but the count.
class CSlowSink : public rv::CObjectImpl<rv::CObjectBase, IConnectionCallback>
{
public:
    explicit CSlowSink(std::chrono::milliseconds pace) : m_pace(pace) {}
    HRESULT OnAuthenticationComplete(INetworkAddress*, zbLib::KVC*) override { return S_OK; }
    HRESULT OnError(zbLib::KVC*) override { return S_OK; }
    HRESULT OnData(INetworkAddress*, zbLib::IMemory* pInput, zbLib::IMemory**) override
    {
        std::this_thread::sleep_for(m_pace);
        m_bytes.fetch_add(pInput != nullptr ? pInput->GetSize() : 0);
        m_requests.fetch_add(1);
        return S_OK;
    }
    uint64_t Requests() const { return m_requests.load(); }
    uint64_t Bytes() const { return m_bytes.load(); }

private:
    const std::chrono::milliseconds m_pace;
    std::atomic<uint64_t> m_requests{0};
    std::atomic<uint64_t> m_bytes{0};
};

class SinkBackPressure : public CLoopbackFixture
{
};

TEST_F(SinkBackPressure, ASlowSinkMakesTheConnectionWaitInsteadOfQueueingWithoutEnd)
{
    if (qltest::kMemoryIsShadowed)
        GTEST_SKIP() << "the sanitizer keeps freed memory: resident sizes say nothing here";
    constexpr size_t kRequests = 256;
    SmartPtr<CSlowSink> sink(new CSlowSink(std::chrono::milliseconds(10)));
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), sink.Get()));
    ASSERT_EQ(S_OK, Manager().StartClient(client.get(), m_clientSink.Get()));
    // One payload object for every request: the sender holds it once.
    SmartPtr<zbLib::IMemory> payload = Memory(Bytes(kMiB, 0x3C));

    const uint64_t before = qltest::ResidentBytes();
    qltest::CResidentPeak peak;
    for (size_t i = 0; i < kRequests; ++i)
        ASSERT_EQ(S_OK, Manager().SendClientData(client.get(), payload.Get(), nullptr)) << i;
    ASSERT_TRUE(WaitUntil([&] { return sink->Requests() == kRequests; }, 60000))
        << sink->Requests() << " of " << kRequests << " arrived";
    EXPECT_EQ(kRequests * kMiB, sink->Bytes());
    const uint64_t grew = peak.Peak() - before;
    std::printf("resident before %.1f MiB, at most %.1f MiB more while %zu MiB went to a slow sink\n",
                static_cast<double>(before) / kMiB, static_cast<double>(grew) / kMiB, kRequests);
    // What may wait for the sink (16 MiB), the request being read, and what the sockets and
    // the allocator hold; far below the 256 MiB that were sent.
    EXPECT_LT(grew, 64 * kMiB);
    EXPECT_TRUE(m_trace->Contains("reading paused"));
    EXPECT_TRUE(m_trace->Contains("The sinks caught up: reading resumed"));
    sink.SmartPtrRelease();
}

// Reading waits for the sinks, but never for a response: a sink that asks the peer something
// synchronously while its connection has more requests waiting than it may have still gets
// the answer.
TEST_F(SinkBackPressure, ASinkThatAsksThePeerWhileItsQueueIsFullIsAnswered)
{
    ASSERT_TRUE(tlstest::SetParameter(rv::ql::eParam_SyncCallTimeout, 10000));
    constexpr size_t kRequests = CConnectionContext::kMostQueuedRequests + 16;
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac, port);
    std::atomic<int> asked{0};
    std::atomic<HRESULT> answered{E_UNEXPECTED};
    Bytes answer;
    m_serverSink->SetAnswer(
        [&](INetworkAddress* address, const Bytes&, Bytes*, bool*)
        {
            if (asked.fetch_add(1) != 0)
                return S_OK;
            // Meanwhile the peer's requests fill this connection's queue.
            if (!WaitUntil([&] { return m_trace->Contains("reading paused"); }, 10000))
                return E_FAIL;
            SmartPtr<zbLib::IMemory> out;
            answered = Manager().SendServerData(server.get(), address, Memory("what now?").Get(),
                                                out.GetAddressOf());
            answer = tlstest::ToBytes(out.Get());
            return S_OK;
        });
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    ASSERT_EQ(S_OK, Manager().StartClient(client.get(), m_clientSink.Get()));
    for (size_t i = 0; i < kRequests; ++i)
        ASSERT_EQ(S_OK, Sends(client.get(), "request " + std::to_string(i), nullptr));
    ASSERT_TRUE(WaitUntil([&] { return m_serverSink->Requests().size() == kRequests; }, 30000))
        << m_serverSink->Requests().size();
    EXPECT_EQ(S_OK, answered.load());
    EXPECT_EQ(ToBytes("client:what now?"), answer);
}

class LargeTransfers : public CLoopbackFixture
{
};

// Large requests and answers at once over several connections: once they are done, what they
// took goes back; the process keeps no more than a little of it.
TEST_F(LargeTransfers, GiveTheirMemoryBackWhenTheyAreDone)
{
    if (qltest::kMemoryIsShadowed)
        GTEST_SKIP() << "the sanitizer keeps freed memory: resident sizes say nothing here";
    // Information lines of every read, kept in memory, would be most of what is left.
    qltest::CScopedTraceCapture quiet(zbLib::TraceLevel::Warning);
    constexpr int kEchoes = 4;
    constexpr size_t kSize = 16 * kMiB;
    SmartPtr<CEchoSink> echo = CEchoSink::Create();
    std::vector<std::unique_ptr<CQLObjectBase>> servers;
    std::vector<std::unique_ptr<CQLObjectBase>> clients;
    // One listener each: a machine's newer connection to a listener ends its older one.
    for (int i = 0; i < kEchoes; ++i)
    {
        const WORD port = FreeLoopbackPort();
        servers.push_back(MakeNode(kServerMac + 1 + static_cast<QWORD>(i), port));
        ASSERT_EQ(S_OK, Manager().StartServer(servers.back().get(), echo.Get()));
        clients.push_back(MakeNode(kClientMac + 1 + static_cast<QWORD>(i), port));
        ASSERT_EQ(S_OK, Manager().StartClient(clients.back().get(), m_clientSink.Get()));
    }
    SmartPtr<zbLib::IMemory> input = Memory(Bytes(kSize, 0x5E));
    const uint64_t before = qltest::ResidentBytes();
    for (int round = 0; round < 2; ++round)
    {
        std::vector<std::thread> threads;
        std::atomic<int> answered{0};
        for (int i = 0; i < kEchoes; ++i)
            threads.emplace_back(
                [&, i]
                {
                    SmartPtr<zbLib::IMemory> output;
                    if (SUCCEEDED(Manager().SendClientData(clients[static_cast<size_t>(i)].get(), input.Get(),
                                                           output.GetAddressOf())) &&
                        output && output->GetSize() == kSize)
                        answered.fetch_add(1);
                });
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_EQ(kEchoes, answered.load());
    }
    const uint64_t after = qltest::ResidentBytes();
    const double left = (static_cast<double>(after) - static_cast<double>(before)) / kMiB;
    std::printf("%d x 2 echoes of %zu MiB left %.1f MiB resident\n", kEchoes, kSize / kMiB, left);
    // Each echo had up to three copies of its request at once; 8 MiB is what a few buffers
    // of the pools and sockets may keep.
    EXPECT_LT(left, 8.0);
    echo.SmartPtrRelease();
}
} // namespace
