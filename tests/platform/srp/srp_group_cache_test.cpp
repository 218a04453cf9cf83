// The shared group numbers: one copy per group for all sessions, safe to release under them and
// to use from several threads at once.
#include "platform/srp/srp_client.h"
#include "platform/srp/srp_group.h"
#include "platform/srp/srp_group_cache.h"
#include "platform/srp/srp_server.h"
#include "tests/platform/srp/srp_test_util.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace srp
{
namespace
{
// A whole exchange; true when both sides reach the same key.
bool Exchange(std::size_t group)
{
    CSrpServer server;
    CSrpClient client;
    std::vector<uint8_t> salt;
    std::vector<uint8_t> publicA;
    std::vector<uint8_t> publicB;
    std::vector<uint8_t> m1;
    std::vector<uint8_t> m2;
    std::vector<uint8_t> clientKey;
    std::vector<uint8_t> serverKey;
    // The chain runs from left to right, so each message is filled before the step that reads it,
    // and the first failure ends the exchange with false. Neither side sets a user name, which the
    // sessions allow.
    return server.Init(group) == SrpResult::Ok && server.SetPassword("pw") == SrpResult::Ok &&
           server.GenerateSalt(8, salt) == SrpResult::Ok && server.ComputeB(publicB) == SrpResult::Ok &&
           client.Init(group) == SrpResult::Ok && client.SetPassword("pw") == SrpResult::Ok &&
           client.SetSalt(salt) == SrpResult::Ok && client.ComputeA(publicA) == SrpResult::Ok &&
           client.ComputeProof(publicB, m1) == SrpResult::Ok &&
           server.VerifyClientProof(publicA, m1, m2) == SrpResult::Ok &&
           client.VerifyServerProof(m2) == SrpResult::Ok && client.GetKey(clientKey) == SrpResult::Ok &&
           server.GetKey(serverKey) == SrpResult::Ok && clientKey.size() == 40 && clientKey == serverKey;
}

TEST(SrpGroupCacheTest, OneCopyPerGroupUntilReleased)
{
    SharedGroupNumbers first;
    SharedGroupNumbers again;
    SharedGroupNumbers other;
    ASSERT_EQ(GetSharedGroupNumbers(4, first), SrpResult::Ok);
    ASSERT_EQ(GetSharedGroupNumbers(4, again), SrpResult::Ok);
    ASSERT_EQ(GetSharedGroupNumbers(5, other), SrpResult::Ok);
    // Compares the pointers, not the numbers: both calls must return the same copy.
    EXPECT_EQ(first, again);
    EXPECT_EQ(first->index, 4u);
    EXPECT_EQ(other->index, 5u);

    ReleaseSharedGroupNumbers();
    SharedGroupNumbers reloaded;
    ASSERT_EQ(GetSharedGroupNumbers(4, reloaded), SrpResult::Ok);
    // first still holds the old copy, so its memory cannot be reused and a new copy must have a
    // different address. Without that hold the comparison could fail by chance.
    EXPECT_NE(reloaded, first);
    EXPECT_EQ(BN_cmp(reloaded->N.Get(), first->N.Get()), 0);
    EXPECT_EQ(BN_cmp(reloaded->k.Get(), first->k.Get()), 0);

    SharedGroupNumbers none;
    // The first index past the table; the output pointer must stay null.
    EXPECT_EQ(GetSharedGroupNumbers(kGroupCount, none), SrpResult::UnknownGroup);
    EXPECT_FALSE(none);
}

// Sessions keep the numbers they started with when the table lets go of them.
TEST(SrpGroupCacheTest, ReleaseUnderRunningSessions)
{
    CSrpServer server;
    CSrpClient client;
    std::vector<uint8_t> salt;
    std::vector<uint8_t> publicA;
    std::vector<uint8_t> publicB;
    std::vector<uint8_t> m1;
    std::vector<uint8_t> m2;
    ASSERT_EQ(server.Init(4), SrpResult::Ok);
    ASSERT_EQ(client.Init(4), SrpResult::Ok);
    // Released between Init and the first use, so the sessions run on their own share of the
    // numbers from here on.
    ReleaseSharedGroupNumbers();
    ASSERT_EQ(server.SetPassword("pw"), SrpResult::Ok);
    ASSERT_EQ(server.GenerateSalt(8, salt), SrpResult::Ok);
    ASSERT_EQ(server.ComputeB(publicB), SrpResult::Ok);
    ASSERT_EQ(client.SetPassword("pw"), SrpResult::Ok);
    ASSERT_EQ(client.SetSalt(salt), SrpResult::Ok);
    ASSERT_EQ(client.ComputeA(publicA), SrpResult::Ok);
    // Released once more in mid-exchange, before the proofs need the numbers again.
    ReleaseSharedGroupNumbers();
    ASSERT_EQ(client.ComputeProof(publicB, m1), SrpResult::Ok);
    ASSERT_EQ(server.VerifyClientProof(publicA, m1, m2), SrpResult::Ok);
    EXPECT_EQ(client.VerifyServerProof(m2), SrpResult::Ok);
}

// Threads that load, use and release the same groups at once (the thread sanitizer build
// watches the shared Montgomery contexts here).
TEST(SrpGroupCacheTest, SessionsOnSeveralThreadsShareTheNumbers)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 4;
    // Starts from an empty table so that the threads race to load the numbers, not just to read
    // them.
    ReleaseSharedGroupNumbers();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // t is captured by value because the loop goes on changing it; failures is shared by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back(
            [t, &failures]
            {
                for (int round = 0; round < kRounds; ++round)
                {
                    // Even rounds use group 0 and odd rounds group 4, so the threads meet in both
                    // entries.
                    if (!Exchange(round % 2 == 0 ? 0 : 4))
                        ++failures;
                    // One thread empties the table once, after its second round, while others may
                    // be in the middle of an exchange; its third round then has to find or load
                    // group 0 again.
                    if (t == 0 && round == 1)
                        ReleaseSharedGroupNumbers();
                }
            });
    }
    // Joined before the count is read, and because destroying a std::thread that was not joined
    // would end the program.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
}
} // namespace
} // namespace srp
