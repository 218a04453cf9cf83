// The RFC 5054 Appendix B vectors: user "alice", password "password123", the 1024-bit group.
#include "platform/srp/big_int.h"
#include "platform/srp/srp_client.h"
#include "platform/srp/srp_math.h"
#include "platform/srp/srp_server.h"
#include "tests/platform/srp/srp_test_util.h"

#include <gtest/gtest.h>

namespace srp
{
namespace
{
using test::FromHex;
using test::ToHex;

// An index into the group table, not a size in bits.
constexpr std::size_t kGroup1024 = 4;
constexpr std::string_view kUser = "alice";
constexpr std::string_view kPassword = "password123";
// Like the other hex constants, blanks included, this has to pass through FromHex before use; user
// and password above are plain text.
constexpr std::string_view kSalt = "BEB25379 D1A8581E B5A72767 3A2441EE";
// The multiplier k, a SHA-1 hash over N and the padded g, hence 20 bytes. It depends on the group
// alone, not on the credentials.
constexpr std::string_view kK = "7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F";
constexpr std::string_view kX = "94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124";
constexpr std::string_view kV = "7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1"
                                "822223CA 1A605B53 0E379BA4 729FDC59 F105B478 7E5186F5 C671085A 1447B52A"
                                "48CF1970 B4FB6F84 00BBF4CE BFBB1681 52E08AB5 EA53D15C 1AFF87B2 B9DA6E04"
                                "E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245 DB2BE315 E2099AFB";
// The secret exponents a and b, 32 bytes each. The public values A and B made from them are
// kPublicA and kPublicB.
constexpr std::string_view kA = "60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393";
constexpr std::string_view kB = "E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20";
constexpr std::string_view kPublicA =
    "61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890"
    "3211C046 92272D8B 2D1A5358 A2CF1B6E 0BFCF99F 921530EC 8E393561 79EAE45E"
    "42BA92AE ACED8251 71E1E8B9 AF6D9C03 E1327F44 BE087EF0 6530E69F 66615261"
    "EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36 72FAC47B 0769447B";
constexpr std::string_view kPublicB =
    "BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964"
    "DC46A067 0DD125B9 5A981652 236F99D9 B681CBF8 7837EC99 6C6DA044 53728610"
    "D0C6DDB5 8B318885 D7D82C7F 8DEB75CE 7BD4FBAA 37089E6F 9C6059F3 88838E7A"
    "00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 A8E3FB00 4B117B58";
constexpr std::string_view kU = "CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019";
// The premaster secret S, which client and server reach by different formulas.
constexpr std::string_view kPremaster =
    "B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3"
    "59B48220 F7C4693C 9AE12B0A 6F67809F 0876E2D0 13800D6C 41BB59B6 D5979B5C"
    "00A172B4 A2A5903A 0BDCAF8A 709585EB 2AFAFA8F 3499B200 210DCC1F 10EB3394"
    "3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE 8A469FFE CA686E5A";

std::string Hex(const CBigInt& value)
{
    std::vector<uint8_t> bytes;
    EXPECT_EQ(value.ToBytes(bytes), SrpResult::Ok);
    return ToHex(bytes);
}

// Drops the blanks of a constant and brings it to upper case, so "BEB25379 D1A8581E" can be
// compared with ToHex output as "BEB25379D1A8581E".
std::string Hex(std::string_view spaced)
{
    return ToHex(FromHex(spaced));
}

// Returns its own argument, so that a number can be filled inside the argument list that uses it
// and still be at hand by name afterwards.
CBigInt& Load(CBigInt& value, std::string_view spaced)
{
    EXPECT_EQ(value.SetBytes(FromHex(spaced)), SrpResult::Ok);
    return value;
}

class SrpRfc5054Test : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so the tests can take m_group as
    // loaded.
    void SetUp() override { ASSERT_EQ(LoadGroupNumbers(kGroup1024, m_group), SrpResult::Ok); }

    SGroupNumbers m_group;
    std::vector<uint8_t> m_salt = FromHex(kSalt);
};

TEST_F(SrpRfc5054Test, DerivedValuesMatch)
{
    // k is not computed in this test; it comes with the group from LoadGroupNumbers.
    EXPECT_EQ(Hex(m_group.k), Hex(kK));

    CBigInt x;
    ASSERT_EQ(ComputeX(m_salt, kUser, AsBytes(kPassword), x), SrpResult::Ok);
    EXPECT_EQ(Hex(x), Hex(kX));

    CBigInt v;
    // Goes on from the computed x, not from kX, so an error in x would show in v and in both
    // premaster secrets as well.
    ASSERT_EQ(ComputeVerifier(m_group, x, v), SrpResult::Ok);
    EXPECT_EQ(Hex(v), Hex(kV));

    CBigInt publicA;
    CBigInt publicB;
    CBigInt u;
    // A and B are the published values, which keeps u independent of any exponentiation. Both stay
    // loaded for the premaster secrets below.
    ASSERT_EQ(ComputeU(m_group, Load(publicA, kPublicA), Load(publicB, kPublicB), u), SrpResult::Ok);
    EXPECT_EQ(Hex(u), Hex(kU));

    CBigInt a;
    CBigInt b;
    CBigInt clientS;
    CBigInt serverS;
    // The client works from the other side's B with x and its own a, the server from A with v and
    // its own b. The u computed above goes into both.
    ASSERT_EQ(ComputeClientPremaster(m_group, publicB, x, Load(a, kA), u, clientS), SrpResult::Ok);
    ASSERT_EQ(ComputeServerPremaster(m_group, publicA, v, u, Load(b, kB), serverS), SrpResult::Ok);
    EXPECT_EQ(Hex(clientS), Hex(kPremaster));
    EXPECT_EQ(Hex(serverS), Hex(kPremaster));
}

// The sessions, with a and b injected, reach the RFC's A, B and premaster secret (seen through K).
TEST_F(SrpRfc5054Test, SessionsReachTheVectors)
{
    CSrpClient client;
    ASSERT_EQ(client.Init(kGroup1024), SrpResult::Ok);
    ASSERT_EQ(client.SetUser(kUser), SrpResult::Ok);
    ASSERT_EQ(client.SetPassword(kPassword), SrpResult::Ok);
    ASSERT_EQ(client.SetSecretForTesting(FromHex(kA)), SrpResult::Ok);
    CSrpServer server;
    ASSERT_EQ(server.Init(kGroup1024), SrpResult::Ok);
    ASSERT_EQ(server.SetUser(kUser), SrpResult::Ok);
    ASSERT_EQ(server.SetPassword(kPassword), SrpResult::Ok);
    // The server needs the salt before ComputeB, because B contains the verifier and the verifier
    // depends on the salt through x.
    ASSERT_EQ(server.SetSalt(m_salt), SrpResult::Ok);
    ASSERT_EQ(server.SetSecretForTesting(FromHex(kB)), SrpResult::Ok);

    std::vector<uint8_t> publicA;
    std::vector<uint8_t> publicB;
    ASSERT_EQ(client.ComputeA(publicA), SrpResult::Ok);
    ASSERT_EQ(server.ComputeB(publicB), SrpResult::Ok);
    EXPECT_EQ(ToHex(publicA), Hex(kPublicA));
    EXPECT_EQ(ToHex(publicB), Hex(kPublicB));

    std::vector<uint8_t> m1;
    std::vector<uint8_t> m2;
    // The client gets the salt only now, after ComputeA: A is g^a mod N and does not involve it,
    // just as in a real exchange where the salt arrives from the server. The proof does need it,
    // through x.
    ASSERT_EQ(client.SetSalt(m_salt), SrpResult::Ok);
    ASSERT_EQ(client.ComputeProof(publicB, m1), SrpResult::Ok);
    // Takes the client's A along with m1, since the server's premaster secret cannot be computed
    // without it.
    ASSERT_EQ(server.VerifyClientProof(publicA, m1, m2), SrpResult::Ok);
    ASSERT_EQ(client.VerifyServerProof(m2), SrpResult::Ok);

    SecretBytes expectedKey;
    // The expected K is derived from the published S, so both sessions are held to the vector and
    // not merely to each other.
    ASSERT_EQ(InterleaveHash(FromHex(kPremaster), expectedKey), SrpResult::Ok);
    std::vector<uint8_t> clientKey;
    std::vector<uint8_t> serverKey;
    ASSERT_EQ(client.GetKey(clientKey), SrpResult::Ok);
    ASSERT_EQ(server.GetKey(serverKey), SrpResult::Ok);
    EXPECT_EQ(ToHex(clientKey), ToHex(expectedKey));
    EXPECT_EQ(ToHex(serverKey), ToHex(expectedKey));
}
} // namespace
} // namespace srp
