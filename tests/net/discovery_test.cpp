// Discovery and pairing between real machines: each machine is a qlhost process in a network
// namespace of its own, with its own state directory, all on one bridge made by the test.
#include "discover/client_entry.h"
#include "tests/net/lab_host.h"
#include "tests/net/lab_test.h"
#include "tests/net/network_lab.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

namespace
{
using qltest::CLabHost;
using qltest::CNetworkLab;
using namespace std::chrono_literals;

// A few Advertise intervals of the default five seconds.
constexpr auto kPairingTime = 40s;

// The last line of the text.
std::string LastLine(const std::string& text)
{
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return std::string();
    const size_t start = text.find_last_of('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

bool EndedWith(const CLabHost& host, const char* result, const char* reason)
{
    const std::string last = LastLine(host.Lines());
    return last.find("\"event\":\"error\"") != std::string::npos &&
           last.find(std::string("\"result\":\"") + result + "\"") != std::string::npos &&
           last.find(std::string("\"reason\":\"") + reason + "\"") != std::string::npos;
}

class Discovery : public qltest::CLabTest
{
};

TEST_F(Discovery, TwoMachinesWithOnePasswordPairAndTrustEachOther)
{
    if (!MakeLab("pa", 40, 2))
        GTEST_SKIP() << qltest::kNoNamespaceRights;
    for (int m : {1, 2})
        ASSERT_TRUE(Host(m).Configure(qltest::kLabPort, "one password for both"));
    ASSERT_TRUE(Host(1).StartDiscover({"--advertise"}));
    ASSERT_TRUE(Host(2).StartDiscover({}));

    EXPECT_TRUE(Host(1).WaitFor([&](const std::string&) { return Host(1).Discovered(Mac(2)); }, kPairingTime))
        << Host(1).Lines() << Host(1).Errors();
    EXPECT_TRUE(Host(2).WaitFor([&](const std::string&) { return Host(2).Discovered(Mac(1)); }, 10s))
        << Host(2).Lines() << Host(2).Errors();
    EXPECT_NE(std::string::npos, Host(1).Lines().find("\"ips\":[\"" + m_lab->Address(2) + "\"]"));
    EXPECT_NE(std::string::npos, Host(2).Lines().find("\"ips\":[\"" + m_lab->Address(1) + "\"]"));

    for (int m : {1, 2})
    {
        EXPECT_EQ(0, Host(m).Interrupt()) << Host(m).Errors();
        EXPECT_TRUE(EndedWith(Host(m), "0x00000000", "0x800704C7")) << "stopped: " << Host(m).Lines();
    }
    EXPECT_EQ(std::set<std::string>{Mac(2)}, Host(1).TrustedMacs());
    EXPECT_EQ(std::set<std::string>{Mac(2)}, Host(1).FirewallMacs());
    EXPECT_EQ(std::set<std::string>{Mac(1)}, Host(2).TrustedMacs());
    EXPECT_EQ(std::set<std::string>{Mac(1)}, Host(2).FirewallMacs());
}

TEST_F(Discovery, AMachineWithAnotherPasswordPairsWithNobody)
{
    if (!MakeLab("pw", 41, 3))
        GTEST_SKIP() << qltest::kNoNamespaceRights;
    ASSERT_TRUE(Host(1).Configure(qltest::kLabPort, "the household's password"));
    ASSERT_TRUE(Host(2).Configure(qltest::kLabPort, "the household's password"));
    ASSERT_TRUE(Host(3).Configure(qltest::kLabPort, "a neighbour's password"));
    ASSERT_TRUE(Host(1).StartDiscover({"--advertise"}));
    ASSERT_TRUE(Host(2).StartDiscover({}));
    ASSERT_TRUE(Host(3).StartDiscover({"--advertise"}));

    ASSERT_TRUE(Host(2).WaitFor([&](const std::string&) { return Host(2).Discovered(Mac(1)); }, kPairingTime))
        << Host(2).Lines() << Host(2).Errors();
    // Two more Advertise intervals, in which the third machine was heard and answered.
    std::this_thread::sleep_for(12s);
    for (int m : {1, 2, 3})
        EXPECT_EQ(0, Host(m).Interrupt()) << Host(m).Errors();

    EXPECT_TRUE(Host(1).Discovered(Mac(2)));
    EXPECT_EQ(std::string::npos, Host(3).Lines().find("node_discovered")) << Host(3).Lines();
    EXPECT_FALSE(Host(1).Discovered(Mac(3)));
    EXPECT_FALSE(Host(2).Discovered(Mac(3)));
    EXPECT_EQ(std::set<std::string>{Mac(2)}, Host(1).TrustedMacs());
    EXPECT_EQ(std::set<std::string>{Mac(1)}, Host(2).TrustedMacs());
    EXPECT_TRUE(Host(3).TrustedMacs().empty());
    EXPECT_TRUE(Host(3).FirewallMacs().empty());
    EXPECT_EQ(std::set<std::string>{Mac(2)}, Host(1).FirewallMacs());
}

TEST_F(Discovery, AFloodingMachineIsBannedAndTheRealPairStillCompletes)
{
    if (!MakeLab("fl", 42, 3))
        GTEST_SKIP() << qltest::kNoNamespaceRights;
    ASSERT_TRUE(Host(1).Configure(qltest::kLabPort, "flood-proof password"));
    ASSERT_TRUE(Host(2).Configure(qltest::kLabPort, "flood-proof password"));
    // Machine 3 runs no qlhost: it only floods the network with Advertises.
    qltest::CTempDir floodFiles;
    qltest::CChildProgram flood;
    ASSERT_TRUE(
        flood.Start(m_lab->InMachine(3, {qltest::OutDir() + "/qlnet_flood", QLNET_ADVERTISE_DATAGRAM,
                                         "10.213.42.255", std::to_string(qltest::kLabPort), "60", "400"}),
                    {}, floodFiles.File("out"), floodFiles.File("err")));
    ASSERT_TRUE(Host(1).StartDiscover({"--advertise"}));
    ASSERT_TRUE(Host(2).StartDiscover({}));

    EXPECT_TRUE(Host(1).WaitFor([&](const std::string&) { return Host(1).Discovered(Mac(2)); }, kPairingTime))
        << Host(1).Lines() << Host(1).Errors();
    EXPECT_TRUE(Host(2).WaitFor([&](const std::string&) { return Host(2).Discovered(Mac(1)); }, 10s))
        << Host(2).Lines() << Host(2).Errors();
    EXPECT_TRUE(flood.Running()) << "the flood went on all the while: "
                                 << qltest::ReadFile(floodFiles.File("err"));
    for (int m : {1, 2})
    {
        EXPECT_EQ(0, Host(m).Interrupt()) << Host(m).Errors();
        EXPECT_NE(std::string::npos, Host(m).Trace().find("BANNING IP [" + m_lab->Address(3) + "]"))
            << "machine " << m << " banned the flooder";
        EXPECT_FALSE(Host(m).Discovered(Mac(3)));
    }
    EXPECT_EQ(std::set<std::string>{Mac(2)}, Host(1).TrustedMacs());
    EXPECT_EQ(std::set<std::string>{Mac(1)}, Host(2).TrustedMacs());
}

// ---- Forged sources -------------------------------------------------------------------------

// How much later than undisturbed a pair under a flood may complete.
constexpr auto kFloodLeeway = 6s;

class ForgedFlood : public Discovery
{
protected:
    struct Outcome
    {
        // From the moment both machines listen until each has reported the other; nothing
        // when they did not within the limit.
        std::optional<std::chrono::duration<double>> paired;
        // The advertiser's trace.
        std::string trace;
    };

    // Pairs machines 1 (advertising) and 2 on fresh state directories. The flood, when asked
    // for, comes from machine 3 from the given time after both listen on: Challenges to the
    // advertising machine.
    Outcome Pair(const std::vector<std::string>& flood, std::chrono::milliseconds floodAfter,
                 std::chrono::seconds limit)
    {
        CLabHost advertiser(*m_lab, 1);
        CLabHost listener(*m_lab, 2);
        EXPECT_TRUE(advertiser.Configure(qltest::kLabPort, "forged sources"));
        EXPECT_TRUE(listener.Configure(qltest::kLabPort, "forged sources"));
        EXPECT_TRUE(advertiser.StartDiscover({"--advertise"}));
        EXPECT_TRUE(listener.StartDiscover({}));
        for (CLabHost* host : {&advertiser, &listener})
            EXPECT_TRUE(host->WaitFor(
                [&](const std::string&)
                { return host->Trace().find("Server has successfully started") != std::string::npos; },
                30s))
                << host->Errors();
        const auto listening = std::chrono::steady_clock::now();
        qltest::CTempDir floodFiles;
        qltest::CChildProgram flooder;
        if (!flood.empty())
        {
            std::this_thread::sleep_for(floodAfter);
            std::vector<std::string> argv = {qltest::OutDir() + "/qlnet_flood", QLNET_CHALLENGE_DATAGRAM,
                                             m_lab->Address(1), std::to_string(qltest::kLabPort)};
            argv.insert(argv.end(), flood.begin(), flood.end());
            EXPECT_TRUE(
                flooder.Start(m_lab->InMachine(3, argv), {}, floodFiles.File("out"), floodFiles.File("err")));
        }
        Outcome outcome;
        if (advertiser.WaitFor([&](const std::string&)
                               { return advertiser.Discovered(Mac(2)) && listener.Discovered(Mac(1)); },
                               limit))
            outcome.paired = std::chrono::steady_clock::now() - listening;
        EXPECT_EQ(0, advertiser.Interrupt()) << advertiser.Errors();
        EXPECT_EQ(0, listener.Interrupt()) << listener.Errors();
        EXPECT_TRUE(qltest::ReadFile(floodFiles.File("err")).empty())
            << qltest::ReadFile(floodFiles.File("err"));
        outcome.trace = advertiser.Trace();
        return outcome;
    }

    // The unused addresses of the network that the flood comes from.
    std::vector<std::string> Forged(std::vector<std::string> flood) const
    {
        flood.insert(flood.end(), {"--from", "10.213.45.100", "--to", "10.213.45.250"});
        return flood;
    }

    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }
};

TEST_F(ForgedFlood, RepliesToForgedSourcesHoldUpNoRealPair)
{
    if (!MakeLab("ff", 45, 3))
        GTEST_SKIP() << qltest::kNoNamespaceRights;
    const Outcome undisturbed = Pair({}, 0ms, kPairingTime);
    ASSERT_TRUE(undisturbed.paired) << undisturbed.trace;
    const auto inTime = *undisturbed.paired + kFloodLeeway;
    struct Case
    {
        const char* name;
        std::vector<std::string> flood;
        std::chrono::milliseconds after;
    };
    // Every Challenge is answered, and every answer waits for an address that nobody holds.
    const Case cases[] = {
        // 6,000 datagrams in 0.04 s, shortly before the first Advertise: some sources are banned,
        // and the worker's queue is full when the real exchange begins.
        {"burst", Forged({"60", "150000", "--count", "6000"}), 3000ms},
        // 200 a second from 151 addresses, each below the throttle's threshold.
        {"sustained", Forged({"120", "200"}), 0ms},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Outcome flooded = Pair(c.flood, c.after, 60s);
        ASSERT_TRUE(flooded.paired) << "never paired";
        EXPECT_LT(*flooded.paired, inTime) << "undisturbed " << undisturbed.paired->count() << " s, flooded "
                                           << flooded.paired->count() << " s";
        // The replies that would have waited were dropped, and told of once per burst.
        EXPECT_EQ(1u, Count(flooded.trace, "Dropping datagrams that cannot go out at once"));
        EXPECT_EQ(1u, Count(flooded.trace, "datagrams that could not go out at once"));
    }
}

TEST_F(ForgedFlood, ARealPeerBannedThroughItsForgedAddressPairsOnceTheBanEnds)
{
    if (!MakeLab("fb", 46, 3))
        GTEST_SKIP() << qltest::kNoNamespaceRights;
    ASSERT_TRUE(Host(1).Configure(qltest::kLabPort, "forged ban"));
    ASSERT_TRUE(Host(2).Configure(qltest::kLabPort, "forged ban"));
    ASSERT_TRUE(Host(1).StartDiscover({"--advertise"}));
    ASSERT_TRUE(Host(1).WaitFor(
        [&](const std::string&)
        { return Host(1).Trace().find("Server has successfully started") != std::string::npos; },
        30s))
        << Host(1).Errors();

    // 30 junk datagrams at once in the name of machine 2 get its address banned.
    qltest::CTempDir files;
    {
        std::ofstream(files.File("junk"), std::ios::binary) << std::string(8, '\0');
    }
    const qltest::ProgramResult flood = qltest::RunProgram(
        m_lab->InMachine(3, {qltest::OutDir() + "/qlnet_flood", files.File("junk"), m_lab->Address(1),
                             std::to_string(qltest::kLabPort), "10", "1000", "--count", "30", "--from",
                             m_lab->Address(2), "--to", m_lab->Address(2)}));
    ASSERT_EQ(0, flood.status) << flood.err;
    const std::string banning = "BANNING IP [" + m_lab->Address(2) + "]";
    ASSERT_TRUE(Host(1).WaitFor(
        [&](const std::string&) { return Host(1).Trace().find(banning) != std::string::npos; }, 10s));
    const auto banned = std::chrono::steady_clock::now();

    // The real machine 2 comes along: it is not heard while the ban lasts, and pairs soon after.
    ASSERT_TRUE(Host(2).StartDiscover({}));
    constexpr auto kFirstBan = std::chrono::seconds(rv::discover::kFirstBanSeconds);
    const bool paired = Host(1).WaitFor([&](const std::string&)
                                        { return Host(1).Discovered(Mac(2)) && Host(2).Discovered(Mac(1)); },
                                        kFirstBan + 30s);
    const auto took = std::chrono::steady_clock::now() - banned;
    ASSERT_TRUE(paired) << Host(1).Lines() << Host(2).Lines();
    EXPECT_GT(took, kFirstBan - 3s) << "the ban held";
    // Once the ban is over, the next Advertise or two.
    EXPECT_LT(took, kFirstBan + 12s);
    EXPECT_NE(std::string::npos,
              Host(1).Trace().find("The ban of client [" + m_lab->Address(2) + "] has ended"));
    for (int m : {1, 2})
        EXPECT_EQ(0, Host(m).Interrupt()) << Host(m).Errors();
}

TEST_F(Discovery, TheTimeOutEndsDiscoveryWithItsReason)
{
    if (!MakeLab("to", 43, 1))
        GTEST_SKIP() << qltest::kNoNamespaceRights;
    ASSERT_TRUE(Host(1).Configure(qltest::kLabPort, "alone on the network"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Host(1).StartDiscover({"--timeout", "3"}));
    // The setup makes the credential first; the time-out counts from the start of discovery.
    EXPECT_EQ(0, Host(1).Wait(30s)) << Host(1).Errors();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(EndedWith(Host(1), "0x00000000", "0x800705B4")) << Host(1).Lines();
    EXPECT_NE(std::string::npos, LastLine(Host(1).Lines()).find("\"reason_text\":\"discovery timed out\""));
    EXPECT_TRUE(Host(1).Errors().empty()) << Host(1).Errors();
}

TEST_F(Discovery, AHostKilledWhilePairingLeavesTheStoresAgreeingAndOpenable)
{
    if (!MakeLab("kl", 44, 2))
        GTEST_SKIP() << qltest::kNoNamespaceRights;
    // Where the victim is when it dies: about to write its stores, between the trust list's
    // write and the firewall's, and at the firewall's commit.
    const char* const kKillPoints[] = {"Authorizing client MAC", "CGatekeeper::AddEntry(",
                                       "Committing AddEntry", "CGatekeeper::AddEntry("};
    for (size_t trial = 0; trial < std::size(kKillPoints); ++trial)
    {
        SCOPED_TRACE(std::string("trial ") + std::to_string(trial) + ", killed at " + kKillPoints[trial]);
        // Fresh machines for each trial, in the same network.
        CLabHost advertiser(*m_lab, 1);
        CLabHost listener(*m_lab, 2);
        ASSERT_TRUE(advertiser.Configure(qltest::kLabPort, "killed mid-pairing"));
        ASSERT_TRUE(listener.Configure(qltest::kLabPort, "killed mid-pairing"));
        CLabHost& victim = trial % 2 == 0 ? listener : advertiser;
        CLabHost& survivor = trial % 2 == 0 ? advertiser : listener;
        const std::string peer = Mac(survivor.Machine());
        ASSERT_TRUE(advertiser.StartDiscover({"--advertise"}));
        ASSERT_TRUE(listener.StartDiscover({}));

        const auto deadline = std::chrono::steady_clock::now() + kPairingTime;
        while (victim.Trace().find(kKillPoints[trial]) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200us);
        EXPECT_NE(std::string::npos, victim.Trace().find(kKillPoints[trial])) << "pairing never got there";
        victim.Kill();
        EXPECT_EQ(137, victim.Wait(10s));
        survivor.Interrupt();

        // The next run opens the state directory as it was left, and finishes what was cut
        // short; the firewall is read first, past the component, as it was left by that run.
        ASSERT_TRUE(victim.StartDiscover({"--timeout", "3"}));
        EXPECT_EQ(0, victim.Wait(30s)) << victim.Errors();
        EXPECT_TRUE(EndedWith(victim, "0x00000000", "0x800705B4")) << victim.Lines();
        int firewallStatus = -1;
        int trustedStatus = -1;
        const auto allowed = victim.FirewallMacs(&firewallStatus);
        const auto trusted = victim.TrustedMacs(&trustedStatus);
        EXPECT_EQ(0, firewallStatus);
        EXPECT_EQ(0, trustedStatus);
        EXPECT_EQ(trusted.count(peer), allowed.count(peer)) << "trusted in both stores or in neither";
    }
}
} // namespace
