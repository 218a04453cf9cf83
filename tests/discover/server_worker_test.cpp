// The server's worker and its outgoing traffic over loopback, with the real processing task:
// the Advertise cadence (which steady traffic does not hold off), a full task queue, tasks left at a stop,
// and a stop from the worker's own thread.
#include "tests/discover/pairing_test_support.h"
#include "tests/discover/server_test_util.h"

#include <atomic>
#include <future>
#include <thread>

namespace
{
using namespace rv::discover;
using namespace qltest;
using rv::SmartPtr;

class ServerWorkerTest : public CServerFixture
{
protected:
    // Where the Advertise goes: the bound address's network broadcast, at the send port.
    void ListenForAdvertise()
    {
        m_broadcast = std::make_unique<CUdpEndpoint>("127.0.0.255");
        ASSERT_TRUE(m_settings->SetBool(eDMSettings_BroadcastAdvertise, true));
        ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_SendPort, m_broadcast->Port()));
    }

    // Junk from the peer every two milliseconds while it lives.
    class CTraffic
    {
    public:
        CTraffic(CUdpEndpoint& from, WORD port)
            : m_thread(
                  [this, &from, port]
                  {
                      while (!m_stop)
                      {
                          from.SendTo(Bytes(8, 0), V4("127.0.0.1", port));
                          std::this_thread::sleep_for(std::chrono::milliseconds(2));
                      }
                  })
        {
        }
        ~CTraffic()
        {
            m_stop = true;
            m_thread.join();
        }

    private:
        std::atomic<bool> m_stop{false};
        std::thread m_thread;
    };

    std::unique_ptr<CUdpEndpoint> m_broadcast;
};

TEST_F(ServerWorkerTest, AdvertiseGoesOutAtTheFirstIdlePassAfterItsInterval)
{
    struct Case
    {
        DWORD frequency;
        uint64_t intervalMs;
    };
    // 0 is the store's "unset": the default interval.
    const Case cases[] = {{5, 5000}, {0, 5000}, {2, 2000}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.frequency);
        m_settings = DiscoverySettings(m_listenPort, m_peer.Port());
        ListenForAdvertise();
        ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_AdvertiseFrequency, c.frequency));
        m_trace->Clear();
        StartServer();

        m_clock.AdvanceMs(c.intervalMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_FALSE(m_broadcast->Receive(50)) << "not before more than the interval has passed";

        m_clock.AdvanceMs(1);
        sockaddr_in from{};
        const std::optional<Bytes> advertise = m_broadcast->Receive(3000, &from);
        ASSERT_TRUE(advertise);
        EXPECT_EQ(Advertise(), *advertise);
        char source[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        EXPECT_STREQ("127.0.0.1", source) << "sent from the bind address";
        EXPECT_FALSE(m_broadcast->Receive(60)) << "one per interval";

        m_clock.AdvanceMs(c.intervalMs + 1);
        EXPECT_TRUE(m_broadcast->Receive(3000)) << "and the next one an interval later";
        ASSERT_EQ(S_OK, m_server->Stop());
    }
}

TEST_F(ServerWorkerTest, SteadyTrafficHoldsOffNeitherTheAdvertiseNorTheTimeOut)
{
    ListenForAdvertise();
    ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_Timeout, 9));
    // Idle passes would come only after 200 ms of silence; the traffic leaves none.
    ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_SocketReadableTimeout, 200));
    StartServer();
    CTraffic traffic(m_peer, m_listenPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_clock.AdvanceMs(4000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(m_broadcast->Receive(100)) << "not before the interval";
    m_clock.AdvanceMs(2000);
    EXPECT_TRUE(m_broadcast->Receive(3000)) << "on time although the socket never went quiet";
    EXPECT_TRUE(m_server->IsStarted());
    m_clock.AdvanceMs(4000);
    const std::vector<ErrorReport> errors = m_callback->WaitErrors(1);
    ASSERT_EQ(1u, errors.size()) << "the deadline ends discovery under the same traffic";
    EXPECT_EQ(kTimedOut, errors[0].detail);
}

TEST_F(ServerWorkerTest, AFullQueueDropsNewTasksUnrunAndTheReaderGoesOn)
{
    ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_MaxQueueLength, 2));
    StartServer();
    // The first task holds the worker in the host's packet callback.
    m_callback->HoldReceived(true);
    Send(Bytes(8, 1));
    ASSERT_EQ(1u, m_callback->WaitReceived(1));
    for (BYTE i = 2; i <= 6; ++i)
        Send(Bytes(8, i));
    EXPECT_EQ(3u, m_trace->Count("[Server] : Failed to add ProcessPacket task. Queue Size: [2]", kError));
    m_callback->HoldReceived(false);
    EXPECT_EQ(3u, m_callback->WaitReceived(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(3u, m_callback->WaitReceived(4, 0)) << "the refused tasks never run";
    EXPECT_TRUE(m_server->IsStarted());
    // Teardown finds every object the refused tasks held released.
}

TEST_F(ServerWorkerTest, TasksStillQueuedAtAStopAreFreedWithoutRunning)
{
    StartServer();
    m_callback->HoldReceived(true);
    Send(Bytes(8, 1));
    ASSERT_EQ(1u, m_callback->WaitReceived(1));
    for (BYTE i = 2; i <= 4; ++i)
        Send(Bytes(8, i));
    std::future<HRESULT> stopped = std::async(std::launch::async, [this] { return m_server->Stop(); });
    ASSERT_TRUE(WaitFor([this] { return m_trace->Contains("[Server] : Stopping Worker thread..."); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_callback->HoldReceived(false);
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(S_OK, stopped.get());
    EXPECT_EQ(1u, m_callback->WaitReceived(2, 100)) << "only the task that was running ran";
    EXPECT_TRUE(m_trace->Contains("[Server] : Dropped [3] queued tasks", kInfo));
}

TEST_F(ServerWorkerTest, StopFromTheWorkersCallbackIsAnErrorAndStillEndsDiscovery)
{
    std::promise<HRESULT> fromWorker;
    CTestServer* server = m_server.Get();
    m_callback->OnNextReceived([&] { fromWorker.set_value(server->Stop()); });
    StartServer();
    Send(Bytes(8, 0));
    std::future<HRESULT> result = fromWorker.get_future();
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(HRESULT_STOP_FROM_CALLBACK, result.get());
    const std::vector<ErrorReport> errors = m_callback->WaitErrors(1);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(kStopped, errors[0].detail);
    EXPECT_EQ(S_OK, m_server->Stop());
    EXPECT_FALSE(m_server->IsStarted());
}
} // namespace
