// A stranger that holds as many connections to a server as it can, from several addresses,
// first saying nothing on them and then sending bytes that are no TLS: the paired machine
// still connects and is answered at once. Machines 1 and 2 pair (through discovery, as a user
// pairs them); the stranger works from addresses of machine 2's own interface, as a stranger
// that took the paired machine's MAC would: whatever the firewall's allow rule lets in, the
// server's own limits must hold.
#include "tests/net/lab_host.h"
#include "tests/net/network_lab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using qltest::CLabHost;
using qltest::CNetworkLab;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSendTime = 30s;
constexpr auto kListenTime = 30s;

// How fast the stranger opens a new connection in place of one the server closed: at a
// steady pace (as a careful attacker, or a misbehaving program), or as fast as it can.
struct CStrangerCase
{
    const char* name;
    int opensPerSecond;
};

void PrintTo(const CStrangerCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectionAttacks : public ::testing::TestWithParam<CStrangerCase>
{
protected:
    void SetUp() override
    {
        m_lab = std::make_unique<CNetworkLab>("ca", 46);
        if (!m_lab->Made())
            GTEST_SKIP() << qltest::kNoNamespaceRights;
        for (int machine : {1, 2})
        {
            ASSERT_TRUE(m_lab->AddMachine(machine));
            m_hosts.push_back(std::make_unique<CLabHost>(*m_lab, machine));
            ASSERT_TRUE(m_hosts.back()->Configure(qltest::kLabPort, "the attacked household's password"));
        }
        std::string failure;
        ASSERT_TRUE(qltest::PairHosts(*m_lab, Host(1), Host(2), &failure)) << failure;
    }
    void TearDown() override
    {
        for (auto& host : m_hosts)
            host->StopServe(10s);
    }

    CLabHost& Host(int machine) { return *m_hosts.at(static_cast<size_t>(machine - 1)); }
    std::string Address(int machine) const { return m_lab->Address(machine); }
    // One request from the paired machine, its answer checked; how long qlhost send took.
    Clock::duration TrustedSend(const std::string& text)
    {
        const auto start = Clock::now();
        const auto r = Host(2).Send({Address(1), text}, kSendTime);
        const auto took = Clock::now() - start;
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(text + "\n", r.out);
        return took;
    }

    std::unique_ptr<CNetworkLab> m_lab;
    std::vector<std::unique_ptr<CLabHost>> m_hosts;
};

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

TEST_P(ConnectionAttacks, AStrangerHoldingConnectionsFromSeveralAddressesLocksNobodyOut)
{
    ASSERT_TRUE(Host(1).StartServe({}, kListenTime)) << Host(1).ServeErrors();
    // What a request takes when nobody attacks: starting qlhost, its set-up, the connection.
    const auto alone = TrustedSend("nobody else here");

    std::vector<std::string> strangerArgs = {qltest::OutDir() + "/qlnet_connection_hold",
                                             Address(1),
                                             std::to_string(qltest::kLabPort),
                                             "100",
                                             std::to_string(GetParam().opensPerSecond),
                                             "8000",
                                             "8000"};
    for (int host = 101; host <= 104; ++host)
    {
        const std::string address = m_lab->AddAddress(2, host);
        ASSERT_FALSE(address.empty());
        strangerArgs.push_back(address);
    }
    qltest::CTempDir files;
    qltest::CChildProgram stranger;
    ASSERT_TRUE(stranger.Start(m_lab->InMachine(2, strangerArgs), {}, files.File("out"), files.File("err")));
    auto said = [&](const std::string& line)
    {
        const auto until = Clock::now() + 20s;
        while (qltest::ReadFile(files.File("out")).find(line) == std::string::npos && stranger.Running() &&
               Clock::now() < until)
            std::this_thread::sleep_for(20ms);
        return qltest::ReadFile(files.File("out")).find(line) != std::string::npos;
    };

    // 400 connections held, or tried, from four addresses, saying nothing.
    // Each phase lasts eight seconds; the paired machine asks a few times in each.
    auto slowest = [&](const std::string& text)
    {
        Clock::duration most{};
        for (int i = 0; i < 4; ++i)
            most = std::max(most, TrustedSend(text + " " + std::to_string(i)));
        return most;
    };
    ASSERT_TRUE(said("holding")) << qltest::ReadFile(files.File("err"));
    std::this_thread::sleep_for(1s);
    const auto quiet = slowest("among the silent ones");
    // Then bytes that are no TLS on every one of them.
    ASSERT_TRUE(said("garbage")) << qltest::ReadFile(files.File("err"));
    std::this_thread::sleep_for(500ms);
    const auto garbage = slowest("among the noisy ones");
    EXPECT_LT(quiet, alone + 2s) << "alone " << Ms(alone) << " ms, among silent strangers " << Ms(quiet)
                                 << " ms";
    EXPECT_LT(garbage, alone + 2s) << "alone " << Ms(alone) << " ms, among noisy strangers " << Ms(garbage)
                                   << " ms";

    ASSERT_EQ(0, stranger.Wait(30s)) << qltest::ReadFile(files.File("err"));
    const std::string summary = qltest::ReadFile(files.File("out"));
    long opened = -1;
    long endedAtOnce = -1;
    long heldAtMost = -1;
    const size_t figures = summary.rfind("opened ");
    ASSERT_NE(std::string::npos, figures) << summary;
    ASSERT_EQ(3, std::sscanf(summary.c_str() + figures, "opened %ld ended-at-once %ld held-at-most %ld",
                             &opened, &endedAtOnce, &heldAtMost))
        << summary;
    EXPECT_GT(endedAtOnce, 0) << "the server refused what went over its limits";
    EXPECT_LE(heldAtMost, 4 * 4 + 4) << "a few per address, and whatever waited to be accepted";

    // The server said that it refused connections, and from where, not once per connection.
    const auto reported = [&]
    { return Host(1).ServeLines().find("refused 10.213.46.10") != std::string::npos; };
    const auto until = Clock::now() + 10s;
    while (!reported() && Clock::now() < until)
        std::this_thread::sleep_for(50ms);
    const std::string lines = Host(1).ServeLines();
    EXPECT_TRUE(reported()) << lines;
    EXPECT_NE(std::string::npos,
              lines.find("too many connections from one address were waiting for their TLS handshake"));
    const long refused = qltest::RefusedInReports(lines);
    EXPECT_GT(refused, 0);
    std::printf("stranger: %s; the server reported %ld refused; a request took %.0f ms alone, %.0f ms among "
                "silent and %.0f ms among noisy strangers\n",
                summary.substr(figures).c_str(), refused, Ms(alone), Ms(quiet), Ms(garbage));

    TrustedSend("after them");
    EXPECT_EQ(0, Host(1).StopServe(10s)) << Host(1).ServeErrors();
}

INSTANTIATE_TEST_SUITE_P(Strangers, ConnectionAttacks,
                         ::testing::Values(CStrangerCase{"TwentyConnectsASecond", 20},
                                           CStrangerCase{"AsFastAsItCan", 0}),
                         [](const ::testing::TestParamInfo<CStrangerCase>& info)
                         { return std::string(info.param.name); });
} // namespace
