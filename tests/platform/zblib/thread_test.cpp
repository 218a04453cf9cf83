#include "platform/zblib/thread.h"

#include <gtest/gtest.h>

#include <atomic>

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

protected:
    DWORD Run() override
    {
        ++runs;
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
} // namespace
