#include "platform/zblib/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
constexpr DWORD kWaitMs = 10000;

// A gate on a mutex and a condition variable: what the opener wrote is seen past it.
class CGate
{
public:
    void Open()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
        m_opened.notify_all();
    }
    bool WaitOpen(DWORD ms = kWaitMs)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_opened.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_open; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_opened;
    bool m_open = false;
};

class CFunctionTask : public zbLib::CTask
{
public:
    CFunctionTask(std::function<void(HANDLE)> body, std::atomic<int>* destroyed)
        : m_body(std::move(body)), m_destroyed(destroyed)
    {
    }
    ~CFunctionTask() override { ++*m_destroyed; }
    void Execute(HANDLE hEvent) override { m_body(hEvent); }

private:
    std::function<void(HANDLE)> m_body;
    std::atomic<int>* m_destroyed;
};

class CWorkerThreadTest : public ::testing::Test
{
protected:
    bool Add(std::function<void(HANDLE)> body)
    {
        auto task = std::make_unique<CFunctionTask>(std::move(body), &m_destroyed);
        if (!m_worker.Add(task.get(), 0, 1))
            return false;
        task.release();
        return true;
    }

    std::atomic<int> m_destroyed{0};
    zbLib::CWorkerThread m_worker;
};

TEST_F(CWorkerThreadTest, RunsTasksInOrderOnItsOwnThread)
{
    ASSERT_EQ(1, m_worker.Create());
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    CGate done;
    for (int i = 0; i < 50; ++i)
    {
        ASSERT_TRUE(Add(
            [&, i](HANDLE)
            {
                std::lock_guard<std::mutex> guard(lock);
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
                if (i == 49)
                    done.Open();
            }));
    }
    ASSERT_TRUE(done.WaitOpen());
    m_worker.RequestExit();
    ASSERT_EQ(WAIT_OBJECT_0, m_worker.Wait(kWaitMs));
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(50u, order.size());
    for (int i = 0; i < 50; ++i)
    {
        EXPECT_EQ(i, order[i]);
        EXPECT_EQ(threads[0], threads[i]);
    }
    EXPECT_NE(std::this_thread::get_id(), threads[0]);
    EXPECT_EQ(50, m_destroyed.load()) << "each task is destroyed after it ran";
}

TEST_F(CWorkerThreadTest, BoundedQueueRefusesTasksBeyondItsLength)
{
    m_worker.SetMaxQueueLength(1);
    ASSERT_EQ(1, m_worker.Create());
    CGate started, release;
    ASSERT_TRUE(Add(
        [&](HANDLE)
        {
            started.Open();
            release.WaitOpen();
        }));
    ASSERT_TRUE(started.WaitOpen());
    std::atomic<int> runs{0};
    ASSERT_TRUE(Add([&](HANDLE) { ++runs; })) << "the running task no longer counts";
    EXPECT_EQ(1u, m_worker.GetQueueLength());
    std::atomic<int> refusedDestroyed{0};
    CFunctionTask refused([&](HANDLE) { ++runs; }, &refusedDestroyed);
    EXPECT_FALSE(m_worker.Add(&refused, 0, 1));
    release.Open();
    m_worker.RequestExit();
    // The exit request may end the loop before or after the queued task ran.
    ASSERT_EQ(WAIT_OBJECT_0, m_worker.Wait(kWaitMs));
    EXPECT_EQ(0, refusedDestroyed.load());
    EXPECT_LE(runs.load(), 1);
}

TEST_F(CWorkerThreadTest, StoppedWorkerKeepsItsTasksForTheNextStart)
{
    ASSERT_EQ(1, m_worker.Create());
    CGate started, release;
    std::atomic<bool> sawStop{false};
    ASSERT_TRUE(Add(
        [&](HANDLE hStop)
        {
            started.Open();
            release.WaitOpen();
            sawStop = WaitForSingleObject(hStop, 0) == WAIT_OBJECT_0;
        }));
    ASSERT_TRUE(started.WaitOpen());
    m_worker.RequestExit();
    CGate laterRan;
    ASSERT_TRUE(Add([&](HANDLE) { laterRan.Open(); }));
    release.Open();
    ASSERT_EQ(WAIT_OBJECT_0, m_worker.Wait(kWaitMs));
    EXPECT_TRUE(sawStop.load()) << "a task sees the worker's stop request";
    EXPECT_EQ(1u, m_worker.GetQueueLength()) << "the queued task did not run after the exit request";

    ASSERT_EQ(1, m_worker.Create());
    EXPECT_TRUE(laterRan.WaitOpen());
}

TEST_F(CWorkerThreadTest, DestroyingAStoppedWorkerDestroysTheTasksItOwns)
{
    std::atomic<int> destroyed{0};
    std::atomic<int> runs{0};
    {
        zbLib::CWorkerThread worker;
        ASSERT_TRUE(
            worker.Add(std::make_unique<CFunctionTask>([&](HANDLE) { ++runs; }, &destroyed).release(), 0, 1));
    }
    EXPECT_EQ(1, destroyed.load());
    EXPECT_EQ(0, runs.load());
}
} // namespace
