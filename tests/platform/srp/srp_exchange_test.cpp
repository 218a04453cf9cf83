// Whole exchanges between a client and a server session: agreement, refusal, and misuse.
#include "platform/srp/big_int.h"
#include "platform/srp/srp_client.h"
#include "platform/srp/srp_group.h"
#include "platform/srp/srp_math.h"
#include "platform/srp/srp_server.h"
#include "tests/platform/srp/srp_test_util.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/provider.h>

namespace srp
{
namespace
{
using test::FromHex;

// Drives a client and a server session against each other in one process, with the fixture holding
// both sessions and the messages that pass between them. Start takes both sides as far as their
// public values and Finish trades the two proofs, so a test can alter a message in between or call
// the steps itself. The tests check agreement, refusal of mismatched or altered input, the order
// of calls, and where random bytes come from. A failed proof check spends its session, so loops
// over bad inputs build new sessions for each round.
constexpr std::size_t kDefaultGroup = 4;

struct Credentials
{
    std::size_t group = kDefaultGroup;
    std::string user = "alice";
    std::string password = "password123";
};

// One session of each side, driven step by step so that a test can interfere between steps.
class SrpExchangeTest : public ::testing::Test
{
protected:
    // The server goes first because the client needs its salt. Afterwards m_salt, m_publicA and
    // m_publicB are filled and both sessions are ready for the proofs. An ASSERT that fails here
    // returns from this helper only: the test is marked as failed but its body carries on.
    void Start(const Credentials& client, const Credentials& server)
    {
        ASSERT_EQ(m_server.Init(server.group), SrpResult::Ok);
        ASSERT_EQ(m_server.SetUser(server.user), SrpResult::Ok);
        ASSERT_EQ(m_server.SetPassword(server.password), SrpResult::Ok);
        ASSERT_EQ(m_server.GenerateSalt(16, m_salt), SrpResult::Ok);
        ASSERT_EQ(m_server.ComputeB(m_publicB), SrpResult::Ok);

        ASSERT_EQ(m_client.Init(client.group), SrpResult::Ok);
        ASSERT_EQ(m_client.SetUser(client.user), SrpResult::Ok);
        ASSERT_EQ(m_client.SetPassword(client.password), SrpResult::Ok);
        ASSERT_EQ(m_client.ComputeA(m_publicA), SrpResult::Ok);
        // The salt may come after ComputeA, since A does not depend on it; the client needs it by
        // ComputeProof.
        ASSERT_EQ(m_client.SetSalt(m_salt), SrpResult::Ok);
    }

    void Start(const Credentials& both = {}) { Start(both, both); }

    // Client proof to the server, then the server proof back; the first failure stops it.
    SrpResult Finish()
    {
        if (SrpResult result = m_client.ComputeProof(m_publicB, m_m1); result != SrpResult::Ok)
            return result;
        if (SrpResult result = m_server.VerifyClientProof(m_publicA, m_m1, m_m2); result != SrpResult::Ok)
            return result;
        return m_client.VerifyServerProof(m_m2);
    }

    // Both calls share one vector, so the last check shows that neither refused GetKey wrote
    // anything into it.
    void ExpectNoKeys()
    {
        std::vector<uint8_t> key;
        EXPECT_EQ(m_client.GetKey(key), SrpResult::BadState);
        EXPECT_EQ(m_server.GetKey(key), SrpResult::BadState);
        EXPECT_TRUE(key.empty());
    }

    CSrpClient m_client;
    CSrpServer m_server;
    std::vector<uint8_t> m_salt;
    std::vector<uint8_t> m_publicA;
    std::vector<uint8_t> m_publicB;
    std::vector<uint8_t> m_m1;
    std::vector<uint8_t> m_m2;
};

class SrpEveryGroupTest : public SrpExchangeTest, public ::testing::WithParamInterface<std::size_t>
{
};

TEST_P(SrpEveryGroupTest, SamePasswordAgreesOnTheKey)
{
    Credentials both;
    both.group = GetParam();
    Start(both);
    ASSERT_EQ(Finish(), SrpResult::Ok);
    std::vector<uint8_t> clientKey;
    std::vector<uint8_t> serverKey;
    ASSERT_EQ(m_client.GetKey(clientKey), SrpResult::Ok);
    ASSERT_EQ(m_server.GetKey(serverKey), SrpResult::Ok);
    EXPECT_EQ(clientKey.size(), kKeySize);
    EXPECT_EQ(clientKey, serverKey);
    EXPECT_EQ(m_m1.size(), kDigestSize);
    EXPECT_EQ(m_m2.size(), kDigestSize);
}

// Range leaves out its end, so this runs groups 0 to 12. A group added to the table is not covered
// here until the bound grows with it.
INSTANTIATE_TEST_SUITE_P(AllGroups, SrpEveryGroupTest, ::testing::Range<std::size_t>(0, 13));

TEST_F(SrpExchangeTest, EmptyUserNameAndUnicodePasswordWork)
{
    Credentials both;
    // The default name is alice, so the empty name has to be set explicitly; it still goes through
    // SetUser on both sides.
    both.user = "";
    // Written as UTF-8 bytes so that the test does not depend on the encoding of the source: C3 A4
    // and C3 B6 are two letters with umlauts, E2 82 AC is the euro sign. Each escape ends where a
    // character follows that is not a hex digit.
    both.password = "p\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC";
    Start(both);
    EXPECT_EQ(Finish(), SrpResult::Ok);
}

TEST_F(SrpExchangeTest, FreshSecretsEachExchange)
{
    Start();
    ASSERT_EQ(Finish(), SrpResult::Ok);
    std::vector<uint8_t> firstKey;
    ASSERT_EQ(m_client.GetKey(firstKey), SrpResult::Ok);

    CSrpClient client;
    ASSERT_EQ(client.Init(kDefaultGroup), SrpResult::Ok);
    std::vector<uint8_t> otherA;
    ASSERT_EQ(client.ComputeA(otherA), SrpResult::Ok);
    // This client has the same group and was given no name, password or salt, so only its own
    // random secret can make A differ.
    EXPECT_NE(otherA, m_publicA);

    CSrpServer server;
    ASSERT_EQ(server.Init(kDefaultGroup), SrpResult::Ok);
    // ComputeB needs a password and a salt but no user name, so SetUser is left out.
    ASSERT_EQ(server.SetPassword("password123"), SrpResult::Ok);
    std::vector<uint8_t> otherSalt;
    ASSERT_EQ(server.GenerateSalt(16, otherSalt), SrpResult::Ok);
    EXPECT_EQ(otherSalt.size(), 16u);
    EXPECT_NE(otherSalt, m_salt);
    std::vector<uint8_t> otherB;
    ASSERT_EQ(server.ComputeB(otherB), SrpResult::Ok);
    EXPECT_NE(otherB, m_publicB);
}

struct MismatchCase
{
    const char* name;
    Credentials client;
    Credentials server;
};

// GoogleTest finds this overload by argument type and uses it to describe a failing case; without
// it the parameter would be printed as raw bytes.
void PrintTo(const MismatchCase& mismatch, std::ostream* out)
{
    *out << mismatch.name;
}

// An empty server entry means the defaults: group 4, alice, password123. The first three rows
// therefore differ from the server in one field each. Groups 4 and 5 are both 1024 bits long with
// different generators, so their values have the same size and the mismatch has to show in the
// proof or the range check; group 8 has 2048 bits.
const MismatchCase kMismatchCases[] = {
    {"WrongPassword", {kDefaultGroup, "alice", "password124"}, {}},
    {"EmptyPassword", {kDefaultGroup, "alice", ""}, {}},
    {"OtherUser", {kDefaultGroup, "bob", "password123"}, {}},
    {"GroupsSameSize", {5, "alice", "password123"}, {4, "alice", "password123"}},
    {"GroupsSameSizeReversed", {4, "alice", "password123"}, {5, "alice", "password123"}},
    {"ClientGroupLarger", {8, "alice", "password123"}, {4, "alice", "password123"}},
    {"ClientGroupSmaller", {4, "alice", "password123"}, {8, "alice", "password123"}},
};

class SrpMismatchTest : public SrpExchangeTest, public ::testing::WithParamInterface<MismatchCase>
{
};

// The server must refuse before it shows a proof of its own, and nobody gets a key.
TEST_P(SrpMismatchTest, ServerRefusesTheClientProof)
{
    Start(GetParam().client, GetParam().server);
    SrpResult client = m_client.ComputeProof(m_publicB, m_m1);
    // The client may be the one to refuse: with the client in group 4 and the server in group 8, a
    // 2048-bit B does not fit below a 1024-bit N. Its result then stands for the outcome, as there
    // is no M1 to send.
    SrpResult server = client == SrpResult::Ok ? m_server.VerifyClientProof(m_publicA, m_m1, m_m2) : client;
    // A value from the larger group can fall outside the smaller one, which is refused as such.
    EXPECT_TRUE(server == SrpResult::ProofFailed || server == SrpResult::BadValue) << ToString(server);
    // Start does not touch m_m2, so it is empty here unless the server wrote a proof despite
    // refusing.
    EXPECT_TRUE(m_m2.empty());
    ExpectNoKeys();
}

INSTANTIATE_TEST_SUITE_P(Cases, SrpMismatchTest, ::testing::ValuesIn(kMismatchCases),
                         [](const ::testing::TestParamInfo<MismatchCase>& info) { return info.param.name; });

TEST_F(SrpExchangeTest, TamperedMessagesFailTheProof)
{
    Start();
    ASSERT_EQ(m_client.ComputeProof(m_publicB, m_m1), SrpResult::Ok);
    std::vector<uint8_t> m1 = m_m1;
    // One flipped bit keeps the length right, so only the comparison of the contents can catch it.
    m1[7] ^= 0x01;
    EXPECT_EQ(m_server.VerifyClientProof(m_publicA, m1, m_m2), SrpResult::ProofFailed);
    // The session is spent: the genuine proof no longer gets an answer.
    EXPECT_EQ(m_server.VerifyClientProof(m_publicA, m_m1, m_m2), SrpResult::BadState);
    EXPECT_TRUE(m_m2.empty());
    ExpectNoKeys();
}

TEST_F(SrpExchangeTest, ClientRefusesABadServerProof)
{
    // The unary plus turns each lambda into a plain function pointer; without it the four would
    // have four different types and could not share one braced list. They flip a bit, drop the
    // last byte, add a byte and empty the proof.
    for (auto tamper :
         {+[](std::vector<uint8_t>& m2) { m2[0] ^= 0x80; }, +[](std::vector<uint8_t>& m2) { m2.pop_back(); },
          +[](std::vector<uint8_t>& m2) { m2.push_back(0); }, +[](std::vector<uint8_t>& m2) { m2.clear(); }})
    {
        // A session that has run cannot be initialised again (a second Init gives BadState), so
        // each round replaces both with new ones.
        m_client = CSrpClient();
        m_server = CSrpServer();
        Start();
        ASSERT_EQ(m_client.ComputeProof(m_publicB, m_m1), SrpResult::Ok);
        ASSERT_EQ(m_server.VerifyClientProof(m_publicA, m_m1, m_m2), SrpResult::Ok);
        std::vector<uint8_t> m2 = m_m2;
        tamper(m2);
        EXPECT_EQ(m_client.VerifyServerProof(m2), SrpResult::ProofFailed);
        // The genuine proof comes too late: one refused proof ends the client session, so a peer
        // cannot try several proofs against the same key.
        EXPECT_EQ(m_client.VerifyServerProof(m_m2), SrpResult::BadState);
        std::vector<uint8_t> key;
        EXPECT_EQ(m_client.GetKey(key), SrpResult::BadState);
    }
}

TEST_F(SrpExchangeTest, ShortOrLongClientProofFails)
{
    // Empty, one byte short and one byte long. The zero is written as a std::size_t because a
    // plain 0 is an int and the list needs a single type.
    for (std::size_t size : {std::size_t{0}, kDigestSize - 1, kDigestSize + 1})
    {
        m_client = CSrpClient();
        m_server = CSrpServer();
        Start();
        ASSERT_EQ(m_client.ComputeProof(m_publicB, m_m1), SrpResult::Ok);
        // resize cuts at the end or appends a zero byte, so the bytes that remain are genuine and
        // only the length is wrong.
        m_m1.resize(size);
        EXPECT_EQ(m_server.VerifyClientProof(m_publicA, m_m1, m_m2), SrpResult::ProofFailed) << size;
    }
}

TEST_F(SrpExchangeTest, SaltSeenByTheClientMustBeTheServers)
{
    Start();
    std::vector<uint8_t> salt = m_salt;
    // A leading zero leaves the salt the same as a number but makes it 17 bytes instead of 16. The
    // proof must fail because the salt is hashed as bytes.
    salt.insert(salt.begin(), 0);
    // Start has already set a salt; a second call before the proof is accepted and replaces it.
    ASSERT_EQ(m_client.SetSalt(salt), SrpResult::Ok);
    EXPECT_EQ(Finish(), SrpResult::ProofFailed);
}

// Values a malicious peer sends to force S to a known number.
class SrpMaliciousValueTest : public SrpExchangeTest
{
protected:
    // Derives the hostile values from the modulus of the default group, which is also the one
    // Start uses; the two must stay the same. A fatal failure here keeps the test body from
    // running.
    void SetUp() override
    {
        SrpGroup group;
        ASSERT_EQ(GetGroup(kDefaultGroup, group), SrpResult::Ok);
        m_n = group.modulus;
        CBigInt twice;
        ASSERT_EQ(twice.SetBytes(m_n), SrpResult::Ok);
        // Doubling by a shift makes the 1024-bit N one bit longer, so 2N takes 129 bytes and is
        // wider than any honest value.
        ASSERT_EQ(BN_lshift1(twice.Get(), twice.Get()), 1);
        ASSERT_EQ(twice.ToBytes(m_twoN), SrpResult::Ok);
        m_nPlusOne = m_n;
        m_nPlusOne.back() += 1; // N is odd, so no carry
        m_paddedN = m_n;
        m_paddedN.insert(m_paddedN.begin(), 0);
    }

    // Different byte strings that are all 0 modulo N: no bytes at all (read as zero), one or
    // several zero bytes, N, N with a leading zero byte, and 2N. A check that looked only at the
    // bytes, or only for the number zero, would miss some of them.
    std::vector<std::vector<uint8_t>> ZeroModN() const
    {
        return {{}, {0}, {0, 0, 0}, m_n, m_paddedN, m_twoN};
    }

    std::vector<uint8_t> m_n;
    std::vector<uint8_t> m_paddedN;
    std::vector<uint8_t> m_twoN;
    // N + 1 is 1 modulo N, so it is not among the values of ZeroModN.
    std::vector<uint8_t> m_nPlusOne;
};

// The proof an attacker who does not know the password can compute: the one for S = 0.
TEST_F(SrpMaliciousValueTest, ServerRefusesForgedA)
{
    std::vector<std::vector<uint8_t>> values = ZeroModN();
    // A check for zero modulo N alone would accept N + 1; refusing it takes a range check.
    values.push_back(m_nPlusOne);
    for (const std::vector<uint8_t>& forgedA : values)
    {
        SCOPED_TRACE(test::ToHex(forgedA));
        m_client = CSrpClient();
        m_server = CSrpServer();
        Start();

        SGroupNumbers group;
        ASSERT_EQ(LoadGroupNumbers(kDefaultGroup, group), SrpResult::Ok);
        CBigInt a;
        CBigInt b;
        CBigInt zero;
        ASSERT_EQ(a.SetBytes(forgedA), SrpResult::Ok);
        ASSERT_EQ(b.SetBytes(m_publicB), SrpResult::Ok);
        SecretBytes zeroKey;
        // A new CBigInt is zero, so this is the key for S = 0. With A a multiple of N the server
        // would reach that S whatever the password, as S is a power of a product that contains A.
        ASSERT_EQ(ComputeSessionKey(zero, zeroKey), SrpResult::Ok);
        std::vector<uint8_t> forgedM1;
        // The proof uses the real name, salt and B, so for a multiple of N nothing but the check
        // on A stands between it and acceptance.
        ASSERT_EQ(ComputeClientProof(group, "alice", m_salt, a, b, zeroKey, forgedM1), SrpResult::Ok);

        // BadValue rather than ProofFailed shows that A itself was refused, not merely that the
        // proof did not match.
        EXPECT_EQ(m_server.VerifyClientProof(forgedA, forgedM1, m_m2), SrpResult::BadValue);
        EXPECT_TRUE(m_m2.empty());
        std::vector<uint8_t> key;
        EXPECT_EQ(m_server.GetKey(key), SrpResult::BadState);
        // Refused once, refused for good: no second try on the same b.
        EXPECT_EQ(m_server.VerifyClientProof(m_publicA, forgedM1, m_m2), SrpResult::BadState);
    }
}

TEST_F(SrpMaliciousValueTest, ClientRefusesForgedB)
{
    std::vector<std::vector<uint8_t>> values = ZeroModN();
    values.push_back(m_nPlusOne);
    for (const std::vector<uint8_t>& forgedB : values)
    {
        SCOPED_TRACE(test::ToHex(forgedB));
        m_client = CSrpClient();
        m_server = CSrpServer();
        Start();
        EXPECT_EQ(m_client.ComputeProof(forgedB, m_m1), SrpResult::BadValue);
        // Start leaves m_m1 alone, so it is empty here unless ComputeProof wrote to it before
        // refusing B.
        EXPECT_TRUE(m_m1.empty());
        // The genuine B is no longer accepted: a refused B ends the client session, just as a
        // refused A ends the server's.
        EXPECT_EQ(m_client.ComputeProof(m_publicB, m_m1), SrpResult::BadState);
    }
}

// Walks one client and one server through calls that come too early or too late. The same session
// goes on to succeed afterwards, which also shows that a call refused for its order does not spend
// it.
TEST(SrpSessionStateTest, CallsOutOfOrderAreRefused)
{
    std::vector<uint8_t> out;
    const std::vector<uint8_t> someValue = {0x02};

    CSrpClient client;
    EXPECT_EQ(client.SetPassword("pw"), SrpResult::BadState) << "before Init";
    EXPECT_EQ(client.ComputeA(out), SrpResult::BadState);
    ASSERT_EQ(client.Init(kDefaultGroup), SrpResult::Ok);
    EXPECT_EQ(client.Init(kDefaultGroup), SrpResult::BadState);
    // An empty secret is refused for its value, not its timing, and the session stays usable:
    // ComputeA below still succeeds.
    EXPECT_EQ(client.SetSecretForTesting({}), SrpResult::BadValue);
    EXPECT_EQ(client.ComputeProof(someValue, out), SrpResult::BadState) << "before ComputeA";
    // ComputeA needs nothing but Init; password and salt may follow later.
    ASSERT_EQ(client.ComputeA(out), SrpResult::Ok);
    EXPECT_EQ(client.ComputeA(out), SrpResult::BadState);
    EXPECT_EQ(client.SetSecretForTesting(someValue), SrpResult::BadState) << "after ComputeA";
    EXPECT_EQ(client.ComputeProof(someValue, out), SrpResult::BadState) << "without password and salt";
    ASSERT_EQ(client.SetPassword("pw"), SrpResult::Ok);
    EXPECT_EQ(client.ComputeProof(someValue, out), SrpResult::BadState) << "without salt";
    // The proof has the right length, so the refusal comes from the missing ComputeProof and not
    // from the size.
    EXPECT_EQ(client.VerifyServerProof(std::vector<uint8_t>(kDigestSize)), SrpResult::BadState);

    CSrpServer server;
    EXPECT_EQ(server.ComputeB(out), SrpResult::BadState) << "before Init";
    ASSERT_EQ(server.Init(kDefaultGroup), SrpResult::Ok);
    // A salt of no bytes is refused, and the server still has none: ComputeB fails below until
    // SetSalt supplies one.
    EXPECT_EQ(server.GenerateSalt(0, out), SrpResult::BadValue);
    EXPECT_EQ(server.ComputeB(out), SrpResult::BadState) << "without password and salt";
    ASSERT_EQ(server.SetPassword("pw"), SrpResult::Ok);
    EXPECT_EQ(server.ComputeB(out), SrpResult::BadState) << "without salt";
    EXPECT_EQ(server.VerifyClientProof(someValue, out, out), SrpResult::BadState) << "before ComputeB";
    ASSERT_EQ(server.SetSalt(someValue), SrpResult::Ok);
    ASSERT_EQ(server.ComputeB(out), SrpResult::Ok);
    // B already contains the verifier made from the password and salt, so changing either now
    // would leave B and the later proof check on different numbers.
    EXPECT_EQ(server.SetPassword("other"), SrpResult::BadState) << "after ComputeB";
    EXPECT_EQ(server.SetSalt(someValue), SrpResult::BadState);
    EXPECT_EQ(server.ComputeB(out), SrpResult::BadState);
}

// The client's key must stay hidden until the server has proved it knows the verifier.
TEST_F(SrpExchangeTest, KeysOnlyAfterThePeerProved)
{
    Start();
    std::vector<uint8_t> key;
    ASSERT_EQ(m_client.ComputeProof(m_publicB, m_m1), SrpResult::Ok);
    EXPECT_EQ(m_client.GetKey(key), SrpResult::BadState);
    EXPECT_EQ(m_server.GetKey(key), SrpResult::BadState);
    ASSERT_EQ(m_server.VerifyClientProof(m_publicA, m_m1, m_m2), SrpResult::Ok);
    // The server has accepted M1 by now, but the client has not yet seen M2, so its key stays
    // locked.
    EXPECT_EQ(m_client.GetKey(key), SrpResult::BadState);
    ASSERT_EQ(m_client.VerifyServerProof(m_m2), SrpResult::Ok);
    EXPECT_EQ(m_client.GetKey(key), SrpResult::Ok);
}

TEST_F(SrpExchangeTest, MovedSessionsCarryOn)
{
    Start();
    // The secrets and the progress move along with the session: the new objects continue after
    // ComputeA and ComputeB without a new Init.
    CSrpClient client = std::move(m_client);
    CSrpServer server = std::move(m_server);
    std::vector<uint8_t> out;
    // The moved-from client refuses work like one that was never initialised, instead of using
    // numbers it no longer owns.
    EXPECT_EQ(m_client.ComputeProof(m_publicB, out), SrpResult::BadState);
    ASSERT_EQ(client.ComputeProof(m_publicB, m_m1), SrpResult::Ok);
    ASSERT_EQ(server.VerifyClientProof(m_publicA, m_m1, m_m2), SrpResult::Ok);
    EXPECT_EQ(client.VerifyServerProof(m_m2), SrpResult::Ok);
}
// A library context of the caller's own, with or without a random generator.
class CLibraryContext
{
public:
    // Loading a provider by name keeps OpenSSL from falling back to its default provider in this
    // context. That is why "null" really leaves it without a generator.
    explicit CLibraryContext(const char* provider) : m_library(OSSL_LIB_CTX_new())
    {
        if (m_library != nullptr)
            m_provider = OSSL_PROVIDER_load(m_library, provider);
    }
    // The provider belongs to the context, so it is unloaded before the context is freed.
    ~CLibraryContext()
    {
        if (m_provider != nullptr)
            OSSL_PROVIDER_unload(m_provider);
        OSSL_LIB_CTX_free(m_library);
    }
    // A copy would unload the provider and free the context a second time.
    CLibraryContext(const CLibraryContext&) = delete;
    CLibraryContext& operator=(const CLibraryContext&) = delete;

    // Null if either the context or its provider is missing. OpenSSL takes a null context to mean
    // the default one, so callers must check for null first or they would test the wrong context.
    OSSL_LIB_CTX* Get() const { return m_provider != nullptr ? m_library : nullptr; }

private:
    OSSL_LIB_CTX* m_library = nullptr;
    OSSL_PROVIDER* m_provider = nullptr;
};

// The secrets and the salt come from the context the sessions were given, not from OpenSSL's
// default one: a context whose only provider (the null one) has no generator makes every step
// that draws random bytes fail, while the default context would have served it.
TEST(SrpLibraryContextTest, RandomBytesComeFromTheGivenContext)
{
    // Declared before the sessions so that both contexts are destroyed after them; a session must
    // not outlive the context it was given.
    CLibraryContext working("default");
    CLibraryContext noRandom("null");
    ASSERT_NE(working.Get(), nullptr);
    ASSERT_NE(noRandom.Get(), nullptr);

    std::vector<uint8_t> salt;
    std::vector<uint8_t> publicA;
    std::vector<uint8_t> publicB;
    CSrpServer server;
    ASSERT_EQ(server.Init(kDefaultGroup, noRandom.Get()), SrpResult::Ok);
    ASSERT_EQ(server.SetPassword("pw"), SrpResult::Ok);
    // A generator that cannot deliver is reported as OutOfMemory, the same result as a failed
    // allocation.
    EXPECT_EQ(server.GenerateSalt(16, salt), SrpResult::OutOfMemory);
    EXPECT_TRUE(salt.empty());
    // The failed GenerateSalt did not spend the session. A fixed salt lets it reach ComputeB,
    // whose failure can then only come from drawing the secret.
    ASSERT_EQ(server.SetSalt(FromHex("0102")), SrpResult::Ok);
    EXPECT_EQ(server.ComputeB(publicB), SrpResult::OutOfMemory);
    EXPECT_TRUE(publicB.empty());
    EXPECT_EQ(server.ComputeB(publicB), SrpResult::BadState) << "a failed step spends the session";

    CSrpClient client;
    ASSERT_EQ(client.Init(kDefaultGroup, noRandom.Get()), SrpResult::Ok);
    // No password or salt is needed to get this far, so the random secret is the step that fails.
    EXPECT_EQ(client.ComputeA(publicA), SrpResult::OutOfMemory);
    EXPECT_TRUE(publicA.empty());

    // The same steps in a working context of the caller's own make a whole exchange.
    CSrpServer goodServer;
    CSrpClient goodClient;
    std::vector<uint8_t> m1;
    std::vector<uint8_t> m2;
    ASSERT_EQ(goodServer.Init(kDefaultGroup, working.Get()), SrpResult::Ok);
    ASSERT_EQ(goodServer.SetPassword("pw"), SrpResult::Ok);
    ASSERT_EQ(goodServer.GenerateSalt(16, salt), SrpResult::Ok);
    ASSERT_EQ(goodServer.ComputeB(publicB), SrpResult::Ok);
    ASSERT_EQ(goodClient.Init(kDefaultGroup, working.Get()), SrpResult::Ok);
    ASSERT_EQ(goodClient.SetPassword("pw"), SrpResult::Ok);
    ASSERT_EQ(goodClient.SetSalt(salt), SrpResult::Ok);
    ASSERT_EQ(goodClient.ComputeA(publicA), SrpResult::Ok);
    ASSERT_EQ(goodClient.ComputeProof(publicB, m1), SrpResult::Ok);
    ASSERT_EQ(goodServer.VerifyClientProof(publicA, m1, m2), SrpResult::Ok);
    EXPECT_EQ(goodClient.VerifyServerProof(m2), SrpResult::Ok);
}
} // namespace
} // namespace srp
