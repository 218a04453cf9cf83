#include "core/work_item_pool.h"

#include "platform/win/win_errors.h"
#include "tests/core/pool_test_items.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using qltest::CCountdown;
using qltest::CDoneEvent;
using qltest::CFunctionItem;
using qltest::CGate;
using qltest::kWaitMs;
using rv::utils::CWorkItemPool;

constexpr HRESULT kPossibleDeadlock = static_cast<HRESULT>(0x8007046Bu);

class CWorkItemPoolTest : public qltest::CLiveObjectFixture
{
protected:
    // Tests whose items use their locals destroy the pool themselves, before the locals go.
    void TearDown() override
    {
        m_pool.Destroy(INFINITE);
        CLiveObjectFixture::TearDown();
    }

    // Waits (polling, as nothing signals it) until the pool holds count threads.
    bool WaitThreadCount(size_t count, DWORD milliseconds = kWaitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (m_pool.GetThreadCount() != count)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    CWorkItemPool m_pool;
};

struct CreateCase
{
    int maxThreads;
    DWORD idleMs;
    HRESULT expected;
    const char* trace;
};

class CWorkItemPoolCreateTest : public CWorkItemPoolTest, public ::testing::WithParamInterface<CreateCase>
{
};

TEST_P(CWorkItemPoolCreateTest, ChecksItsArguments)
{
    const CreateCase& c = GetParam();
    EXPECT_EQ(c.expected, m_pool.Create(c.maxThreads, c.idleMs));
    if (c.expected == S_OK)
        EXPECT_EQ(0u, m_trace->Count("", qltest::kError));
    else
        EXPECT_TRUE(m_trace->Contains(c.trace, qltest::kError));
    EXPECT_EQ(0u, m_pool.GetThreadCount()) << "threads start on demand only";
}

INSTANTIATE_TEST_SUITE_P(Table, CWorkItemPoolCreateTest,
                         ::testing::Values(CreateCase{0, 1000, E_INVALIDARG, "invalid  max threads: 0"},
                                           CreateCase{-3, 120000, E_INVALIDARG, "invalid  max threads: -3"},
                                           CreateCase{1, 999, E_INVALIDARG, "Invalid idle (999 ms)"},
                                           CreateCase{1, 0, E_INVALIDARG, "Invalid idle (0 ms)"},
                                           CreateCase{1, INFINITE, E_INVALIDARG, "Invalid idle ("},
                                           CreateCase{1, 1000, S_OK, nullptr},
                                           CreateCase{64, 120000, S_OK, nullptr},
                                           CreateCase{1, INFINITE - 1, S_OK, nullptr}));

TEST_F(CWorkItemPoolTest, RefusesItemsBeforeCreateAndNullItems)
{
    CFunctionItem item([](HANDLE) {});
    EXPECT_EQ(E_HANDLE, m_pool.QueueWorkItem(&item, nullptr, false));
    EXPECT_TRUE(m_trace->Contains("m_workItemQueue == NULL", qltest::kError));
    ASSERT_EQ(S_OK, m_pool.Create(2, 1000));
    EXPECT_EQ(E_INVALIDARG, m_pool.QueueWorkItem(nullptr, nullptr, false));
    EXPECT_TRUE(m_trace->Contains("work item  nULL", qltest::kError));
    EXPECT_EQ(E_UNEXPECTED, m_pool.Create(2, 1000)) << "a live pool is not created twice";
}

TEST_F(CWorkItemPoolTest, RunsEveryItemExactlyOnceFromManyProducers)
{
    constexpr int kProducers = 8;
    constexpr int kPerProducer = 400;
    ASSERT_EQ(S_OK, m_pool.Create(4, 60000));
    std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
    std::atomic<int> destroyed{0};
    CCountdown allRan(kProducers * kPerProducer);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
    {
        producers.emplace_back(
            [&, p]
            {
                for (int i = 0; i < kPerProducer; ++i)
                {
                    const int index = p * kPerProducer + i;
                    auto item = std::make_unique<CFunctionItem>(
                        [&, index](HANDLE)
                        {
                            ++runs[index];
                            allRan.Arrive();
                        },
                        0, &destroyed);
                    ASSERT_EQ(S_OK, m_pool.QueueWorkItem(item.get(), nullptr, true));
                    item.release();
                }
            });
    }
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(allRan.WaitDone());
    ASSERT_EQ(S_OK, m_pool.Destroy(INFINITE));
    for (size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(1, runs[i].load()) << "item " << i;
    EXPECT_EQ(kProducers * kPerProducer, destroyed.load());
    EXPECT_LE(m_pool.GetThreadCount(), 4u);
}

TEST_F(CWorkItemPoolTest, ItemsQueueFurtherItemsFromInsideExecute)
{
    ASSERT_EQ(S_OK, m_pool.Create(1, 60000));
    CGate childRan;
    CFunctionItem child([&](HANDLE) { childRan.Open(); });
    std::atomic<HRESULT> queued{E_FAIL};
    CFunctionItem parent([&](HANDLE) { queued = m_pool.QueueWorkItem(&child, nullptr, false); });
    CDoneEvent parentDone;
    ASSERT_EQ(S_OK, m_pool.QueueWorkItem(&parent, parentDone.Handle(), false));
    ASSERT_TRUE(parentDone.WaitSet());
    EXPECT_EQ(S_OK, queued.load());
    EXPECT_TRUE(childRan.WaitOpen());
    EXPECT_EQ(S_OK, m_pool.Destroy(INFINITE));
}

TEST_F(CWorkItemPoolTest, CompletionEventIsSetOnlyAfterExecuteReturned)
{
    ASSERT_EQ(S_OK, m_pool.Create(2, 60000));
    CDoneEvent done;
    std::atomic<bool> setDuringExecute{true};
    std::atomic<bool> returned{false};
    CFunctionItem item(
        [&](HANDLE)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            setDuringExecute = done.IsSet();
            returned = true;
        });
    ASSERT_EQ(S_OK, m_pool.QueueWorkItem(&item, done.Handle(), false));
    ASSERT_TRUE(done.WaitSet());
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(setDuringExecute.load());
    EXPECT_EQ(S_OK, m_pool.Destroy(INFINITE));
}

class CWorkItemPoolDeleteTest : public CWorkItemPoolTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(CWorkItemPoolDeleteTest, DestroysTheItemOnlyWhenAsked)
{
    const bool bDelete = GetParam();
    ASSERT_EQ(S_OK, m_pool.Create(2, 60000));
    std::atomic<int> destroyed{0};
    std::atomic<int> runs{0};
    auto item = std::make_unique<CFunctionItem>([&](HANDLE) { ++runs; }, 0, &destroyed);
    CDoneEvent done;
    ASSERT_EQ(S_OK, m_pool.QueueWorkItem(item.get(), done.Handle(), bDelete));
    if (bDelete)
        item.release();
    ASSERT_TRUE(done.WaitSet());
    // Destroy joins the threads, so whatever the pool does with the item has happened.
    ASSERT_EQ(S_OK, m_pool.Destroy(INFINITE));
    EXPECT_EQ(1, runs.load());
    EXPECT_EQ(bDelete ? 1 : 0, destroyed.load());
}

INSTANTIATE_TEST_SUITE_P(Both, CWorkItemPoolDeleteTest, ::testing::Bool());

TEST_F(CWorkItemPoolTest, PrepareDestroyRefusesNewItemsAndRunsThoseAlreadyQueued)
{
    ASSERT_EQ(S_OK, m_pool.Create(1, 60000));
    CGate started, release;
    std::atomic<bool> sawTerminate{false};
    CFunctionItem blocker(
        [&](HANDLE hTerminate)
        {
            started.Open();
            release.WaitOpen();
            sawTerminate = WaitForSingleObject(hTerminate, 0) == WAIT_OBJECT_0;
        });
    ASSERT_EQ(S_OK, m_pool.QueueWorkItem(&blocker, nullptr, false));
    ASSERT_TRUE(started.WaitOpen());
    std::atomic<int> queuedRuns{0};
    std::vector<std::unique_ptr<CFunctionItem>> queued;
    for (int i = 0; i < 3; ++i)
    {
        queued.push_back(std::make_unique<CFunctionItem>([&](HANDLE) { ++queuedRuns; }));
        ASSERT_EQ(S_OK, m_pool.QueueWorkItem(queued.back().get(), nullptr, false));
    }

    EXPECT_EQ(S_OK, m_pool.PrepareDestroy());
    std::atomic<int> lateRuns{0};
    std::atomic<int> lateDestroyed{0};
    CFunctionItem late([&](HANDLE) { ++lateRuns; }, 0, &lateDestroyed);
    EXPECT_EQ(E_ABORT, m_pool.QueueWorkItem(&late, nullptr, true));
    EXPECT_TRUE(m_trace->Contains("Aborting", qltest::kInfo));
    EXPECT_EQ(S_OK, m_pool.PrepareDestroy()) << "a second call finds destruction under way";

    release.Open();
    ASSERT_EQ(S_OK, m_pool.Destroy(INFINITE));
    EXPECT_EQ(3, queuedRuns.load()) << "items queued before PrepareDestroy still run";
    EXPECT_TRUE(sawTerminate.load());
    EXPECT_EQ(0, lateRuns.load());
    EXPECT_EQ(0, lateDestroyed.load()) << "a refused item stays with its caller";
    EXPECT_EQ(0u, m_pool.GetThreadCount());
}

TEST_F(CWorkItemPoolTest, ItemOfTypeOneGetsAThreadAtTheMaximum)
{
    ASSERT_EQ(S_OK, m_pool.Create(1, 60000));
    CGate started, release;
    CFunctionItem blocker(
        [&](HANDLE)
        {
            started.Open();
            release.WaitOpen();
        });
    ASSERT_EQ(S_OK, m_pool.QueueWorkItem(&blocker, nullptr, false));
    ASSERT_TRUE(started.WaitOpen());

    CGate ordinaryRan;
    CFunctionItem ordinary([&](HANDLE) { ordinaryRan.Open(); });
    ASSERT_EQ(S_OK, m_pool.QueueWorkItem(&ordinary, nullptr, false));
    EXPECT_TRUE(m_trace->Contains("Did not create new worker thread, pool busy", qltest::kWarning));

    CGate urgentRan;
    CFunctionItem urgent([&](HANDLE) { urgentRan.Open(); }, rv::utils::CWorkItem::kTypeNeedsThread);
    ASSERT_EQ(S_OK, m_pool.QueueWorkItem(&urgent, nullptr, false));
    EXPECT_EQ(2u, m_pool.GetThreadCount());
    // The new thread takes the oldest packet first, then the urgent one, while the blocker
    // still holds the first thread.
    EXPECT_TRUE(urgentRan.WaitOpen());
    EXPECT_FALSE(release.IsOpen());
    EXPECT_TRUE(ordinaryRan.WaitOpen());
    release.Open();
    EXPECT_EQ(S_OK, m_pool.Destroy(INFINITE));
}

TEST_F(CWorkItemPoolTest, DestroyFromAPoolThreadIsRefused)
{
    ASSERT_EQ(S_OK, m_pool.Create(2, 60000));
    std::atomic<HRESULT> inner{S_OK};
    CFunctionItem item([&](HANDLE) { inner = m_pool.Destroy(INFINITE); });
    CDoneEvent done;
    ASSERT_EQ(S_OK, m_pool.QueueWorkItem(&item, done.Handle(), false));
    ASSERT_TRUE(done.WaitSet());
    EXPECT_EQ(kPossibleDeadlock, inner.load());
    EXPECT_TRUE(m_trace->Contains("A thread in the pool cannot shutdown the thread pool!!!", qltest::kError));
    CFunctionItem after([](HANDLE) {});
    EXPECT_EQ(E_ABORT, m_pool.QueueWorkItem(&after, nullptr, false)) << "the pool stays prepared";
    EXPECT_EQ(S_OK, m_pool.Destroy(INFINITE));
}

TEST_F(CWorkItemPoolTest, IdleThreadsLeaveAndTheNextItemStartsANewOne)
{
    ASSERT_EQ(S_OK, m_pool.Create(4, 1000));
    CDoneEvent first;
    CFunctionItem item([](HANDLE) {});
    ASSERT_EQ(S_OK, m_pool.QueueWorkItem(&item, first.Handle(), false));
    ASSERT_TRUE(first.WaitSet());
    EXPECT_EQ(1u, m_pool.GetThreadCount());

    ASSERT_TRUE(WaitThreadCount(0, 5000));
    EXPECT_TRUE(m_trace->Contains("Thread Timeout", qltest::kInfo));
    EXPECT_TRUE(m_trace->Contains("Removed thread from pool", qltest::kInfo));

    CDoneEvent second;
    ASSERT_EQ(S_OK, m_pool.QueueWorkItem(&item, second.Handle(), false));
    ASSERT_TRUE(second.WaitSet());
    EXPECT_EQ(1u, m_pool.GetThreadCount());
    EXPECT_EQ(2u, m_trace->Count("Creating new worker thread", qltest::kInfo));
    EXPECT_EQ(S_OK, m_pool.Destroy(INFINITE));
}

TEST_F(CWorkItemPoolTest, DestroyThatTimesOutKeepsTheRunningThread)
{
    ASSERT_EQ(S_OK, m_pool.Create(2, 60000));
    CGate started, release;
    std::atomic<bool> finished{false};
    CFunctionItem blocker(
        [&](HANDLE)
        {
            started.Open();
            release.WaitOpen();
            finished = true;
        });
    ASSERT_EQ(S_OK, m_pool.QueueWorkItem(&blocker, nullptr, false));
    ASSERT_TRUE(started.WaitOpen());

    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_WAIT_TIMEOUT), m_pool.Destroy(30));
    EXPECT_TRUE(m_trace->Contains("Wait Timeout (30 ms", qltest::kError));
    EXPECT_EQ(1u, m_pool.GetThreadCount()) << "a thread that still runs is not freed";
    release.Open();
    EXPECT_EQ(S_OK, m_pool.Destroy(INFINITE));
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(0u, m_pool.GetThreadCount());
}

TEST_F(CWorkItemPoolTest, DestroyJoinsMoreThreadsThanOneWaitCanHold)
{
    constexpr int kThreads = 80;
    ASSERT_EQ(S_OK, m_pool.Create(kThreads, 60000));
    CCountdown allStarted(kThreads);
    CGate release;
    std::atomic<int> finished{0};
    std::vector<std::unique_ptr<CFunctionItem>> items;
    for (int i = 0; i < kThreads; ++i)
    {
        items.push_back(std::make_unique<CFunctionItem>(
            [&](HANDLE)
            {
                allStarted.Arrive();
                release.WaitOpen();
                ++finished;
            }));
        ASSERT_EQ(S_OK, m_pool.QueueWorkItem(items.back().get(), nullptr, false));
    }
    ASSERT_TRUE(allStarted.WaitDone());
    EXPECT_EQ(static_cast<size_t>(kThreads), m_pool.GetThreadCount());
    release.Open();
    EXPECT_EQ(S_OK, m_pool.Destroy(INFINITE));
    EXPECT_EQ(kThreads, finished.load());
    EXPECT_EQ(0u, m_pool.GetThreadCount());
}

TEST_F(CWorkItemPoolTest, CanBeCreatedAgainAfterDestroy)
{
    ASSERT_EQ(S_OK, m_pool.Create(2, 60000));
    ASSERT_EQ(S_OK, m_pool.Destroy(INFINITE));
    ASSERT_EQ(S_OK, m_pool.Create(2, 60000));
    CDoneEvent done;
    CFunctionItem item([](HANDLE) {});
    ASSERT_EQ(S_OK, m_pool.QueueWorkItem(&item, done.Handle(), false));
    EXPECT_TRUE(done.WaitSet());
    EXPECT_EQ(S_OK, m_pool.Destroy(INFINITE));
}

TEST(CWorkItemPoolStatic, DefaultSizeIsTwiceTheProcessors)
{
    const unsigned processors = std::thread::hardware_concurrency();
    EXPECT_EQ(2 * static_cast<int>(processors == 0 ? 1 : processors), CWorkItemPool::GetDefaultPoolSize());
}
} // namespace
