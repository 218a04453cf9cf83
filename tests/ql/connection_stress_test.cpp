// Many host threads sending synchronously over a few connections at once, with one
// connection closed in the middle; also run under ThreadSanitizer.
#include "tests/ql/exchange_test_support.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace exchangetest;

constexpr int kConnections = 3;
constexpr int kThreads = 6;
constexpr int kSendsPerThread = 30;
// The connection closed half-way.
constexpr int kClosed = 1;

class ConnectionStress : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        qltest::CLiveObjectFixture::SetUp();
        m_manager = std::make_unique<CLoopbackManager>(2);
        ASSERT_TRUE(m_manager->Ok());
        for (int i = 0; i < kConnections; ++i)
        {
            m_sinks.push_back(CScriptedSink::Create(Echo("s" + std::to_string(i) + ":")));
            const WORD port = FreeLoopbackPort();
            m_servers.push_back(MakeNode(0x020000000E00ull + static_cast<QWORD>(i), port));
            ASSERT_EQ(S_OK, (*m_manager)->StartServer(m_servers.back().get(), m_sinks.back().Get()));
            m_clients.push_back(MakeNode(0x020000000F00ull + static_cast<QWORD>(i), port));
            ASSERT_EQ(S_OK, (*m_manager)->StartClient(m_clients.back().get(), m_sinks.back().Get()));
        }
    }
    void TearDown() override
    {
        m_manager.reset();
        m_servers.clear();
        m_clients.clear();
        m_sinks.clear();
        qltest::CLiveObjectFixture::TearDown();
    }

    std::unique_ptr<CLoopbackManager> m_manager;
    std::vector<SmartPtr<CScriptedSink>> m_sinks;
    std::vector<std::unique_ptr<CQLObjectBase>> m_servers;
    std::vector<std::unique_ptr<CQLObjectBase>> m_clients;
};

TEST_F(ConnectionStress, ManyHostThreadsSendSynchronouslyWhileOneConnectionCloses)
{
    std::atomic<int> started{0};
    std::atomic<int> wrongAnswers{0};
    std::atomic<int> failuresOnOpenConnections{0};
    std::atomic<int> answeredAfterClose{0};
    std::atomic<bool> closed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                ++started;
                for (int n = 0; n < kSendsPerThread; ++n)
                {
                    const int connection = (t + n) % kConnections;
                    const std::string text = "t" + std::to_string(t) + "n" + std::to_string(n);
                    SmartPtr<zbLib::IMemory> in = Memory(text);
                    SmartPtr<zbLib::IMemory> out;
                    const bool closedBefore = closed.load();
                    const HRESULT hr = (*m_manager)
                                           ->SendClientData(m_clients[static_cast<size_t>(connection)].get(),
                                                            in.Get(), out.GetAddressOf());
                    if (connection == kClosed)
                    {
                        if (SUCCEEDED(hr) && closedBefore)
                            ++answeredAfterClose;
                        continue;
                    }
                    if (FAILED(hr))
                        ++failuresOnOpenConnections;
                    else if (tlstest::ToBytes(out.Get()) !=
                             ToBytes("s" + std::to_string(connection) + ":" + text))
                        ++wrongAnswers;
                }
            });
    }
    while (started.load() < kThreads)
        std::this_thread::yield();
    // Half-way through, one client goes.
    while (m_sinks[kClosed]->Requests().size() < kThreads * kSendsPerThread / kConnections / 2)
        std::this_thread::yield();
    EXPECT_EQ(S_OK, (*m_manager)->StopClient(m_clients[kClosed].get()));
    closed = true;
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(0, failuresOnOpenConnections.load());
    EXPECT_EQ(0, wrongAnswers.load());
    EXPECT_EQ(0, answeredAfterClose.load()) << "nothing goes over a closed connection";
    for (int i = 0; i < kConnections; ++i)
    {
        if (i == kClosed)
            continue;
        EXPECT_EQ(static_cast<size_t>(kThreads * kSendsPerThread / kConnections),
                  m_sinks[i]->Requests().size());
    }
    EXPECT_EQ(E_FAIL, (*m_manager)->SendClientData(m_clients[kClosed].get(), Memory("late").Get(), nullptr));
}
} // namespace
