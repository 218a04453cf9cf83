// Trust changed by one process while another runs on the same machine: qlctl beside a host
// that keeps discovering. Each machine is a network namespace of its own with its own state
// directory, all on one bridge made by the test.
#include "tests/net/lab_host.h"
#include "tests/net/lab_test.h"
#include "tests/net/network_lab.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace
{
using qltest::CLabHost;
using qltest::CNetworkLab;
using namespace std::chrono_literals;

// A few Advertise intervals of the default five seconds.
constexpr auto kPairingTime = 40s;
// One qlhost send or serve from its start to its connection or its listening.
constexpr auto kSendTime = 30s;
// How long a machine no longer trusted may still be served by a host that runs.
constexpr auto kRevokedWithin = 2s;

class TrustChange : public qltest::CLabTest
{
};

// Machine 1 keeps discovering; machine 2, paired with it, is untrusted there by qlctl while it
// runs; then a third machine pairs with it. The pairing writes only its own change: machine 2
// stays out of machine 1's trust list and its firewall rules.
TEST_F(TrustChange, APairingInARunningHostKeepsAnUntrustMadeBesideIt)
{
    if (!MakeLab("ut", 60, 3))
        GTEST_SKIP() << qltest::kNoNamespaceRights;
    for (int m : {1, 2, 3})
        ASSERT_TRUE(Host(m).Configure(qltest::kLabPort, "one household"));
    ASSERT_TRUE(Host(1).StartDiscover({"--advertise"}));
    ASSERT_TRUE(Host(2).StartDiscover({}));
    ASSERT_TRUE(Host(1).WaitFor([&](const std::string&) { return Host(1).Discovered(Mac(2)); }, kPairingTime))
        << Host(1).Lines() << Host(1).Errors();
    ASSERT_TRUE(Host(2).WaitFor([&](const std::string&) { return Host(2).Discovered(Mac(1)); }, 10s))
        << Host(2).Lines() << Host(2).Errors();
    // Machine 2 goes quiet, so that it cannot pair again.
    EXPECT_EQ(0, Host(2).Interrupt()) << Host(2).Errors();
    ASSERT_EQ(std::set<std::string>{Mac(2)}, Host(1).TrustedMacs());

    const qltest::ProgramResult untrust = Host(1).Untrust(Mac(2));
    ASSERT_EQ(0, untrust.status) << untrust.err;
    EXPECT_TRUE(Host(1).TrustedMacs().empty());
    EXPECT_TRUE(Host(1).FirewallMacs().empty());

    ASSERT_TRUE(Host(3).StartDiscover({}));
    ASSERT_TRUE(Host(1).WaitFor([&](const std::string&) { return Host(1).Discovered(Mac(3)); }, kPairingTime))
        << Host(1).Lines() << Host(1).Errors();
    ASSERT_TRUE(Host(3).WaitFor([&](const std::string&) { return Host(3).Discovered(Mac(1)); }, 10s))
        << Host(3).Lines() << Host(3).Errors();
    // While machine 1 still runs, and after it ended.
    EXPECT_EQ(std::set<std::string>{Mac(3)}, Host(1).TrustedMacs());
    EXPECT_EQ(std::set<std::string>{Mac(3)}, Host(1).FirewallMacs());
    for (int m : {1, 3})
        EXPECT_EQ(0, Host(m).Interrupt()) << Host(m).Errors();
    EXPECT_EQ(std::set<std::string>{Mac(3)}, Host(1).TrustedMacs());
    EXPECT_EQ(std::set<std::string>{Mac(3)}, Host(1).FirewallMacs());
    EXPECT_EQ(std::set<std::string>{Mac(1)}, Host(3).TrustedMacs());
}

// Machine 1 serves; machine 2 waits for an answer over its connection when qlctl untrusts it on
// machine 1. The running server ends that connection at once (machine 2's request fails; serve
// says the connection ended once its command is done) and refuses the next one.
TEST_F(TrustChange, AnUntrustEndsTheRunningServersConnectionAndRefusesTheNext)
{
    if (!MakeLab("us", 61, 2))
        GTEST_SKIP() << qltest::kNoNamespaceRights;
    for (int m : {1, 2})
        ASSERT_TRUE(Host(m).Configure(qltest::kLabPort, "one household"));
    std::string failure;
    ASSERT_TRUE(qltest::PairHosts(*m_lab, Host(1), Host(2), &failure)) << failure;

    ASSERT_TRUE(Host(1).StartServe({"--exec", "sleep 5; cat"}, kSendTime)) << Host(1).ServeErrors();
    ASSERT_TRUE(Host(2).StartSend({Address(1), "wait for me"}));
    const std::string authenticated = "authenticated " + Address(2);
    const auto deadline = std::chrono::steady_clock::now() + kSendTime;
    while (Host(1).ServeLines().find(authenticated) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(std::string::npos, Host(1).ServeLines().find(authenticated)) << Host(1).ServeLines();
    ASSERT_TRUE(Host(2).Sender().Running());

    const qltest::ProgramResult untrust = Host(1).Untrust(Mac(2));
    ASSERT_EQ(0, untrust.status) << untrust.err;
    const auto untrusted = std::chrono::steady_clock::now();
    EXPECT_EQ(1, Host(2).Sender().Wait(kRevokedWithin + 3s)) << "the open connection was not ended";
    EXPECT_LT(std::chrono::steady_clock::now() - untrusted, kRevokedWithin) << Host(2).SendErrors();
    // The server's sink hears of the end once it has answered the request it was busy with.
    const std::string ended = "connection from " + Address(2) + " ended";
    const auto told = std::chrono::steady_clock::now() + kSendTime;
    while (Host(1).ServeLines().find(ended) == std::string::npos && std::chrono::steady_clock::now() < told)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(std::string::npos, Host(1).ServeLines().find(ended)) << Host(1).ServeLines();

    const auto again = std::chrono::steady_clock::now();
    const qltest::ProgramResult refused = Host(2).Send({Address(1), "let me in again"}, kSendTime);
    EXPECT_EQ(1, refused.status) << refused.out;
    EXPECT_LT(std::chrono::steady_clock::now() - again, kSendTime / 2) << refused.err;
    EXPECT_EQ(std::string::npos, refused.out.find("let me in again"));
    EXPECT_EQ(0, Host(1).StopServe(10s)) << Host(1).ServeErrors();
}
} // namespace
