// Connections between real machines: qlhost serve and qlhost send in network namespaces of
// their own, on one bridge. Machines 1 and 2 pair once (through discovery, as a user pairs
// them) for the whole suite; machine 3 never pairs.
#include "tests/net/lab_host.h"
#include "tests/net/network_lab.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using qltest::CLabHost;
using qltest::CNetworkLab;
using namespace std::chrono_literals;

// One qlhost send from start to end: loading, set-up, connect, request.
constexpr auto kSendTime = 30s;
constexpr auto kListenTime = 30s;

class Connections : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_lab = new CNetworkLab("co", 45);
        if (!s_lab->Made())
            return;
        for (int machine = 1; machine <= 3; ++machine)
        {
            if (!s_lab->AddMachine(machine))
                return;
            s_hosts.push_back(new CLabHost(*s_lab, machine));
        }
        for (int machine : {1, 2})
            if (!s_hosts[machine - 1]->Configure(qltest::kLabPort, "the connection suite's password"))
                return;
        if (!s_hosts[2]->Configure(qltest::kLabPort, "a stranger's password"))
            return;
        CLabHost& one = *s_hosts[0];
        CLabHost& two = *s_hosts[1];
        if (!qltest::PairHosts(*s_lab, one, two, &s_pairingFailure))
            return;
        s_machineIds[1] = qltest::DiscoveredMachineId(two.Lines());
        s_machineIds[2] = qltest::DiscoveredMachineId(one.Lines());
        s_ready = true;
    }
    static void TearDownTestSuite()
    {
        for (CLabHost* host : s_hosts)
            delete host;
        s_hosts.clear();
        delete s_lab;
        s_lab = nullptr;
    }
    void SetUp() override
    {
        if (!s_lab->Made())
            GTEST_SKIP() << qltest::kNoNamespaceRights;
        ASSERT_TRUE(s_ready) << "machines 1 and 2 did not pair: " << s_pairingFailure;
    }
    void TearDown() override
    {
        for (CLabHost* host : s_hosts)
            host->StopServe(10s);
    }

    static CLabHost& Host(int machine) { return *s_hosts.at(static_cast<size_t>(machine - 1)); }
    static std::string Address(int machine) { return s_lab->Address(machine); }

    static CNetworkLab* s_lab;
    static std::vector<CLabHost*> s_hosts;
    static std::string s_machineIds[3];
    static std::string s_pairingFailure;
    static bool s_ready;
};

CNetworkLab* Connections::s_lab = nullptr;
std::vector<CLabHost*> Connections::s_hosts;
std::string Connections::s_machineIds[3];
std::string Connections::s_pairingFailure;
bool Connections::s_ready = false;

TEST_F(Connections, PairedMachinesAskEachOtherBothWaysWithAndWithoutWaiting)
{
    ASSERT_TRUE(Host(1).StartServe({}, kListenTime)) << Host(1).ServeErrors();
    ASSERT_TRUE(Host(2).StartServe({"--exec", "tr a-z A-Z"}, kListenTime)) << Host(2).ServeErrors();

    auto r = Host(1).Send({Address(2), "hello two"}, kSendTime);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("HELLO TWO\n", r.out);
    r = Host(2).Send({Address(1), "-"}, kSendTime, "from standard input\n");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("from standard input\n", r.out);

    r = Host(1).Send({"--async", "4", "--json", Address(2), "four times"}, kSendTime);
    EXPECT_EQ(0, r.status) << r.err;
    for (int n = 1; n <= 4; ++n)
        EXPECT_NE(std::string::npos, r.out.find("{\"event\":\"answer\",\"number\":" + std::to_string(n) +
                                                ",\"answered\":true,\"bytes\":10,\"text\":\"FOUR TIMES\"}"))
            << r.out;
    r = Host(2).Send({"--async", "3", Address(1), "thrice"}, kSendTime);
    EXPECT_EQ(0, r.status) << r.err;
    for (int n = 1; n <= 3; ++n)
        EXPECT_NE(std::string::npos, r.out.find("answer " + std::to_string(n) + ": thrice\n")) << r.out;

    // Each side saw the other authenticate, and heard every request.
    EXPECT_NE(std::string::npos, Host(1).ServeLines().find("authenticated " + Address(2)))
        << Host(1).ServeLines();
    EXPECT_NE(std::string::npos, Host(2).ServeLines().find("authenticated " + Address(1)))
        << Host(2).ServeLines();
    EXPECT_NE(std::string::npos, Host(2).ServeLines().find("(asynchronous, number 4)"));

    // Both end cleanly and at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Host(1).StopServe(10s)) << Host(1).ServeErrors();
    EXPECT_EQ(0, Host(2).StopServe(10s)) << Host(2).ServeErrors();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(Host(1).ServeErrors().empty()) << Host(1).ServeErrors();
}

TEST_F(Connections, AMachineThatNeverPairedIsRefused)
{
    ASSERT_TRUE(Host(1).StartServe({"--json"}, kListenTime)) << Host(1).ServeErrors();
    const auto r = Host(3).Send({Address(1), "let me in"}, kSendTime);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qlhost: cannot connect to " + Address(1) +
                  " port 31077: 0x80070575 (the peer is not a trusted "
                  "machine: its certificate is not in the trust list, or it is another machine than the one "
                  "named)\n",
              r.err);
    EXPECT_TRUE(r.out.empty());
    // The server heard no request from it, and its trusted peer still gets answers.
    EXPECT_EQ(std::string::npos, Host(1).ServeLines().find("\"event\":\"request\",\"ip\":\"" + Address(3)));
    const auto trusted = Host(2).Send({Address(1), "still here"}, kSendTime);
    EXPECT_EQ(0, trusted.status) << trusted.err;
    EXPECT_EQ("still here\n", trusted.out);
}

// A client that names the machine it expects accepts that machine only, though both are paired.
TEST_F(Connections, AClientThatNamesItsPeerAcceptsThatMachineAlone)
{
    ASSERT_FALSE(s_machineIds[1].empty());
    ASSERT_FALSE(s_machineIds[2].empty());
    ASSERT_TRUE(Host(1).StartServe({}, kListenTime)) << Host(1).ServeErrors();
    auto r = Host(2).Send({"--machine-id", s_machineIds[1], Address(1), "is it you?"}, kSendTime);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("is it you?\n", r.out);
    r = Host(2).Send({"--machine-id", s_machineIds[2], Address(1), "is it you?"}, kSendTime);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("0x80070575")) << r.err;
}

// An interrupt shuts the connection layer down, which ends a request that waits for its answer
// at once, not at the answer's time-out; and serve stops at once with a command running.
TEST_F(Connections, AnInterruptEndsABlockedRequestAtOnce)
{
    ASSERT_TRUE(Host(2).StartServe({"--exec", "sleep 20; cat"}, kListenTime)) << Host(2).ServeErrors();
    ASSERT_TRUE(Host(1).StartSend({Address(2), "wait for me"}));
    const auto deadline = std::chrono::steady_clock::now() + kSendTime;
    while (Host(2).ServeLines().find("authenticated " + Address(1)) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(std::string::npos, Host(2).ServeLines().find("authenticated " + Address(1)));
    // Time for the request to reach the command.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(Host(1).Sender().Running());

    auto start = std::chrono::steady_clock::now();
    Host(1).Sender().Signal(SIGINT);
    EXPECT_EQ(1, Host(1).Sender().Wait(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_NE(std::string::npos, Host(1).SendErrors().find("interrupted: 0x8007045B"))
        << Host(1).SendErrors();

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Host(2).StopServe(10s)) << Host(2).ServeErrors();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the running command was ended";
}

// A machine that is not trusted opens and drops a thousand connections over three seconds; the
// server keeps answering its trusted peer while it works through them, and afterwards. Each of
// them is taken and ended, or, while too many of its address are in their handshake at once,
// refused at once and counted in the server's report of the burst.
TEST_F(Connections, TheServerKeepsAnsweringWhileAStrangerFloodsItWithConnections)
{
    constexpr int kFlood = 1000;
    ASSERT_TRUE(Host(1).StartServe({}, kListenTime)) << Host(1).ServeErrors();
    const std::string ended = "connection from " + Address(3) + " ended";
    auto handled = [&]
    {
        const std::string lines = Host(1).ServeLines();
        long n = qltest::RefusedInReports(lines);
        for (size_t at = lines.find(ended); at != std::string::npos; at = lines.find(ended, at + 1))
            ++n;
        return n;
    };
    qltest::CTempDir floodFiles;
    qltest::CChildProgram flood;
    ASSERT_TRUE(
        flood.Start(s_lab->InMachine(3, {qltest::OutDir() + "/qlnet_connect_flood", Address(1),
                                         std::to_string(qltest::kLabPort), std::to_string(kFlood), "3000"}),
                    {}, floodFiles.File("out"), floodFiles.File("err")));

    int answered = 0;
    int duringFlood = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((flood.Running() || handled() < kFlood) && std::chrono::steady_clock::now() < deadline)
    {
        const auto r = Host(2).Send({Address(1), "through the flood"}, kSendTime);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ("through the flood\n", r.out);
        ++answered;
        if (flood.Running() || handled() < kFlood)
            ++duringFlood;
    }
    EXPECT_EQ(0, flood.Wait(10s)) << qltest::ReadFile(floodFiles.File("err"));
    EXPECT_EQ("connected 1000 refused 0\n", qltest::ReadFile(floodFiles.File("out")));
    EXPECT_EQ(kFlood, handled()) << "every connection of the flood was taken and ended, or refused";
    EXPECT_GT(duringFlood, 0) << "no request was answered while the flood was being handled";
    const auto after = Host(2).Send({Address(1), "after the flood"}, kSendTime);
    EXPECT_EQ(0, after.status) << after.err;
    EXPECT_EQ("after the flood\n", after.out);
    EXPECT_EQ(0, Host(1).StopServe(10s)) << Host(1).ServeErrors();
    std::printf("answered %d requests, %d of them while the flood was handled\n", answered, duringFlood);
}
} // namespace
