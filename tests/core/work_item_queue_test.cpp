#include "core/work_item_queue.h"

#include "core/work_item_pool.h"
#include "tests/core/pool_test_items.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace
{
using qltest::CCountdown;
using qltest::CFunctionTask;
using qltest::CGate;
using rv::utils::CWorkItemQueue;

class CWorkItemQueueTest : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        ASSERT_EQ(S_OK, m_pool.Create(8, 60000));
        ASSERT_EQ(S_OK, m_queue.Initialize(&m_pool));
        ASSERT_EQ(S_OK, m_other.Initialize(&m_pool));
    }
    void TearDown() override
    {
        EXPECT_EQ(S_OK, m_pool.Destroy(INFINITE));
        CLiveObjectFixture::TearDown();
    }

    // Adds an owned task; the queue destroys it after it ran.
    bool AddTask(CWorkItemQueue& queue, std::function<void(HANDLE)> body)
    {
        auto task = std::make_unique<CFunctionTask>(std::move(body), &m_destroyed);
        if (!queue.Add(task.get(), 0, 1))
            return false;
        task.release();
        return true;
    }

    // Declared first: the queues go before the pool that runs them.
    rv::utils::CWorkItemPool m_pool;
    CWorkItemQueue m_queue;
    CWorkItemQueue m_other;
    std::atomic<int> m_destroyed{0};
};

TEST_F(CWorkItemQueueTest, RunsTasksOneAtATimeInTheOrderAdded)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 150;
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::mutex orderLock;
    std::vector<std::vector<int>> order(kProducers);
    CCountdown allRan(kProducers * kPerProducer);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
    {
        producers.emplace_back(
            [&, p]
            {
                for (int i = 0; i < kPerProducer; ++i)
                {
                    ASSERT_TRUE(AddTask(m_queue,
                                        [&, p, i](HANDLE)
                                        {
                                            const int now = ++inFlight;
                                            int seen = maxInFlight.load();
                                            while (now > seen &&
                                                   !maxInFlight.compare_exchange_weak(seen, now))
                                            {
                                            }
                                            std::this_thread::yield();
                                            {
                                                std::lock_guard<std::mutex> guard(orderLock);
                                                order[p].push_back(i);
                                            }
                                            --inFlight;
                                            allRan.Arrive();
                                        }));
                    if (i % 16 == 0)
                        std::this_thread::yield();
                }
            });
    }
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(allRan.WaitDone());
    EXPECT_EQ(1, maxInFlight.load());
    for (int p = 0; p < kProducers; ++p)
    {
        ASSERT_EQ(static_cast<size_t>(kPerProducer), order[p].size());
        EXPECT_TRUE(std::is_sorted(order[p].begin(), order[p].end())) << "producer " << p;
    }
}

TEST_F(CWorkItemQueueTest, SecondTaskDoesNotStartBeforeTheFirstReturns)
{
    CGate firstStarted, release, secondRan;
    std::atomic<bool> firstReturned{false};
    std::atomic<bool> secondSawFirstReturned{false};
    ASSERT_TRUE(AddTask(m_queue,
                        [&](HANDLE)
                        {
                            firstStarted.Open();
                            release.WaitOpen();
                            firstReturned = true;
                        }));
    ASSERT_TRUE(AddTask(m_queue,
                        [&](HANDLE)
                        {
                            secondSawFirstReturned = firstReturned.load();
                            secondRan.Open();
                        }));
    ASSERT_TRUE(firstStarted.WaitOpen());
    // Idle pool threads are there to take it; the queue must not hand it out.
    EXPECT_FALSE(secondRan.WaitOpen(50));
    release.Open();
    ASSERT_TRUE(secondRan.WaitOpen());
    EXPECT_TRUE(secondSawFirstReturned.load());
}

TEST_F(CWorkItemQueueTest, TwoQueuesRunAtTheSameTime)
{
    // Each task waits for the other: only concurrent runs let both finish.
    CGate inA, inB;
    std::atomic<bool> aSawB{false}, bSawA{false};
    CCountdown done(2);
    ASSERT_TRUE(AddTask(m_queue,
                        [&](HANDLE)
                        {
                            inA.Open();
                            aSawB = inB.WaitOpen();
                            done.Arrive();
                        }));
    ASSERT_TRUE(AddTask(m_other,
                        [&](HANDLE)
                        {
                            inB.Open();
                            bSawA = inA.WaitOpen();
                            done.Arrive();
                        }));
    ASSERT_TRUE(done.WaitDone());
    EXPECT_TRUE(aSawB.load());
    EXPECT_TRUE(bSawA.load());
}

TEST_F(CWorkItemQueueTest, TaskAddedByARunningTaskRunsNextInTheSameRun)
{
    std::vector<int> order;
    CGate done;
    ASSERT_TRUE(AddTask(m_queue,
                        [&](HANDLE)
                        {
                            order.push_back(1);
                            EXPECT_TRUE(AddTask(m_queue,
                                                [&](HANDLE)
                                                {
                                                    order.push_back(2);
                                                    done.Open();
                                                }));
                        }));
    ASSERT_TRUE(done.WaitOpen());
    ASSERT_EQ(S_OK, m_pool.Destroy(INFINITE));
    EXPECT_EQ((std::vector<int>{1, 2}), order);
    EXPECT_EQ(1u, m_trace->Count("Launched queue work thread", qltest::kInfo));
    EXPECT_EQ(1u, m_trace->Count("CWorkItemQueue::Execute(", qltest::kInfo) / 2) << "one run: Enter and Exit";
    EXPECT_EQ(2, m_destroyed.load());
}

TEST_F(CWorkItemQueueTest, NoTaskIsLostWhenAdditionsRaceTheEndOfARun)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 1000;
    std::atomic<int> ran{0};
    std::vector<std::atomic<int>> ranOfProducer(kProducers);
    CCountdown allRan(kProducers * kPerProducer);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
    {
        producers.emplace_back(
            [&, p]
            {
                std::minstd_rand random(p + 1);
                for (int i = 0; i < kPerProducer; ++i)
                {
                    ASSERT_TRUE(AddTask(i % 2 == 0 ? m_queue : m_other,
                                        [&, p](HANDLE)
                                        {
                                            ++ran;
                                            ++ranOfProducer[p];
                                            allRan.Arrive();
                                        }));
                    // Now and then wait until the task just added has run and add the next
                    // one at once: that lands while the run is finding its list empty.
                    if (random() % 4 == 0)
                    {
                        while (ranOfProducer[p].load() < i + 1)
                            std::this_thread::yield();
                    }
                }
            });
    }
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(allRan.WaitDone()) << ran.load() << " of " << kProducers * kPerProducer << " ran";
    EXPECT_GT(m_trace->Count("Launched queue work thread", qltest::kInfo), 2u) << "runs ended and restarted";
}

TEST_F(CWorkItemQueueTest, QueueWithoutAPoolRefusesTasks)
{
    CWorkItemQueue queue;
    EXPECT_EQ(E_INVALIDARG, queue.Initialize(nullptr));
    EXPECT_TRUE(m_trace->Contains("CWorkItemQueue::Initialize(", qltest::kError));
    std::atomic<int> runs{0};
    CFunctionTask task([&](HANDLE) { ++runs; }, &m_destroyed);
    EXPECT_FALSE(queue.Add(&task, 0, 0));
    EXPECT_TRUE(m_trace->Contains("CWorkItemQueue::Add(", qltest::kError));
    EXPECT_TRUE(m_trace->Contains("m_pWorkPool == NULL", qltest::kError));
    EXPECT_EQ(0, runs.load());
}

TEST_F(CWorkItemQueueTest, FailedLaunchLeavesTheTaskWithTheCallerAndTheNextAddTriesAgain)
{
    CWorkItemQueue queue;
    rv::utils::CWorkItemPool uncreated;
    ASSERT_EQ(S_OK, queue.Initialize(&uncreated));
    std::atomic<int> runs{0};
    auto task = std::make_unique<CFunctionTask>([&](HANDLE) { ++runs; }, &m_destroyed);
    EXPECT_FALSE(queue.Add(task.get(), 0, 1));
    EXPECT_TRUE(m_trace->Contains("Failed to launch queue work thread: 0x80070006", qltest::kError));
    EXPECT_FALSE(queue.IsLaunched());
    EXPECT_EQ(0, m_destroyed.load()) << "the caller still owns the task";

    ASSERT_EQ(S_OK, uncreated.Create(1, 60000));
    CGate ran;
    auto next = std::make_unique<CFunctionTask>([&](HANDLE) { ran.Open(); }, &m_destroyed);
    ASSERT_TRUE(queue.Add(next.get(), 0, 1));
    next.release();
    EXPECT_TRUE(ran.WaitOpen());
    EXPECT_EQ(S_OK, uncreated.Destroy(INFINITE));
    EXPECT_EQ(0, runs.load());
}

TEST_F(CWorkItemQueueTest, QueueOnAPoolBeingDestroyedRefusesNewRuns)
{
    ASSERT_EQ(S_OK, m_pool.PrepareDestroy());
    CFunctionTask task([](HANDLE) {}, &m_destroyed);
    EXPECT_FALSE(m_queue.Add(&task, 0, 0));
    EXPECT_TRUE(m_trace->Contains("Failed to launch queue work thread: 0x80004004", qltest::kError));
}

TEST_F(CWorkItemQueueTest, DestroyingAQueueWaitsForItsRunToEnd)
{
    auto queue = std::make_unique<CWorkItemQueue>();
    ASSERT_EQ(S_OK, queue->Initialize(&m_pool));
    CGate started, release;
    std::atomic<bool> taskDone{false};
    ASSERT_TRUE(AddTask(*queue,
                        [&](HANDLE)
                        {
                            started.Open();
                            release.WaitOpen();
                            taskDone = true;
                        }));
    ASSERT_TRUE(started.WaitOpen());
    CGate destroyed;
    std::thread destroyer(
        [&]
        {
            queue.reset();
            destroyed.Open();
        });
    EXPECT_FALSE(destroyed.WaitOpen(50));
    release.Open();
    EXPECT_TRUE(destroyed.WaitOpen());
    destroyer.join();
    EXPECT_TRUE(taskDone.load());
}

TEST_F(CWorkItemQueueTest, AnIdleQueueRunsATaskInlineOnTheCallingThread)
{
    std::thread::id ranOn;
    HANDLE terminate = nullptr;
    CFunctionTask task(
        [&](HANDLE hTerminate)
        {
            ranOn = std::this_thread::get_id();
            terminate = hTerminate;
            EXPECT_TRUE(m_queue.IsLaunched()) << "an inline run holds the queue like a pool run";
        },
        &m_destroyed);
    ASSERT_TRUE(m_queue.TryRunInline(&task));
    EXPECT_EQ(std::this_thread::get_id(), ranOn);
    EXPECT_EQ(m_pool.GetTerminatingEvent(), terminate);
    EXPECT_FALSE(m_queue.IsLaunched());
    EXPECT_EQ(0, m_destroyed.load()) << "the caller keeps its task";
    EXPECT_EQ(0u, m_trace->Count("Launched queue work thread", qltest::kInfo));
}

TEST_F(CWorkItemQueueTest, ABusyQueueRefusesAnInlineRunAndLeavesTheTaskUnrun)
{
    CGate started, release, queuedRan;
    ASSERT_TRUE(AddTask(m_queue,
                        [&](HANDLE)
                        {
                            started.Open();
                            release.WaitOpen();
                        }));
    ASSERT_TRUE(started.WaitOpen());
    std::atomic<int> runs{0};
    CFunctionTask task([&](HANDLE) { ++runs; }, &m_destroyed);
    EXPECT_FALSE(m_queue.TryRunInline(&task)) << "a run is going";
    ASSERT_TRUE(AddTask(m_queue, [&](HANDLE) { queuedRan.Open(); }));
    EXPECT_FALSE(m_queue.TryRunInline(&task)) << "a task waits";
    release.Open();
    ASSERT_TRUE(queuedRan.WaitOpen());
    EXPECT_EQ(0, runs.load());

    CWorkItemQueue unset;
    EXPECT_FALSE(unset.TryRunInline(&task));
    EXPECT_EQ(0, runs.load());
}

// Tasks added while an inline run goes wait for it and then run on the pool, in order, one at
// a time; concurrent inline attempts never overlap each other or the queued tasks.
TEST_F(CWorkItemQueueTest, InlineRunsAndQueuedTasksNeverOverlap)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::atomic<int> inlineRuns{0};
    std::mutex orderLock;
    std::vector<std::vector<int>> queuedOrder(kThreads);
    CCountdown allQueuedRan(kThreads * kPerThread);
    auto body = [&](auto&& after)
    {
        const int now = ++inFlight;
        int seen = maxInFlight.load();
        while (now > seen && !maxInFlight.compare_exchange_weak(seen, now))
        {
        }
        std::this_thread::yield();
        after();
        --inFlight;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kPerThread; ++i)
                {
                    CFunctionTask task([&](HANDLE) { body([&] { ++inlineRuns; }); });
                    m_queue.TryRunInline(&task);
                    ASSERT_TRUE(AddTask(m_queue,
                                        [&, t, i](HANDLE)
                                        {
                                            body(
                                                [&]
                                                {
                                                    std::lock_guard<std::mutex> guard(orderLock);
                                                    queuedOrder[t].push_back(i);
                                                });
                                            allQueuedRan.Arrive();
                                        }));
                }
            });
    }
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(allQueuedRan.WaitDone());
    EXPECT_EQ(1, maxInFlight.load());
    EXPECT_GT(inlineRuns.load(), 0);
    for (int t = 0; t < kThreads; ++t)
    {
        ASSERT_EQ(static_cast<size_t>(kPerThread), queuedOrder[t].size());
        EXPECT_TRUE(std::is_sorted(queuedOrder[t].begin(), queuedOrder[t].end())) << "thread " << t;
    }
}

TEST_F(CWorkItemQueueTest, TasksAddedDuringAnInlineRunStillRunWhenThePoolIsGoing)
{
    // The pool refuses new runs once its destruction began: what the inline run's caller
    // accepted into the queue meanwhile runs on the caller's thread, seeing the terminating
    // event, and is not lost.
    std::thread::id addedRanOn;
    bool sawTerminating = false;
    CFunctionTask task(
        [&](HANDLE)
        {
            EXPECT_TRUE(AddTask(m_queue,
                                [&](HANDLE hTerminate)
                                {
                                    addedRanOn = std::this_thread::get_id();
                                    sawTerminating = WaitForSingleObject(hTerminate, 0) == WAIT_OBJECT_0;
                                }));
            ASSERT_EQ(S_OK, m_pool.PrepareDestroy());
        },
        &m_destroyed);
    ASSERT_TRUE(m_queue.TryRunInline(&task));
    EXPECT_EQ(std::this_thread::get_id(), addedRanOn);
    EXPECT_TRUE(sawTerminating);
    EXPECT_FALSE(m_queue.IsLaunched());
    EXPECT_EQ(1, m_destroyed.load()) << "the added task was owned and went after it ran";
    EXPECT_TRUE(m_trace->Contains("Failed to launch queue work thread: 0x80004004", qltest::kError));
}

TEST_F(CWorkItemQueueTest, DestroyingAQueueWaitsForItsInlineRunToEnd)
{
    auto queue = std::make_unique<CWorkItemQueue>();
    ASSERT_EQ(S_OK, queue->Initialize(&m_pool));
    CGate started, release, destroyed;
    std::atomic<bool> taskDone{false};
    std::thread runner(
        [&]
        {
            CFunctionTask task(
                [&](HANDLE)
                {
                    started.Open();
                    release.WaitOpen();
                    taskDone = true;
                });
            EXPECT_TRUE(queue->TryRunInline(&task));
        });
    ASSERT_TRUE(started.WaitOpen());
    std::thread destroyer(
        [&]
        {
            queue.reset();
            destroyed.Open();
        });
    EXPECT_FALSE(destroyed.WaitOpen(50));
    release.Open();
    EXPECT_TRUE(destroyed.WaitOpen());
    destroyer.join();
    runner.join();
    EXPECT_TRUE(taskDone.load());
}
} // namespace
