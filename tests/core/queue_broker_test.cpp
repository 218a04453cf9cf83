#include "core/queue_broker.h"

#include "core/work_item_pool.h"
#include "tests/core/pool_test_items.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

namespace
{
using qltest::CFunctionTask;
using qltest::CGate;
using rv::utils::CQueueBroker;
using rv::utils::CWorkItemQueue;

class CQueueBrokerTest : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        ASSERT_EQ(S_OK, m_pool.Create(4, 60000));
        ASSERT_EQ(S_OK, m_broker.Initialize(&m_pool));
    }
    void TearDown() override
    {
        EXPECT_EQ(S_OK, m_pool.Destroy(INFINITE));
        CLiveObjectFixture::TearDown();
    }

    CWorkItemQueue* Reference()
    {
        CWorkItemQueue* queue = nullptr;
        EXPECT_EQ(S_OK, m_broker.ReferenceQueue(&queue));
        EXPECT_NE(nullptr, queue);
        return queue;
    }

    rv::utils::CWorkItemPool m_pool;
    CQueueBroker m_broker;
};

TEST_F(CQueueBrokerTest, InitializeNeedsAPool)
{
    CQueueBroker broker;
    EXPECT_EQ(E_INVALIDARG, broker.Initialize(nullptr));
    EXPECT_EQ(0u, m_trace->Count("", qltest::kError));
}

TEST_F(CQueueBrokerTest, ReusesReleasedQueuesFirstInFirstOut)
{
    CWorkItemQueue* a = Reference();
    CWorkItemQueue* b = Reference();
    EXPECT_NE(a, b);
    EXPECT_TRUE(m_trace->Contains("ReferenceQueue(", qltest::kInfo));
    EXPECT_TRUE(m_trace->Contains("0 free, 2 busy", qltest::kInfo));

    EXPECT_EQ(S_OK, m_broker.ReleaseQueue(b));
    EXPECT_EQ(S_OK, m_broker.ReleaseQueue(a));
    EXPECT_TRUE(m_trace->Contains("2 free, 0 busy", qltest::kInfo));

    EXPECT_EQ(b, Reference()) << "the queue released first comes back first";
    EXPECT_EQ(a, Reference());
    CWorkItemQueue* c = Reference();
    EXPECT_NE(a, c);
    EXPECT_NE(b, c);
    EXPECT_EQ(3u, m_broker.GetBusyCount());
    for (CWorkItemQueue* q : {a, b, c})
        EXPECT_EQ(S_OK, m_broker.ReleaseQueue(q));
}

// A user may give a queue back while a task of it still runs (a sink that blocks on a closed
// connection): the next user must not wait behind that task.
TEST_F(CQueueBrokerTest, AQueueGivenBackWhileItsTaskRunsIsNotLentUntilItIsIdle)
{
    CWorkItemQueue* busy = Reference();
    CGate started, release, done;
    auto blocking = std::make_unique<CFunctionTask>(
        [&](HANDLE)
        {
            started.Open();
            release.WaitOpen();
            done.Open();
        });
    ASSERT_TRUE(busy->Add(blocking.get(), 0, 1));
    blocking.release();
    ASSERT_TRUE(started.WaitOpen());
    EXPECT_EQ(S_OK, m_broker.ReleaseQueue(busy));

    CWorkItemQueue* next = Reference();
    EXPECT_NE(busy, next) << "the queue still runs a task";
    CGate ran;
    auto task = std::make_unique<CFunctionTask>([&](HANDLE) { ran.Open(); });
    ASSERT_TRUE(next->Add(task.get(), 0, 1));
    task.release();
    EXPECT_TRUE(ran.WaitOpen()) << "the new user's task runs while the old one blocks";

    release.Open();
    ASSERT_TRUE(done.WaitOpen());
    // The run ends just after its task returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qltest::kWaitMs);
    while (busy->IsLaunched() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(busy->IsLaunched());
    EXPECT_EQ(busy, Reference()) << "idle again, it is lent as before";
    for (CWorkItemQueue* q : {busy, next})
        EXPECT_EQ(S_OK, m_broker.ReleaseQueue(q));
}

TEST_F(CQueueBrokerTest, LentQueuesRunTasksOnThePool)
{
    CWorkItemQueue* queue = Reference();
    CGate ran;
    auto task = std::make_unique<CFunctionTask>([&](HANDLE) { ran.Open(); });
    ASSERT_TRUE(queue->Add(task.get(), 0, 1));
    task.release();
    EXPECT_TRUE(ran.WaitOpen());
    EXPECT_EQ(S_OK, m_broker.ReleaseQueue(queue));
}

// On a pool of one thread, a queue whose task blocks until another queue's task ran: that
// needs the broker's queues to get a thread of their own when none is free.
TEST_F(CQueueBrokerTest, QueuesForBlockingTasksNeverWaitForAFreeThread)
{
    rv::utils::CWorkItemPool pool;
    ASSERT_EQ(S_OK, pool.Create(1, 60000));
    CQueueBroker broker;
    ASSERT_EQ(S_OK, broker.Initialize(&pool, rv::utils::CWorkItem::kTypeNeedsThread));
    CWorkItemQueue* blocked = nullptr;
    CWorkItemQueue* other = nullptr;
    ASSERT_EQ(S_OK, broker.ReferenceQueue(&blocked));
    ASSERT_EQ(S_OK, broker.ReferenceQueue(&other));
    CGate otherRan, blockedDone;
    auto waiting = std::make_unique<CFunctionTask>(
        [&](HANDLE)
        {
            if (otherRan.WaitOpen())
                blockedDone.Open();
        });
    ASSERT_TRUE(blocked->Add(waiting.get(), 0, 1));
    waiting.release();
    auto freeing = std::make_unique<CFunctionTask>([&](HANDLE) { otherRan.Open(); });
    ASSERT_TRUE(other->Add(freeing.get(), 0, 1));
    freeing.release();
    EXPECT_TRUE(blockedDone.WaitOpen());
    EXPECT_EQ(2u, pool.GetThreadCount()) << "one more than the pool's size";
    EXPECT_EQ(S_OK, pool.Destroy(INFINITE));
    EXPECT_EQ(S_OK, broker.ReleaseQueue(blocked));
    EXPECT_EQ(S_OK, broker.ReleaseQueue(other));
}

TEST_F(CQueueBrokerTest, ReleasingAQueueItNeverLentIsTracedAndAnsweredSOk)
{
    CWorkItemQueue stranger;
    EXPECT_EQ(S_OK, m_broker.ReleaseQueue(&stranger));
    char expected[64];
    std::snprintf(expected, sizeof expected, "Queue %016llX not found",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&stranger)));
    EXPECT_TRUE(m_trace->Contains(expected, qltest::kError));
    EXPECT_EQ(0u, m_broker.GetFreeCount()) << "the stranger is not taken in";

    CWorkItemQueue* lent = Reference();
    EXPECT_EQ(S_OK, m_broker.ReleaseQueue(lent));
    m_trace->Clear();
    EXPECT_EQ(S_OK, m_broker.ReleaseQueue(lent)) << "a second release finds it free, not busy";
    EXPECT_TRUE(m_trace->Contains("not found", qltest::kError));
    EXPECT_EQ(1u, m_broker.GetFreeCount());

    EXPECT_EQ(E_INVALIDARG, m_broker.ReleaseQueue(nullptr));
    EXPECT_TRUE(m_trace->Contains("queue == NULL", qltest::kError));
    EXPECT_EQ(E_POINTER, m_broker.ReferenceQueue(nullptr));
}

TEST_F(CQueueBrokerTest, DestroyFreesOnlyTheFreeQueues)
{
    CWorkItemQueue* busy = Reference();
    CWorkItemQueue* spare = Reference();
    EXPECT_EQ(S_OK, m_broker.ReleaseQueue(spare));

    m_broker.Destroy();
    EXPECT_TRUE(m_trace->Contains("====> FATAL - 1 queues still busy during destroy call.  leaking them!",
                                  qltest::kError));
    EXPECT_TRUE(m_trace->Contains("Destroying 1 free queues", qltest::kInfo));
    EXPECT_EQ(0u, m_broker.GetFreeCount());
    EXPECT_EQ(1u, m_broker.GetBusyCount());

    // The busy queue still works for its user, and given back later it is freed with the broker.
    CGate ran;
    auto task = std::make_unique<CFunctionTask>([&](HANDLE) { ran.Open(); });
    ASSERT_TRUE(busy->Add(task.get(), 0, 1));
    task.release();
    EXPECT_TRUE(ran.WaitOpen());
    EXPECT_EQ(S_OK, m_broker.ReleaseQueue(busy));
    EXPECT_EQ(1u, m_broker.GetFreeCount());
}

TEST_F(CQueueBrokerTest, UninitialisedBrokerLendsNoQueue)
{
    CQueueBroker broker;
    CWorkItemQueue* queue = reinterpret_cast<CWorkItemQueue*>(this);
    EXPECT_EQ(E_INVALIDARG, broker.ReferenceQueue(&queue));
    EXPECT_EQ(nullptr, queue);
    EXPECT_EQ(0u, broker.GetBusyCount());
}
} // namespace
