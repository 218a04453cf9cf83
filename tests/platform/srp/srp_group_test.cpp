#include "platform/srp/big_int.h"
#include "platform/srp/srp_client.h"
#include "platform/srp/srp_group.h"
#include "platform/srp/srp_server.h"
#include "tests/platform/srp/srp_test_util.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <openssl/bn.h>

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
// Miller-Rabin to the bases 2, 3 and 5. OpenSSL's own check insists on 128 rounds for numbers of
// this size, minutes for the largest groups; for a fixed table, where the fault to catch is a
// mistyped digit, three bases are plenty.
bool IsProbablePrime(const BIGNUM* n)
{
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
    CBigInt minusOne;
    CBigInt odd;
    CBigInt base;
    CBigInt power;
    if (!context || BN_sub(minusOne.Get(), n, BN_value_one()) != 1 ||
        BN_copy(odd.Get(), minusOne.Get()) == nullptr)
        return false;
    int twos = 0;
    while (!BN_is_odd(odd.Get()))
    {
        if (BN_rshift1(odd.Get(), odd.Get()) != 1)
            return false;
        ++twos;
    }
    for (BN_ULONG witness : {2, 3, 5})
    {
        if (BN_set_word(base.Get(), witness) != 1 ||
            BN_mod_exp(power.Get(), base.Get(), odd.Get(), n, context.get()) != 1)
            return false;
        bool passes = BN_is_one(power.Get()) || BN_cmp(power.Get(), minusOne.Get()) == 0;
        for (int i = 1; i < twos && !passes; ++i)
        {
            if (BN_mod_sqr(power.Get(), power.Get(), n, context.get()) != 1)
                return false;
            passes = BN_cmp(power.Get(), minusOne.Get()) == 0;
        }
        if (!passes)
            return false;
    }
    return true;
}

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
    EXPECT_EQ(BN_num_bits(n.Get()), facts.bits);
    ASSERT_EQ(BN_rshift1(q.Get(), n.Get()), 1); // (N-1)/2, N being odd

    EXPECT_TRUE(IsProbablePrime(n.Get())) << "N of group " << facts.index;
    EXPECT_TRUE(IsProbablePrime(q.Get())) << "(N-1)/2 of group " << facts.index;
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
