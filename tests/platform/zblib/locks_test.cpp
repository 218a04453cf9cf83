/*
 * Checks mutual exclusion by starting real threads against one lock and watching what they can
 * enter. The scoped-lock tests look at ownership from a second thread, since the owner can always
 * enter again. The stress tests let threads collide on purpose and read their verdict after
 * joining them.
 */
#include "platform/zblib/critical_section.h"
#include "platform/zblib/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
// True when a new thread cannot enter the lock, so it also reports a lock held by the caller.
// Trying from the calling thread would succeed through re-entry and prove nothing. The join makes
// reading `free` race-free.
bool HeldByAnotherThread(zbLib::CCriticalSection& lock)
{
    bool free = false;
    std::thread probe(
        [&]
        {
            if (lock.TryEnter())
            {
                free = true;
                lock.Leave();
            }
        });
    probe.join();
    return !free;
}

TEST(ScopedLock, EntersLeavesEarlyAndEntersAgain)
{
    zbLib::CCriticalSection lock;
    {
        zbLib::CScopedLock guard(lock, INFINITE, 0);
        EXPECT_EQ(TRUE, guard.IsLocked());
        EXPECT_TRUE(HeldByAnotherThread(lock));
        guard.Leave();
        EXPECT_EQ(FALSE, guard.IsLocked());
        EXPECT_FALSE(HeldByAnotherThread(lock));
        guard.Leave(); // a second leave does nothing
        EXPECT_EQ(TRUE, guard.Enter());
        EXPECT_TRUE(HeldByAnotherThread(lock));
    }
    // The guard was entered again after its early leave, so its destructor has to release once
    // more.
    EXPECT_FALSE(HeldByAnotherThread(lock));
}

TEST(ScopedLock, IsReentrant)
{
    zbLib::CCriticalSection lock;
    zbLib::CScopedLock outer(lock);
    zbLib::CScopedLock inner(lock);
    EXPECT_EQ(TRUE, inner.IsLocked());
}

TEST(ScopedLock, TimesOutWhileAnotherThreadHoldsIt)
{
    zbLib::CCriticalSection lock;
    zbLib::CScopedLock guard(lock);
    std::thread other(
        [&]
        {
            zbLib::CScopedLock attempt(lock, 20, 0);
            EXPECT_EQ(FALSE, attempt.IsLocked());
        });
    other.join();
}

TEST(ScopedLock, SerialisesWriters)
{
    zbLib::CCriticalSection lock;
    // A plain int, so the lock alone prevents lost updates: 8 threads times 10000 gives 80000.
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 10000; ++i)
                {
                    zbLib::CScopedLock guard(lock);
                    ++counter;
                }
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(80000, counter);
}

TEST(RWLock, ReadersShareWritersExclude)
{
    zbLib::CRWLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> maxReaders{0};
    std::atomic<bool> overlapWithWriter{false};
    std::atomic<bool> writing{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    // Thread 0 writes on every tenth pass, 200 times in all; the other passes
                    // read.
                    if (t == 0 && i % 10 == 0)
                    {
                        zbLib::CExclusiveLock guard(lock);
                        // The writer sets its flag before reading `readers`, and a reader counts
                        // itself before reading `writing`. If both were inside together, at least
                        // one would notice.
                        writing = true;
                        if (readers.load() != 0)
                            overlapWithWriter = true;
                        writing = false;
                    }
                    else
                    {
                        zbLib::CSharedLock guard(lock);
                        const int now = ++readers;
                        int seen = maxReaders.load();
                        while (now > seen && !maxReaders.compare_exchange_weak(seen, now))
                        {
                        }
                        if (writing.load())
                            overlapWithWriter = true;
                        --readers;
                    }
                }
            });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(overlapWithWriter.load());
}
} // namespace
