// Byte forms: the session key interleave, the proofs' minimal A and B, the raw salt.
#include "platform/srp/big_int.h"
#include "platform/srp/srp_client.h"
#include "platform/srp/srp_group.h"
#include "platform/srp/srp_math.h"
#include "platform/srp/srp_server.h"
#include "tests/platform/srp/srp_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace srp
{
namespace
{
using test::FromHex;
using test::ToHex;

// Checks the exact bytes that both sides have to hash alike, and that secret numbers carry the
// constant-time flag. The expected digests are put together here with Sha1Of and Concat instead of
// the library's own proof code, so a wrong order or padding there cannot cancel itself out. Forced
// secrets give public values of known or searched-for length, which random ones would rarely have.
std::vector<uint8_t> Sha1Of(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr), 1);
    digest.resize(size);
    return digest;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct InterleaveCase
{
    const char* name;
    const char* input;
    const char* even; // the bytes that feed the first digest
    const char* odd;  // and the second
};

void PrintTo(const InterleaveCase& interleave, std::ostream* out)
{
    *out << interleave.name;
}

// Leading zeros go first, then the first byte when an odd number remain.
constexpr InterleaveCase kInterleaveCases[] = {
    {"Empty", "", "", ""},
    {"ZeroOnly", "00", "", ""},
    {"SingleByteDropped", "05", "", ""},
    {"OddDropsFirst", "010203", "02", "03"},
    {"LeadingZerosThenOdd", "0000010203", "02", "03"},
    {"Even", "AABBCCDD", "AACC", "BBDD"},
    {"LeadingZeroThenEven", "00AABBCCDD", "AACC", "BBDD"},
    {"ZeroInsideKept", "0100FF00", "01FF", "0000"},
};

class SrpInterleaveTest : public ::testing::TestWithParam<InterleaveCase>
{
};

// The key takes one byte from each digest in turn: even[0], odd[0], even[1], odd[1] and so on,
// twice kDigestSize in all. For 010203 the first byte is dropped, 02 feeds the first digest and 03
// the second. Where nothing remains, both digests are those of empty input.
TEST_P(SrpInterleaveTest, SplitsAndInterleavesDigests)
{
    const InterleaveCase& c = GetParam();
    std::vector<uint8_t> even = Sha1Of(FromHex(c.even));
    std::vector<uint8_t> odd = Sha1Of(FromHex(c.odd));
    std::vector<uint8_t> expected;
    for (std::size_t i = 0; i < kDigestSize; ++i)
    {
        expected.push_back(even[i]);
        expected.push_back(odd[i]);
    }
    SecretBytes key;
    ASSERT_EQ(InterleaveHash(FromHex(c.input), key), SrpResult::Ok);
    EXPECT_EQ(ToHex(key), ToHex(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, SrpInterleaveTest, ::testing::ValuesIn(kInterleaveCases),
                         [](const ::testing::TestParamInfo<InterleaveCase>& info)
                         { return info.param.name; });

TEST(SrpBigIntTest, BigEndianForms)
{
    CBigInt value;
    ASSERT_EQ(value.SetBytes(FromHex("0000ABCD")), SrpResult::Ok);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(value.ToBytes(bytes), SrpResult::Ok);
    EXPECT_EQ(ToHex(bytes), "ABCD");
    // The second argument is a width: the two bytes ABCD are padded on the left to four.
    ASSERT_EQ(value.ToBytes(bytes, 4), SrpResult::Ok);
    EXPECT_EQ(ToHex(bytes), "0000ABCD");
    // ABCD needs two bytes, so a width of one is refused instead of cutting the number short.
    EXPECT_EQ(value.ToBytes(bytes, 1), SrpResult::BadValue);
    EXPECT_EQ(ToHex(bytes), "0000ABCD") << "a failed conversion leaves the output alone";

    // No bytes read as zero, and zero in turn has no bytes in its minimal form.
    ASSERT_EQ(value.SetBytes({}), SrpResult::Ok);
    EXPECT_TRUE(value.IsZero());
    ASSERT_EQ(value.ToBytes(bytes), SrpResult::Ok);
    EXPECT_TRUE(bytes.empty());
}

// 0001 and 01 are the same number. Only hashing the salt as it came gives two different x; a salt
// that went through CBigInt would lose its leading zero.
TEST(SrpSaltTest, SaltIsHashedAsRawBytes)
{
    CBigInt withZero;
    CBigInt without;
    ASSERT_EQ(ComputeX(FromHex("0001"), "alice", AsBytes("pw"), withZero), SrpResult::Ok);
    ASSERT_EQ(ComputeX(FromHex("01"), "alice", AsBytes("pw"), without), SrpResult::Ok);
    EXPECT_NE(BN_cmp(withZero.Get(), without.Get()), 0);
}

// With A and B both shorter than N, M1 and M2 must hash their minimal bytes, and the server must
// read an A that arrives padded as the same number.
TEST(SrpProofFormTest, ProofsHashMinimalBytesOfAAndB)
{
    constexpr std::size_t kGroup = 4;
    const std::string user = "carol";
    const std::string password = "correct horse";
    const std::vector<uint8_t> salt = FromHex("00112233445566778899");
    SrpGroup group;
    ASSERT_EQ(GetGroup(kGroup, group), SrpResult::Ok);

    // a = 1000 makes A = 2^1000, two bytes short of N.
    CSrpClient client;
    ASSERT_EQ(client.Init(kGroup), SrpResult::Ok);
    ASSERT_EQ(client.SetUser(user), SrpResult::Ok);
    ASSERT_EQ(client.SetPassword(password), SrpResult::Ok);
    ASSERT_EQ(client.SetSalt(salt), SrpResult::Ok);
    // 03E8 is 1000, and group 4 has generator 2. The secret must be set before ComputeA, which
    // would otherwise draw a random one.
    ASSERT_EQ(client.SetSecretForTesting(FromHex("03E8")), SrpResult::Ok);
    std::vector<uint8_t> publicA;
    ASSERT_EQ(client.ComputeA(publicA), SrpResult::Ok);
    ASSERT_EQ(publicA.size(), group.modulus.size() - 2);
    // 2^1000 is below the 1024-bit N, so it is not reduced. Bit 1000 is the lowest bit of the
    // 126th byte from the end, hence a leading 01 and 126 bytes against the 128 of N.
    ASSERT_EQ(publicA[0], 0x01);

    // The first small b whose B is shorter than N.
    CSrpServer server;
    std::vector<uint8_t> publicB;
    // The empty publicB forces the first round, and the loop ends once B is shorter than N. At
    // least about one value in 256 has a zero top byte, so 5000 tries are ample.
    for (unsigned b = 1; b < 5000 && (publicB.empty() || publicB.size() == group.modulus.size()); ++b)
    {
        // ComputeB can run only once per session, so each b needs a new server. The last one is
        // kept: it holds the b that belongs to the short publicB and verifies the proof below.
        server = CSrpServer();
        ASSERT_EQ(server.Init(kGroup), SrpResult::Ok);
        ASSERT_EQ(server.SetUser(user), SrpResult::Ok);
        ASSERT_EQ(server.SetPassword(password), SrpResult::Ok);
        ASSERT_EQ(server.SetSalt(salt), SrpResult::Ok);
        // b as two big-endian bytes: 300 becomes 01 2C.
        ASSERT_EQ(server.SetSecretForTesting(std::vector<uint8_t>{uint8_t(b >> 8), uint8_t(b)}),
                  SrpResult::Ok);
        ASSERT_EQ(server.ComputeB(publicB), SrpResult::Ok);
    }
    ASSERT_LT(publicB.size(), group.modulus.size());
    ASSERT_NE(publicB[0], 0);

    std::vector<uint8_t> m1;
    ASSERT_EQ(client.ComputeProof(publicB, m1), SrpResult::Ok);
    // 128 - 126 = 2 zero bytes in front bring A to the full width of N.
    std::vector<uint8_t> paddedA(group.modulus.size() - publicA.size(), 0);
    paddedA.insert(paddedA.end(), publicA.begin(), publicA.end());
    std::vector<uint8_t> m2;
    ASSERT_EQ(server.VerifyClientProof(paddedA, m1, m2), SrpResult::Ok);
    ASSERT_EQ(client.VerifyServerProof(m2), SrpResult::Ok);
    std::vector<uint8_t> key;
    ASSERT_EQ(client.GetKey(key), SrpResult::Ok);
    ASSERT_EQ(key.size(), kKeySize);

    std::vector<uint8_t> hashN = Sha1Of(group.modulus);
    // The generator is hashed as a single byte, which is enough for the 2 of this group.
    std::vector<uint8_t> hashG = Sha1Of({static_cast<uint8_t>(group.generator)});
    for (std::size_t i = 0; i < hashN.size(); ++i)
        hashN[i] ^= hashG[i];
    std::vector<uint8_t> userBytes(user.begin(), user.end());
    // M1 is the hash of H(N) xor H(g), H(user), the salt, A, B and the key, in that order. publicA
    // is the short form although the server was sent the padded one, so both sides must have
    // hashed the minimal bytes.
    std::vector<uint8_t> expectedM1 = Sha1Of(Concat({hashN, Sha1Of(userBytes), salt, publicA, publicB, key}));
    EXPECT_EQ(ToHex(m1), ToHex(expectedM1));
    EXPECT_EQ(ToHex(m2), ToHex(Sha1Of(Concat({publicA, m1, key}))));
}
// Every number that holds a secret keeps OpenSSL on its constant-time paths, whatever the
// number the caller passed in was marked as.
TEST(SrpConstantTimeTest, SecretsCarryTheConstantTimeFlag)
{
    auto flagged = [](const CBigInt& value) { return BN_get_flags(value.Get(), BN_FLG_CONSTTIME) != 0; };
    SGroupNumbers group;
    ASSERT_EQ(LoadGroupNumbers(4, group), SrpResult::Ok);

    EXPECT_TRUE(flagged(CBigInt(kSecret)));
    // The flag is not there by default. The plain CBigInt outputs below can therefore only get it
    // from the functions that fill them.
    EXPECT_FALSE(flagged(CBigInt()));

    for (bool forcedByTest : {false, true})
    {
        SCOPED_TRACE(forcedByTest ? "forced secret" : "random secret");
        SecretBytes forced;
        if (forcedByTest)
            forced = {0x03, 0xE8};
        CBigInt secret;
        ASSERT_EQ(ChooseSecret(nullptr, forced, secret), SrpResult::Ok);
        EXPECT_TRUE(flagged(secret));
        // The forced secret is used up by the call, so it cannot serve a second time; in the
        // random round it was empty from the start.
        EXPECT_TRUE(forced.empty());
    }

    CBigInt x;
    CBigInt v;
    ASSERT_EQ(ComputeX(FromHex("0102"), "alice", AsBytes("pw"), x), SrpResult::Ok);
    // v is checked as well as x, because the server computes its S from it.
    ASSERT_EQ(ComputeVerifier(group, x, v), SrpResult::Ok);
    EXPECT_TRUE(flagged(x));
    EXPECT_TRUE(flagged(v));

    CBigInt a;
    CBigInt b;
    CBigInt publicA;
    CBigInt publicB;
    CBigInt u;
    CBigInt clientS;
    CBigInt serverS;
    // An empty forced secret makes ChooseSecret draw a random one, for a and for b.
    SecretBytes none;
    ASSERT_EQ(ChooseSecret(nullptr, none, a), SrpResult::Ok);
    ASSERT_EQ(ChooseSecret(nullptr, none, b), SrpResult::Ok);
    ASSERT_EQ(ComputeClientPublic(group, a, publicA), SrpResult::Ok);
    ASSERT_EQ(ComputeServerPublic(group, v, b, publicB), SrpResult::Ok);
    // u is made from the two public values, so it is not among the numbers checked for the flag.
    ASSERT_EQ(ComputeU(group, publicA, publicB, u), SrpResult::Ok);
    ASSERT_EQ(ComputeClientPremaster(group, publicB, x, a, u, clientS), SrpResult::Ok);
    ASSERT_EQ(ComputeServerPremaster(group, publicA, v, u, b, serverS), SrpResult::Ok);
    EXPECT_TRUE(flagged(clientS));
    EXPECT_TRUE(flagged(serverS));
    // Both sides must still reach the same S by their different formulas, so the flag must not
    // change the result.
    EXPECT_EQ(BN_cmp(clientS.Get(), serverS.Get()), 0);
}
} // namespace
} // namespace srp
