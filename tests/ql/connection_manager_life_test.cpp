// The connection manager's clean-up against what is running at that moment: a client waiting
// for its connection, clients starting and peers connecting while it runs, and a failed
// Initialize after an earlier life, which must leave nothing running behind.
#include "cred/globals.h"
#include "ql/connection_context.h"
#include "tests/ql/loopback_fixture.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using namespace exchangetest;
using Clock = std::chrono::steady_clock;
using rsabsafe_lib::sslc_lib::CGlobals;

// Each test adds small offsets to these two bases to get distinct nodes. The bases lie 0x100
// apart, so a server and a client never share a MAC while the offsets stay below 0x100.
constexpr QWORD kServerMac = 0x020000001C01ull;
constexpr QWORD kClientMac = 0x020000001D01ull;
constexpr HRESULT kShutdown = MakeHresult(0x8007045B);

// The threads of this process.
size_t ThreadCount()
{
    // Linux keeps one numbered directory per thread under /proc/self/task, so the entries that
    // don't start with a dot are the threads. The result is 0 when the directory cannot be opened.
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task"))
    {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count;
}

// A loopback listener that takes connections into its backlog and never says a word.
class CSilentListener
{
public:
    CSilentListener()
    {
        // The address keeps port 0, so the kernel picks a free one at bind and getsockname reads
        // it back. The port stays 0 when any step fails, which the test checks. Nothing calls
        // accept: the kernel completes TCP connections from the backlog by itself, so a client
        // gets connected and then waits for a TLS answer.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_fd, 16) == 0 && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~CSilentListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    WORD Port() const { return m_port; }

private:
    int m_fd = -1;
    WORD m_port = 0;
};

// Plain TCP connections to a loopback port, opened and dropped until stopped.
class CConnector
{
public:
    explicit CConnector(WORD port)
        : m_thread(
              [this, port]
              {
                  while (!m_stop.load())
                  {
                      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                      sockaddr_in address{};
                      address.sin_family = AF_INET;
                      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                      address.sin_port = htons(port);
                      // A connection counts as soon as the kernel has completed it, whether or not
                      // the server has accepted it yet. It is closed without a byte sent, so the
                      // server also meets peers that vanish before their handshake.
                      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                          m_connected.fetch_add(1);
                      ::close(fd);
                      // Enough to keep accepts arriving, not so many that nothing else runs.
                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  }
              })
    {
    }
    ~CConnector()
    {
        // The flag must be set before the join, because the loop ends only when it reads the flag.
        m_stop = true;
        m_thread.join();
    }
    int Connected() const { return m_connected.load(); }

private:
    // The two atomics stand before the thread because members are initialized in declaration
    // order: the thread starts running inside the constructor's initializer list and reads both at
    // once.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connected{0};
    std::thread m_thread;
};

// The helper below is called after a restart to show that the manager really carries traffic
// again, and not merely that Initialize returned S_OK.
class ConnectionManagerLife : public CLoopbackFixture
{
protected:
    // A connection over loopback works, both ways of asking.
    void ExpectAWorkingConnection(QWORD mac)
    {
        // The offset goes into both MACs: 0x10 gives a server ending in 1C11 and a client ending
        // in 1D11. A failed ASSERT leaves only this helper, not the test that called it.
        const WORD port = FreeLoopbackPort();
        std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac + mac, port);
        std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac + mac, port);
        ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
        ASSERT_EQ(S_OK, Manager().StartClient(client.get(), m_clientSink.Get()));
        Bytes output;
        EXPECT_EQ(S_OK, Sends(client.get(), "alive", &output));
        EXPECT_EQ(ToBytes("server:alive"), output);
        EXPECT_EQ(S_OK, Manager().StopClient(client.get()));
        EXPECT_EQ(S_OK, Manager().StopServer(server.get()));
    }
};

TEST_F(ConnectionManagerLife, CleanupEndsAClientsConnectWaitAtOnce)
{
    CSilentListener silent;
    ASSERT_NE(0, silent.Port());
    std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac, silent.Port());
    std::atomic<bool> started{false};
    auto connect = std::async(std::launch::async,
                              [&]
                              {
                                  started = true;
                                  return Manager().StartClient(client.get(), m_clientSink.Get());
                              });
    // Cleanup must find the client past its TCP connect and waiting for TLS. The flag alone shows
    // only that the thread runs; the trace line shows how far StartClient has come.
    ASSERT_TRUE(WaitUntil(
        [&] { return started.load() && m_trace->Contains("Sync Connect call - TCP Event fired"); }));
    const auto begin = Clock::now();
    Manager().Cleanup();
    ASSERT_EQ(std::future_status::ready, connect.wait_for(std::chrono::seconds(2)))
        << "the TLS time-out is not waited for";
    EXPECT_EQ(kShutdown, connect.get());
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2));
    EXPECT_FALSE(Manager().IsClientConnectionPresent(client.get()));
}

// Clients starting and stopping, and plain connections arriving, while the manager is cleaned
// up: every call returns, nothing stays registered, and the manager starts again.
TEST_F(ConnectionManagerLife, CleanupWhileClientsStartAndPeersConnectLeavesNothingBehind)
{
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    ASSERT_EQ(S_OK, Manager().StartServer(server.get(), m_serverSink.Get()));
    constexpr int kClients = 4;
    std::vector<std::unique_ptr<CQLObjectBase>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(MakeNode(kClientMac + static_cast<QWORD>(i), port));
    // The futures are declared after everything their tasks use. Locals are destroyed in reverse
    // order and a future from std::async waits for its task, so no task outlives the flags, the
    // clients or the server.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::future<void>> starters;
    for (int i = 0; i < kClients; ++i)
        starters.push_back(std::async(std::launch::async,
                                      [&, i]
                                      {
                                          while (!stop.load())
                                          {
                                              // The results are ignored on purpose: once Cleanup
                                              // has begun, a start or stop may well fail. What
                                              // matters here is that both calls return.
                                              Manager().StartClient(clients[i].get(), m_clientSink.Get());
                                              Manager().StopClient(clients[i].get());
                                              rounds.fetch_add(1);
                                          }
                                      }));
    {
        CConnector connector(port);
        // The rounds are counted over all clients together, so 2 * 4 = 8 of them, and more than
        // ten plain connections, must have happened before Cleanup begins. That way it meets real
        // traffic and not threads that are still starting.
        ASSERT_TRUE(WaitUntil([&] { return rounds.load() >= 2 * kClients && connector.Connected() > 10; }));
        std::future<void> cleanup = std::async(std::launch::async, [&] { Manager().Cleanup(); });
        ASSERT_EQ(std::future_status::ready, cleanup.wait_for(std::chrono::seconds(10))) << "Cleanup hangs";
        // The starters are stopped only after Cleanup has returned, so some starts also run
        // against a manager that is already shut down. Those must return as well, within two
        // seconds.
        stop = true;
        for (auto& starter : starters)
            ASSERT_EQ(std::future_status::ready, starter.wait_for(std::chrono::seconds(2)))
                << "a start hangs after the clean-up";
    }
    for (const auto& client : clients)
        EXPECT_FALSE(Manager().IsClientConnectionPresent(client.get()));
    EXPECT_FALSE(Manager().IsServerConnectionPresent(server.get()));
    EXPECT_EQ(0u, Manager().GetNetworkEventThread().GetHandleCount());

    ASSERT_EQ(S_OK, Manager().Initialize());
    // The offset keeps these nodes apart from the four clients above, whose MACs end in 1D01 to
    // 1D04.
    ExpectAWorkingConnection(0x10);
}

TEST_F(ConnectionManagerLife, AFailedInitializeAfterACleanupLeavesNothingRunning)
{
    ExpectAWorkingConnection(0);
    Manager().Cleanup();
    // The thread count taken next is the baseline for the failed start, so the earlier life has to
    // be over first; the lock count reaching 0 is the sign for that.
    ASSERT_TRUE(WaitUntil([&] { return CGlobals::LockCount() == 0; }));
    const size_t threads = ThreadCount();

    // The pools cannot be made: every step before them ran, the event thread included.
    Manager().SetThreadPoolSize(-1);
    EXPECT_EQ(E_INVALIDARG, Manager().Initialize());
    EXPECT_TRUE(m_trace->Contains("Failed to create thread pool", qltest::kError));
    EXPECT_FALSE(Manager().IsInitialized());
    EXPECT_TRUE(Manager().IsShuttingDown());
    EXPECT_EQ(threads, ThreadCount()) << "the network-event thread was stopped again";
    EXPECT_EQ(0u, Manager().GetNetworkEventThread().GetHandleCount());
    EXPECT_EQ(0, CGlobals::LockCount());
    EXPECT_EQ(nullptr, CGlobals::LibraryContext());
    EXPECT_EQ(0, Manager().GetNextTransactionId());
    // A start on a manager that failed to initialize must be refused and must not leave the server
    // registered.
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, FreeLoopbackPort());
    EXPECT_TRUE(FAILED(Manager().StartServer(server.get(), m_serverSink.Get())));
    EXPECT_FALSE(Manager().IsServerConnectionPresent(server.get()));

    // Initialize accepts a size of 0, unlike -1. The same manager object must now start and serve,
    // which shows that the failed attempt left nothing that blocks a later one.
    Manager().SetThreadPoolSize(0);
    ASSERT_EQ(S_OK, Manager().Initialize());
    ExpectAWorkingConnection(1);
}
} // namespace
