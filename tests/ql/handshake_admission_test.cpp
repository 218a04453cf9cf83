// The limits on handshakes that strangers may hold, as rules: which newcomer is admitted,
// refused or admitted in another's place; and how refusals are gathered into one report per
// burst.
#include "ql/handshake_admission.h"
#include "ql/refusal_burst.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{
using rv::ql::CHandshakeAdmission;
using rv::ql::CPendingHandshake;
using rv::ql::CRefusalBurst;
using rv::ql::ERefusal;

// The value is in network byte order, as inet_pton stores it. The tests just compare such values
// for equality, so the order plays no part as long as both sides come through here. Text that does
// not parse leaves the zeroed address, 0.
uint32_t Ip(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// Handshakes under way: one entry per handshake, {address, accepted at}; keys count from 1.
std::vector<CPendingHandshake> Pending(const std::vector<std::pair<const char*, ULONGLONG>>& handshakes)
{
    std::vector<CPendingHandshake> pending;
    // Starting at 1 keeps 0 free to mean that no handshake gives way.
    uint64_t key = 1;
    for (const auto& [address, since] : handshakes)
        pending.push_back(CPendingHandshake{Ip(address), since, key++});
    return pending;
}

// One row of the table: the handshakes under way, the address that asks, and the decision
// expected.
struct CAdmissionCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // characters gtest accepts there: letters, digits and underscores.
    const char* name;
    std::vector<std::pair<const char*, ULONGLONG>> pending;
    const char* newcomer;
    // None covers two outcomes, plain admission and admission in another's place; the key below
    // tells them apart.
    ERefusal refusal;
    // The key of the handshake that gives way, 0 for none.
    uint64_t evict;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const CAdmissionCase& c, std::ostream* os)
{
    *os << c.name;
}

class HandshakeAdmission : public ::testing::TestWithParam<CAdmissionCase>
{
};

// Four per address, six in all.
TEST_P(HandshakeAdmission, Decides)
{
    const CAdmissionCase& c = GetParam();
    // The two explicit limits take the place of those derived from the 1000 sockets, so a table of
    // six handshakes is enough to fill the total.
    const CHandshakeAdmission admission(1000, 4, 6);
    const CHandshakeAdmission::CDecision decision = admission.Decide(Pending(c.pending), Ip(c.newcomer));
    EXPECT_EQ(c.refusal, decision.refusal);
    // Checked in refused rows as well: a refusal must not also name a handshake to end.
    EXPECT_EQ(c.evict, decision.evict);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeAdmission,
    ::testing::Values(CAdmissionCase{"TheFirstIsAdmitted", {}, "10.0.0.1", ERefusal::None, 0},
                      CAdmissionCase{"BelowItsAddressLimit",
                                     {{"10.0.0.1", 1}, {"10.0.0.1", 2}, {"10.0.0.1", 3}},
                                     "10.0.0.1",
                                     ERefusal::None,
                                     0},
                      CAdmissionCase{"AtItsAddressLimit",
                                     {{"10.0.0.1", 1}, {"10.0.0.1", 2}, {"10.0.0.1", 3}, {"10.0.0.1", 4}},
                                     "10.0.0.1",
                                     ERefusal::AddressLimit,
                                     0},
                      CAdmissionCase{"AnotherAddressBesideAFullOne",
                                     {{"10.0.0.1", 1}, {"10.0.0.1", 2}, {"10.0.0.1", 3}, {"10.0.0.1", 4}},
                                     "10.0.0.2",
                                     ERefusal::None,
                                     0},
                      CAdmissionCase{"AllFullTheOldestOfTheAddressThatHoldsMostGivesWay",
                                     {{"10.0.0.1", 5},
                                      {"10.0.0.1", 2},
                                      {"10.0.0.1", 7},
                                      {"10.0.0.2", 1},
                                      {"10.0.0.2", 3},
                                      {"10.0.0.3", 4}},
                                     "10.0.0.4",
                                     ERefusal::None,
                                     2},
                      CAdmissionCase{"OfTwoThatHoldAsManyTheOneWithTheOlderHandshake",
                                     {{"10.0.0.1", 5},
                                      {"10.0.0.1", 6},
                                      {"10.0.0.1", 7},
                                      {"10.0.0.2", 3},
                                      {"10.0.0.2", 8},
                                      {"10.0.0.2", 9}},
                                     "10.0.0.3",
                                     ERefusal::None,
                                     4},
                      CAdmissionCase{"AllFullAndNobodyHoldsMoreThanTheNewcomerWould",
                                     {{"10.0.0.1", 1},
                                      {"10.0.0.1", 2},
                                      {"10.0.0.2", 3},
                                      {"10.0.0.2", 4},
                                      {"10.0.0.3", 5},
                                      {"10.0.0.3", 6}},
                                     "10.0.0.3",
                                     ERefusal::PendingLimit,
                                     0},
                      CAdmissionCase{"AllFullOneEachAndANewAddress",
                                     {{"10.0.0.1", 1},
                                      {"10.0.0.2", 2},
                                      {"10.0.0.3", 3},
                                      {"10.0.0.4", 4},
                                      {"10.0.0.5", 5},
                                      {"10.0.0.6", 6}},
                                     "10.0.0.7",
                                     ERefusal::PendingLimit,
                                     0},
                      CAdmissionCase{"AllFullTwoMoreThanTheNewcomersAddress",
                                     {{"10.0.0.1", 1},
                                      {"10.0.0.1", 2},
                                      {"10.0.0.1", 3},
                                      {"10.0.0.2", 4},
                                      {"10.0.0.2", 5},
                                      {"10.0.0.3", 6}},
                                     "10.0.0.3",
                                     ERefusal::None,
                                     1}),
    [](const ::testing::TestParamInfo<CAdmissionCase>& info) { return std::string(info.param.name); });

// Covers how the limits come about: defaults when sockets are plentiful, a share when they are
// few, and explicit values over both.
TEST(HandshakeAdmissionLimits, FollowTheSocketsThatCanBeWatched)
{
    EXPECT_EQ(CHandshakeAdmission::kPerAddress, CHandshakeAdmission(4000).PerAddress());
    EXPECT_EQ(CHandshakeAdmission::kMostPending, CHandshakeAdmission(4000).Total());
    EXPECT_EQ(50u, CHandshakeAdmission(200).Total()) << "a quarter of few sockets";
    // A quarter of 2 is 0 in whole numbers; the total must still be 1, or no handshake could ever
    // start.
    EXPECT_EQ(1u, CHandshakeAdmission(2).Total());
    EXPECT_EQ(2u, CHandshakeAdmission(200, 2, 9).PerAddress());
    // An explicit total is taken as given: 9, not the quarter of 200, which is 50.
    EXPECT_EQ(9u, CHandshakeAdmission(200, 2, 9).Total());
}

// Copies one character for one, which is right for the plain ASCII report texts compared here and
// for nothing wider.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

TEST(RefusalBurst, EndsASecondAfterItsLastRefusal)
{
    CRefusalBurst burst;
    EXPECT_FALSE(burst.IsOpen());
    // 0 stands for nothing due while no burst is open.
    EXPECT_EQ(0u, burst.DueAt());
    burst.Add(Ip("10.0.0.9"), ERefusal::AddressLimit, 1000);
    burst.Add(Ip("10.0.0.9"), ERefusal::AddressLimit, 1500);
    // The quiet second counts from the last refusal, 1500 + 1000, not from the first, which would
    // give 2000.
    EXPECT_EQ(2500u, burst.DueAt());
    CRefusalBurst::CReport report;
    // A Take that comes too early must leave the burst as it was; the next line still finds both
    // refusals in it.
    EXPECT_FALSE(burst.Take(2499, &report));
    ASSERT_TRUE(burst.Take(2500, &report));
    EXPECT_EQ(2u, report.count);
    EXPECT_EQ(Ip("10.0.0.9"), report.address);
    // Two refusals of the same address count as one address, and the text then leaves out how many
    // there were.
    EXPECT_EQ(1u, report.addresses);
    EXPECT_EQ(
        "too many connections from one address were waiting for their TLS handshake; 2 connections refused",
        Narrow(report.words));
    EXPECT_FALSE(burst.IsOpen()) << "taken, it is over";
    EXPECT_FALSE(burst.Take(9999, &report));
}

// Refusals 100 ms apart keep pushing the quiet second ahead, so without a second limit, counted
// from the start of the burst, a steady stream would never be reported.
TEST(RefusalBurst, AStreamOfRefusalsIsReportedEveryTenSeconds)
{
    CRefusalBurst burst;
    CRefusalBurst::CReport report;
    ULONGLONG now = 0;
    // Runs from 0 to 9900, which makes 100 refusals; the one added after the loop, at 10000, is
    // the 101st and meets the ten-second limit exactly.
    for (; now < 10000; now += 100)
    {
        burst.Add(Ip("10.0.0.1"), ERefusal::AddressLimit, now);
        ASSERT_FALSE(burst.Take(now, &report)) << now;
    }
    burst.Add(Ip("10.0.0.1"), ERefusal::AddressLimit, now);
    ASSERT_TRUE(burst.Take(now, &report));
    EXPECT_EQ(101u, report.count);
}

TEST(RefusalBurst, NamesTheAddressRefusedMostTheOthersAndEveryReason)
{
    CRefusalBurst burst;
    burst.Add(Ip("10.0.0.1"), ERefusal::AddressLimit, 10);
    burst.Add(Ip("10.0.0.2"), ERefusal::AddressLimit, 11);
    burst.Add(Ip("10.0.0.2"), ERefusal::AddressLimit, 12);
    burst.Add(Ip("10.0.0.3"), ERefusal::SocketLimit, 13);
    CRefusalBurst::CReport report;
    // The last refusal at 13 makes the burst due at 1013, so 5000 is well past it.
    ASSERT_TRUE(burst.Take(5000, &report));
    EXPECT_EQ(4u, report.count);
    EXPECT_EQ(Ip("10.0.0.2"), report.address);
    EXPECT_EQ(3u, report.addresses);
    // A reason is named once however often it occurred: the address limit struck three times here
    // and the socket limit once.
    EXPECT_EQ("too many connections from one address were waiting for their TLS handshake, and no more "
              "connections could be watched; 4 connections refused, from 3 addresses",
              Narrow(report.words));
}
} // namespace
