#include "platform/srp/big_int.h"
#include "platform/srp/srp_client.h"
#include "platform/srp/srp_group.h"
#include "platform/srp/srp_server.h"
#include "tests/platform/srp/srp_test_util.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace srp
{
namespace
{
struct GroupFacts
{
    std::size_t index;
    int bits;
    uint32_t generator;
};

void PrintTo(const GroupFacts& facts, std::ostream* out)
{
    *out << "group " << facts.index;
}

// Bit lengths and generators as srp-groups.txt gives them, typed in independently of the table.
constexpr GroupFacts kGroupFacts[] = {
    {0, 512, 2},  {1, 640, 2},  {2, 768, 2},  {3, 768, 7},   {4, 1024, 2},  {5, 1024, 5},   {6, 1280, 2},
    {7, 1536, 2}, {8, 2048, 2}, {9, 3072, 5}, {10, 4096, 5}, {11, 6144, 5}, {12, 8192, 19},
};

class SrpGroupTest : public ::testing::TestWithParam<GroupFacts>
{
};

TEST_P(SrpGroupTest, MatchesTheDataFileAndIsASafePrime)
{
    const GroupFacts& facts = GetParam();
    SrpGroup group;
    ASSERT_EQ(GetGroup(facts.index, group), SrpResult::Ok);
    EXPECT_EQ(group.index, facts.index);
    EXPECT_EQ(group.bits, facts.bits);
    EXPECT_EQ(group.generator, facts.generator);
    EXPECT_EQ(group.modulus.size(), static_cast<std::size_t>(facts.bits) / 8);

    CBigInt n;
    CBigInt q;
    ASSERT_EQ(n.SetBytes(group.modulus), SrpResult::Ok);
    EXPECT_EQ(mp_count_bits(n.Get()), facts.bits);
    ASSERT_EQ(mp_sub_d(n.Get(), 1, q.Get()), MP_OKAY);
    ASSERT_EQ(mp_div_2(q.Get(), q.Get()), MP_OKAY);

    // LibTomMath runs Miller-Rabin to bases 2 and 3 and a strong Lucas test (BPSW) before the
    // random-base rounds; one of those is plenty for a fixed table.
    constexpr int trials = 1;
    mp_bool prime = MP_NO;
    ASSERT_EQ(mp_prime_is_prime(n.Get(), trials, &prime), MP_OKAY);
    EXPECT_EQ(prime, MP_YES) << "N of group " << facts.index;
    ASSERT_EQ(mp_prime_is_prime(q.Get(), trials, &prime), MP_OKAY);
    EXPECT_EQ(prime, MP_YES) << "(N-1)/2 of group " << facts.index;
}

INSTANTIATE_TEST_SUITE_P(AllGroups, SrpGroupTest, ::testing::ValuesIn(kGroupFacts),
                         [](const ::testing::TestParamInfo<GroupFacts>& info)
                         { return "Group" + std::to_string(info.param.index); });

TEST(SrpGroupTableTest, IndicesPastTheTableAreUnknownGroups)
{
    EXPECT_EQ(GroupCount(), std::size(kGroupFacts));
    for (std::size_t index :
         {std::size(kGroupFacts), std::size_t{14}, std::numeric_limits<std::size_t>::max()})
    {
        SrpGroup group;
        EXPECT_EQ(GetGroup(index, group), SrpResult::UnknownGroup) << index;
        CSrpClient client;
        EXPECT_EQ(client.Init(index), SrpResult::UnknownGroup) << index;
        CSrpServer server;
        EXPECT_EQ(server.Init(index), SrpResult::UnknownGroup) << index;
        // A failed Init leaves the session unusable rather than half set up.
        EXPECT_EQ(client.SetPassword("password"), SrpResult::BadState);
    }
}
} // namespace
} // namespace srp
