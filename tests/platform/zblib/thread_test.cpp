#include "platform/zblib/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace
{
// Runs until asked to exit, counting its runs.
class CLoopThread : public zbLib::CThread
{
public:
    ~CLoopThread() override
    {
        RequestExit();
        Wait(INFINITE);
    }
    std::atomic<int> runs{0};
    zbLib::CEvent started;
    // Called on the thread at the start of each run.
    std::function<void()> whileRunning;

protected:
    DWORD Run() override
    {
        ++runs;
        if (whileRunning)
            whileRunning();
        started.Set();
        HANDLE exit = GetExitRequestHandle();
        WaitForSingleObject(exit, INFINITE);
        return 7;
    }
};

class CThreadTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(TRUE, thread.started.Create(FALSE)); }
    CLoopThread thread;
};

TEST_F(CThreadTest, WaitOnAThreadThatNeverRanReturnsAtOnce)
{
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(WAIT_OBJECT_0, thread.Wait(0));
}

TEST_F(CThreadTest, RunsUntilExitIsRequested)
{
    ASSERT_EQ(1, thread.Create());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.started.GetHandle(), 5000));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_EQ(0, thread.Create()) << "a running thread cannot be started twice";
    EXPECT_EQ(WAIT_TIMEOUT, thread.Wait(20));
    EXPECT_FALSE(thread.IsExitRequested());
    thread.RequestExit();
    EXPECT_TRUE(thread.IsExitRequested());
    EXPECT_EQ(WAIT_OBJECT_0, thread.Wait(5000));
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(7u, thread.GetExitCode());
}

TEST_F(CThreadTest, CanBeStartedAgainAfterAStop)
{
    for (int round = 1; round <= 3; ++round)
    {
        ASSERT_EQ(1, thread.Create());
        EXPECT_FALSE(thread.IsExitRequested()) << "Create clears the earlier exit request";
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.started.GetHandle(), 5000));
        thread.RequestExit();
        ASSERT_EQ(WAIT_OBJECT_0, thread.Wait(5000));
        EXPECT_EQ(round, thread.runs.load());
    }
}

TEST_F(CThreadTest, IsItsThreadOnlyWhileRunRuns)
{
    std::atomic<bool> insideRun{false};
    thread.whileRunning = [&] { insideRun = thread.IsCurrentThread(); };
    EXPECT_FALSE(thread.IsCurrentThread());
    ASSERT_EQ(1, thread.Create());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread.started.GetHandle(), 5000));
    EXPECT_TRUE(insideRun.load());
    EXPECT_FALSE(thread.IsCurrentThread()) << "another thread is not its thread";
    thread.RequestExit();
    ASSERT_EQ(WAIT_OBJECT_0, thread.Wait(5000));

    // The system hands a joined thread's identifier to the next threads it starts: none of
    // them is the finished thread's.
    int taken = 0;
    for (int i = 0; i < 50; ++i)
        std::thread([&] { taken += thread.IsCurrentThread() ? 1 : 0; }).join();
    EXPECT_EQ(0, taken);
}

// A thread whose object may be destroyed by the callable that runs after Run.
class COneShotThread : public zbLib::CThread
{
public:
    explicit COneShotThread(std::atomic<bool>& destroyed) : m_destroyed(destroyed) {}
    ~COneShotThread() override
    {
        RequestExit();
        Wait(INFINITE);
        m_destroyed = true;
    }

    std::thread::id RunThreadId() const { return m_runThread; }

protected:
    DWORD Run() override
    {
        m_runThread = std::this_thread::get_id();
        return 3;
    }

private:
    std::atomic<bool>& m_destroyed;
    std::thread::id m_runThread;
};

TEST(CThreadAfterRunTest, RunsOnTheThreadAfterRunAndMayDestroyTheObject)
{
    std::atomic<bool> destroyed{false};
    auto shared = std::make_shared<COneShotThread>(destroyed);
    COneShotThread* thread = shared.get();
    // The thread is detached once its object goes, so it reports through a promise it owns.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> onOwnThread = done->get_future();
    // The callable holds the last reference: the object goes on its own thread, which must
    // neither join itself nor touch the object afterwards.
    ASSERT_EQ(1, thread->Create(
                     [keep = std::move(shared), done]() mutable
                     {
                         const bool own = keep->RunThreadId() == std::this_thread::get_id() &&
                                          !keep->IsRunning() && !keep->IsCurrentThread();
                         keep.reset();
                         done->set_value(own);
                     }));
    ASSERT_EQ(std::future_status::ready, onOwnThread.wait_for(std::chrono::seconds(5)));
    EXPECT_TRUE(onOwnThread.get())
        << "afterRun runs on the thread, once it counts as finished and is no longer its thread";
    EXPECT_TRUE(destroyed.load());
}

TEST(CThreadAfterRunTest, IsDroppedUncalledWhenTheThreadDoesNotStart)
{
    CLoopThread busy;
    ASSERT_EQ(TRUE, busy.started.Create(FALSE));
    ASSERT_EQ(1, busy.Create());
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool called = false;
    EXPECT_EQ(0, busy.Create([token = std::move(token), &called] { called = true; }));
    EXPECT_TRUE(watch.expired()) << "what the callable held is released at once";
    busy.RequestExit();
    ASSERT_EQ(WAIT_OBJECT_0, busy.Wait(5000));
    EXPECT_FALSE(called);
}
} // namespace
