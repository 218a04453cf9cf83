// The network-event thread on its own: the cap on watched sockets that the descriptor limit
// sets, removal and addition again, a removed socket whose number another socket took, and
// the thread's end.
#include "ql/connection_manager.h"
#include "ql/network_event_thread.h"
#include "tests/ql/tls_test_support.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{
using namespace tlstest;
using rv::ql::CConnectionManager;
using rv::ql::CNetworkEventThread;

// A plain client that connects to 127.0.0.1:port and stays until it goes.
class CPlainClient
{
public:
    explicit CPlainClient(WORD port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CPlainClient() { ::close(m_fd); }
    bool Connected() const { return m_connected; }

private:
    int m_fd;
    bool m_connected = false;
};

class NetworkEventThread : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        qltest::CLiveObjectFixture::SetUp();
        ASSERT_TRUE(LoadMachineCredential(&m_credential));
        m_queues = std::make_unique<CConnectionQueues>();
        m_sink = CRecordingSink::Create();
        // The manager is only what the thread reports to; it is not initialised, so an
        // accepted connection is traced and closed.
        m_manager.Attach(CConnectionManager::Instance());
        ASSERT_TRUE(m_manager);
        m_thread = std::make_unique<CNetworkEventThread>();
        ASSERT_EQ(S_OK, m_thread->Initialize(m_manager.Get()));
    }
    void TearDown() override
    {
        m_thread.reset();
        for (SmartPtr<CConnectionContext>& listener : m_listeners)
            if (listener)
                listener->Cleanup(true);
        m_listeners.clear();
        m_manager.SmartPtrRelease();
        m_sink.SmartPtrRelease();
        m_queues.reset();
        qltest::CLiveObjectFixture::TearDown();
    }

    SmartPtr<CConnectionContext> Listener(WORD* port)
    {
        SmartPtr<CConnectionContext> listener = NewListener(m_credential, *m_queues, m_sink.Get(), port);
        m_listeners.push_back(listener);
        return listener;
    }
    bool SeesAccepts(size_t n, DWORD ms = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_trace->Count("Accepted connection from IP:127.0.0.1 on IP:127.0.0.1") < n)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    CMachineCredential m_credential;
    std::unique_ptr<CConnectionQueues> m_queues;
    SmartPtr<CRecordingSink> m_sink;
    SmartPtr<CConnectionManager> m_manager;
    std::unique_ptr<CNetworkEventThread> m_thread;
    std::vector<SmartPtr<CConnectionContext>> m_listeners;
};

// The descriptors a process may open, lowered for as long as the object lives.
class CDescriptorLimit
{
public:
    explicit CDescriptorLimit(rlim_t soft)
    {
        m_saved = ::getrlimit(RLIMIT_NOFILE, &m_old) == 0;
        rlimit lowered = m_old;
        lowered.rlim_cur = soft;
        m_set = m_saved && soft <= m_old.rlim_max && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~CDescriptorLimit()
    {
        if (m_set)
            ::setrlimit(RLIMIT_NOFILE, &m_old);
    }
    CDescriptorLimit(const CDescriptorLimit&) = delete;
    CDescriptorLimit& operator=(const CDescriptorLimit&) = delete;
    bool Set() const { return m_set; }

private:
    rlimit m_old{};
    bool m_saved = false;
    bool m_set = false;
};

TEST_F(NetworkEventThread, AsManySocketsAreWatchedAsTheDescriptorLimitAllowsAndNoMore)
{
    rlimit limit{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_cur >= 1024)
    {
        EXPECT_GT(m_thread->GetMaxHandles(), 64u) << "far more than one wait of the home platform takes";
    }

    // 256 descriptors: an eighth, at least 64, stays for the process; each socket takes four.
    std::unique_ptr<CNetworkEventThread> thread;
    {
        CDescriptorLimit lowered(256);
        ASSERT_TRUE(lowered.Set());
        thread = std::make_unique<CNetworkEventThread>();
        ASSERT_EQ(S_OK, thread->Initialize(m_manager.Get()));
    }
    const size_t maxSockets = (256 - 64) / 4;
    ASSERT_EQ(CNetworkEventThread::kOwnHandles + maxSockets, thread->GetMaxHandles())
        << "fixed when the thread started";

    std::vector<WORD> ports(maxSockets + 1);
    std::vector<SmartPtr<CConnectionContext>> listeners;
    for (size_t i = 0; i <= maxSockets; ++i)
    {
        listeners.push_back(Listener(&ports[i]));
        ASSERT_TRUE(listeners.back());
    }
    EXPECT_EQ(2u, thread->GetHandleCount()) << "the thread's own two events";
    for (size_t i = 0; i < maxSockets; ++i)
        ASSERT_TRUE(thread->MonitorSocket(listeners[i].Get(), false, true)) << i;
    EXPECT_EQ(thread->GetMaxHandles(), thread->GetHandleCount());

    EXPECT_FALSE(thread->MonitorSocket(listeners[maxSockets].Get(), false, true));
    EXPECT_TRUE(m_trace->Contains("No of max. supported sockets exceeded", qltest::kError));
    EXPECT_FALSE(thread->IsWatched(listeners[maxSockets].Get()));

    // One removed frees its place, and only the new one is watched.
    ASSERT_TRUE(thread->MonitorSocket(listeners[0].Get(), false, false));
    EXPECT_EQ(thread->GetMaxHandles() - 1, thread->GetHandleCount());
    EXPECT_FALSE(thread->IsWatched(listeners[0].Get()));
    ASSERT_TRUE(thread->MonitorSocket(listeners[maxSockets].Get(), false, true));
    EXPECT_EQ(thread->GetMaxHandles(), thread->GetHandleCount());
    EXPECT_FALSE(thread->MonitorSocket(listeners[0].Get(), false, true)) << "full again";

    CPlainClient toRemoved(ports[0]);
    ASSERT_TRUE(toRemoved.Connected()) << "the kernel still accepts on the listener's behalf";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u, m_trace->Count("Socket accept event fired")) << "a removed socket is not watched";
    CPlainClient toAdded(ports[maxSockets]);
    ASSERT_TRUE(toAdded.Connected());
    EXPECT_TRUE(SeesAccepts(1)) << "the one added again is";
    EXPECT_FALSE(thread->MonitorSocket(listeners[0].Get(), false, false)) << "not watched, nothing to remove";
    thread.reset();
}

// A context that closed its socket is removed without touching the socket that took its
// number since: the thread watches descriptors of its own.
TEST_F(NetworkEventThread, RemovingAClosedSocketLeavesTheOneWithItsNumberWatched)
{
    WORD port = 0;
    SmartPtr<CConnectionContext> first = Listener(&port);
    WORD secondPort = 0;
    SmartPtr<CConnectionContext> second = Listener(&secondPort);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(m_thread->MonitorSocket(first.Get(), false, true));
    const SOCKET number = first->GetSocketHandle();
    first->Cleanup(false);
    // A new listening socket for the second context takes the lowest free number.
    ASSERT_EQ(S_OK, second->Create(AF_INET, "127.0.0.1", secondPort, 0x020000000003ull, true, nullptr));
    ASSERT_EQ(number, second->GetSocketHandle());
    ASSERT_TRUE(m_thread->MonitorSocket(second.Get(), false, true));

    // The thread may have dropped the cleaned-up context on its own already.
    m_thread->MonitorSocket(first.Get(), false, false);
    EXPECT_FALSE(m_thread->IsWatched(first.Get()));
    EXPECT_TRUE(m_thread->IsWatched(second.Get()));
    CPlainClient client(secondPort);
    ASSERT_TRUE(client.Connected());
    EXPECT_TRUE(SeesAccepts(1));
}

// Holds the thread that writes a line with the fragment until it is released: a point at which
// the event thread has taken its copy of a socket's entry and left the list's lock. Every line
// goes on to the capture.
class CGateSink : public zbLib::ITraceSink
{
public:
    CGateSink(std::string fragment, zbLib::CTraceCapture& capture)
        : m_fragment(std::move(fragment)), m_capture(capture)
    {
    }
    void WriteLine(zbLib::TraceLevel level, std::string_view source, std::string_view line) override
    {
        m_capture.WriteLine(level, source, line);
        if (line.find(m_fragment) == std::string_view::npos)
            return;
        std::unique_lock guard(m_lock);
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return m_released; });
    }
    bool WaitReached()
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(10), [&] { return m_reached; });
    }
    void Release()
    {
        std::lock_guard guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    const std::string m_fragment;
    zbLib::CTraceCapture& m_capture;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_released = false;
};

// The descriptor other than own that refers to the same socket: the thread's own of it.
int OtherDescriptorOf(int own)
{
    struct stat target
    {
    };
    if (::fstat(own, &target) != 0)
        return -1;
    for (int fd = 0; fd < 4096; ++fd)
    {
        struct stat candidate
        {
        };
        if (fd != own && ::fstat(fd, &candidate) == 0 && candidate.st_ino == target.st_ino &&
            candidate.st_dev == target.st_dev)
            return fd;
    }
    return -1;
}

// A socket removed while the thread works with its entry (here: between taking the entry and
// accepting on it) keeps the thread's descriptor of it open until the thread is done: its
// number cannot go to another socket meanwhile, so the thread never accepts from a listener it
// does not watch.
TEST_F(NetworkEventThread, ASocketRemovedWhileTheThreadUsesItKeepsItsNumberUntilTheThreadIsDone)
{
    WORD port = 0;
    SmartPtr<CConnectionContext> listener = Listener(&port);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(m_thread->MonitorSocket(listener.Get(), false, true));
    const int watched = OtherDescriptorOf(static_cast<int>(listener->GetSocketHandle()));
    ASSERT_GE(watched, 0);

    auto gate = std::make_shared<CGateSink>("Socket accept event fired", m_trace.Lines());
    zbLib::SetTraceSink(gate, zbLib::TraceLevel::Info);
    // Whatever fails, the thread goes on and the gate comes out.
    struct CAtEnd
    {
        CGateSink& gate;
        ~CAtEnd()
        {
            gate.Release();
            zbLib::SetTraceSink(nullptr, zbLib::TraceLevel::Error);
        }
    } atEnd{*gate};
    CPlainClient toListener(port);
    ASSERT_TRUE(toListener.Connected());
    ASSERT_TRUE(gate->WaitReached()) << "the thread took the accept event";
    // Removed under the thread's feet.
    EXPECT_TRUE(m_thread->MonitorSocket(listener.Get(), false, false));

    // A socket made now takes the lowest free number: the thread's descriptor's, if it were free.
    std::vector<int> opened;
    int other = -1;
    for (int i = 0; i < 256 && other < 0; ++i)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || fd > watched)
        {
            if (fd >= 0)
                ::close(fd);
            break;
        }
        if (fd == watched)
            other = fd;
        else
            opened.push_back(fd);
    }
    gate->Release();
    EXPECT_TRUE(SeesAccepts(1)) << "the thread accepted from the listener it took the event of";
    EXPECT_LT(other, 0) << "the number of the thread's descriptor was free while the thread used it";
    if (other >= 0)
        ::close(other);
    for (int fd : opened)
        ::close(fd);
}

TEST_F(NetworkEventThread, CleanupEndsTheThreadAndLetsGoOfItsSockets)
{
    WORD port = 0;
    SmartPtr<CConnectionContext> listener = Listener(&port);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(m_thread->MonitorSocket(listener.Get(), false, true));
    ASSERT_TRUE(m_thread->IsRunning());
    EXPECT_EQ(S_OK, m_thread->Cleanup());
    EXPECT_FALSE(m_thread->IsRunning());
    EXPECT_TRUE(m_trace->Contains("Exit event signalled.  Quitting."));
    EXPECT_TRUE(m_trace->Contains("Thread exited"));
    EXPECT_EQ(0u, m_thread->GetHandleCount());
    EXPECT_FALSE(m_thread->IsWatched(listener.Get()));
    EXPECT_FALSE(m_thread->MonitorSocket(listener.Get(), false, true)) << "a stopped thread watches nothing";
    // And it starts again.
    ASSERT_EQ(S_OK, m_thread->Initialize(m_manager.Get()));
    EXPECT_TRUE(m_thread->MonitorSocket(listener.Get(), false, true));
}
} // namespace
