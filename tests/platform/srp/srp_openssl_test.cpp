// Differential test against OpenSSL's own SRP arithmetic, over random credentials and secrets.
// OpenSSL deprecates those functions in 3.0; they serve here as an independent reference only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "platform/srp/big_int.h"
#include "platform/srp/srp_client.h"
#include "platform/srp/srp_group.h"
#include "platform/srp/srp_math.h"
#include "platform/srp/srp_server.h"
#include "tests/platform/srp/srp_test_util.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/srp.h>

namespace srp
{
namespace
{
using test::ToHex;

using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// Reads the bytes as an unsigned big-endian number; an empty vector gives zero. The owner wipes
// the number when it frees it, so a temporary made with FromBytes(...).get() lasts to the end of
// the full expression, long enough for the call that takes it.
Bignum FromBytes(const std::vector<uint8_t>& bytes)
{
    return Bignum(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), &BN_clear_free);
}

// Shortest big-endian form: leading zero bytes are gone and zero comes back as an empty vector.
// Where this is compared with our own output, that output must have the same form.
std::vector<uint8_t> BytesOf(const BIGNUM* value)
{
    std::vector<uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, bytes.data());
    return bytes;
}

// A failed conversion is recorded but does not stop the test, so the caller goes on with whatever
// bytes holds.
std::vector<uint8_t> BytesOf(const CBigInt& value)
{
    std::vector<uint8_t> bytes;
    EXPECT_EQ(value.ToBytes(bytes), SrpResult::Ok);
    return bytes;
}

std::vector<uint8_t> Random(std::size_t size)
{
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(size)), 1);
    return bytes;
}

// Printable, or any byte but NUL: OpenSSL takes user and password as C strings.
std::string RandomText(std::size_t size, bool printable)
{
    std::string text;
    // byte % 94 keeps the printable case within 0x21..0x7E, so 94 wraps to 0x21 and no blank
    // occurs. byte % 255 keeps the other within 1..255, so both 0 and 255 give 1 and a NUL cannot
    // cut the C string short.
    for (uint8_t byte : Random(size))
        text.push_back(static_cast<char>(printable ? 0x21 + byte % 94 : 1 + byte % 255));
    return text;
}

// Ties our group index to the name OpenSSL knows the same group by. The test checks that the pair
// really has the same N and g before it relies on it.
struct RfcGroup
{
    std::size_t index;
    const char* openSslId;
    int rounds;
};

// Found by googletest through the namespace of RfcGroup; without it a failing case would be shown
// as raw bytes.
void PrintTo(const RfcGroup& group, std::ostream* out)
{
    *out << "group " << group.index << " (" << group.openSslId << ")";
}

// Rounds fall from 6 to 1 as the modulus grows, because the cost of a modular exponentiation rises
// steeply with its size.
constexpr RfcGroup kRfcGroups[] = {
    {4, "1024", 6},  {7, "1536", 4},  {8, "2048", 4},  {9, "3072", 2},
    {10, "4096", 2}, {11, "6144", 1}, {12, "8192", 1},
};

class SrpOpenSslTest : public ::testing::TestWithParam<RfcGroup>
{
};

TEST_P(SrpOpenSslTest, AgreesWithOpenSsl)
{
    const RfcGroup& param = GetParam();
    SrpGroup group;
    ASSERT_EQ(GetGroup(param.index, group), SrpResult::Ok);
    // Points into OpenSSL's built-in table, so it is not freed here, nor are the N and g taken
    // from it.
    const SRP_gN* reference = SRP_get_default_gN(param.openSslId);
    ASSERT_NE(reference, nullptr);
    ASSERT_EQ(ToHex(BytesOf(reference->N)), ToHex(group.modulus)) << "N differs from OpenSSL's";
    // BN_get_word gives an all-ones word for a number that does not fit, which then fails the
    // comparison too.
    ASSERT_EQ(BN_get_word(reference->g), group.generator) << "g differs from OpenSSL's";
    const BIGNUM* n = reference->N;
    const BIGNUM* g = reference->g;
    SGroupNumbers numbers;
    ASSERT_EQ(LoadGroupNumbers(param.index, numbers), SrpResult::Ok);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);

    for (int round = 0; round < param.rounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        // Round 0 covers the empty user name; later rounds take 1 to 16 printable characters, as a
        // random byte of 35 gives 1 + 3 = 4.
        const std::string user = round == 0 ? std::string() : RandomText(1 + Random(1)[0] % 16, true);
        const std::string password = RandomText(1 + Random(1)[0] % 40, false);
        // OpenSSL reads the salt as a number, which would drop leading zero bytes.
        std::vector<uint8_t> salt = Random(16);
        salt[0] |= 0x80;
        // Round 0 also takes a = 1000: A = 2^1000 is shorter than N, so PAD(A) in u is put to work.
        const std::vector<uint8_t> a = round == 0 ? std::vector<uint8_t>{0x03, 0xE8} : Random(kSecretSize);
        const std::vector<uint8_t> b = Random(kSecretSize);

        // Reference values.
        Bignum x(SRP_Calc_x(FromBytes(salt).get(), user.c_str(), password.c_str()), &BN_clear_free);
        ASSERT_TRUE(x);
        Bignum v(BN_new(), &BN_clear_free);
        // v = g^x mod N. Both the reference B and the server's premaster secret are built on it,
        // so it has to come first.
        ASSERT_EQ(BN_mod_exp(v.get(), g, x.get(), n, context.get()), 1);
        Bignum refA(SRP_Calc_A(FromBytes(a).get(), n, g), &BN_clear_free);
        Bignum refB(SRP_Calc_B(FromBytes(b).get(), n, g, v.get()), &BN_clear_free);
        ASSERT_TRUE(refA && refB);
        // u hashes A and B, each padded to the length of N. In the 1024-bit group 2^1000 takes 126
        // bytes, so two zero bytes go in front of it.
        Bignum refU(SRP_Calc_u(refA.get(), refB.get(), n), &BN_clear_free);
        ASSERT_TRUE(refU);
        // The client gets S from B, x, a and u, the server from A, v, u and b. They share neither
        // secret exponent, yet must meet in the same number.
        Bignum clientS(SRP_Calc_client_key(n, refB.get(), g, x.get(), FromBytes(a).get(), refU.get()),
                       &BN_clear_free);
        Bignum serverS(SRP_Calc_server_key(refA.get(), v.get(), refU.get(), FromBytes(b).get(), n),
                       &BN_clear_free);
        ASSERT_TRUE(clientS && serverS);
        // Checks the reference against itself, since clientS serves as the expected value below.
        ASSERT_EQ(BN_cmp(clientS.get(), serverS.get()), 0);

        // The formulas on their own.
        CBigInt ourX;
        // Our side hashes the salt as bytes, OpenSSL as a number; the top bit set above keeps both
        // at 16 bytes.
        ASSERT_EQ(ComputeX(salt, user, AsBytes(password), ourX), SrpResult::Ok);
        EXPECT_EQ(ToHex(BytesOf(ourX)), ToHex(BytesOf(x.get())));
        CBigInt ourA;
        CBigInt ourB;
        CBigInt ourU;
        // A and B are taken from OpenSSL, so a difference in u points at ComputeU and not at our
        // exponentiation.
        ASSERT_EQ(ourA.SetBytes(BytesOf(refA.get())), SrpResult::Ok);
        ASSERT_EQ(ourB.SetBytes(BytesOf(refB.get())), SrpResult::Ok);
        ASSERT_EQ(ComputeU(numbers, ourA, ourB, ourU), SrpResult::Ok);
        EXPECT_EQ(ToHex(BytesOf(ourU)), ToHex(BytesOf(refU.get())));

        // The sessions, with a and b injected.
        CSrpClient client;
        CSrpServer server;
        ASSERT_EQ(client.Init(param.index), SrpResult::Ok);
        ASSERT_EQ(server.Init(param.index), SrpResult::Ok);
        ASSERT_EQ(client.SetUser(user), SrpResult::Ok);
        ASSERT_EQ(client.SetPassword(password), SrpResult::Ok);
        ASSERT_EQ(client.SetSalt(salt), SrpResult::Ok);
        // Fixing a here, and b on the server, makes A and B reproducible and so comparable with
        // the reference.
        ASSERT_EQ(client.SetSecretForTesting(a), SrpResult::Ok);
        ASSERT_EQ(server.SetUser(user), SrpResult::Ok);
        ASSERT_EQ(server.SetPassword(password), SrpResult::Ok);
        ASSERT_EQ(server.SetSalt(salt), SrpResult::Ok);
        ASSERT_EQ(server.SetSecretForTesting(b), SrpResult::Ok);

        std::vector<uint8_t> publicA;
        std::vector<uint8_t> publicB;
        ASSERT_EQ(client.ComputeA(publicA), SrpResult::Ok);
        ASSERT_EQ(server.ComputeB(publicB), SrpResult::Ok);
        EXPECT_EQ(ToHex(publicA), ToHex(BytesOf(refA.get())));
        EXPECT_EQ(ToHex(publicB), ToHex(BytesOf(refB.get())));

        std::vector<uint8_t> m1;
        std::vector<uint8_t> m2;
        // The messages cross in protocol order: the client needs B to make m1, the server needs A
        // and m1 to make m2, and the client then checks m2.
        ASSERT_EQ(client.ComputeProof(publicB, m1), SrpResult::Ok);
        ASSERT_EQ(server.VerifyClientProof(publicA, m1, m2), SrpResult::Ok);
        ASSERT_EQ(client.VerifyServerProof(m2), SrpResult::Ok);

        SecretBytes expectedKey;
        // K is expected to be the interleaved hash of OpenSSL's S, so a wrong premaster secret in
        // either session shows up as a different key.
        ASSERT_EQ(InterleaveHash(BytesOf(clientS.get()), expectedKey), SrpResult::Ok);
        std::vector<uint8_t> clientKey;
        std::vector<uint8_t> serverKey;
        ASSERT_EQ(client.GetKey(clientKey), SrpResult::Ok);
        ASSERT_EQ(server.GetKey(serverKey), SrpResult::Ok);
        EXPECT_EQ(ToHex(clientKey), ToHex(expectedKey));
        EXPECT_EQ(ToHex(serverKey), ToHex(expectedKey));
    }
}

// The suffix may hold letters and digits and has to be unique within the suite; the 1024-bit group
// becomes N1024.
INSTANTIATE_TEST_SUITE_P(RfcGroups, SrpOpenSslTest, ::testing::ValuesIn(kRfcGroups),
                         [](const ::testing::TestParamInfo<RfcGroup>& info)
                         { return std::string("N") + info.param.openSslId; });
} // namespace
} // namespace srp
