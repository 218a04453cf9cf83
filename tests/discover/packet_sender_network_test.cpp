// The sender on a network where some addresses never answer: a send never waits, a datagram
// that cannot go out at once is dropped and told of once per burst, and datagrams to machines
// that answer still go out. Runs in a network namespace of its own (a child process), made
// and gone with that process: a veth pair whose far end nobody answers on, a neighbour entry
// for the one machine that "answers", and a slow queue on the link when the test asks for one.
#include "discover/packet_sender.h"
#include "tests/discover/packet_test_util.h"
#include "tests/discover/server_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/live_object_fixture.h"
#include "tests/support/temp_dir.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
using namespace rv::discover;
using namespace qltest;
using rv::SmartPtr;

constexpr char kChildSkip[] = "QLDISCOVER_SENDER_NETNS_SKIP";
constexpr char kChildCase[] = "QLDISCOVER_SENDER_NETNS_CASE";
// The machine that answers: its link-layer address is known.
constexpr char kAnswering[] = "10.78.0.2";

DWORD IPv4Of(const std::string& dotted)
{
    return inet_addr(dotted.c_str());
}

// The network 10.78.0.0/24 on one end of a veth pair; the sender's machine is 10.78.0.1.
// Empty when it is made, else why it is not.
std::string MakeNetwork(bool slowLink)
{
    if (::unshare(CLONE_NEWNET) != 0)
        return "no right to make a network namespace";
    std::string commands =
        "ip link add qlsnd0 type veth peer name qlsnd1 && ip link set qlsnd1 up && "
        "ip addr add 10.78.0.1/24 dev qlsnd0 && ip link set qlsnd0 up && ip link set lo up "
        "&& ip neigh replace " +
        std::string(kAnswering) + " lladdr 02:51:4c:00:00:02 dev qlsnd0 nud permanent";
    // A link that takes a kilobyte a second: what is sent waits in its queue, in the socket's
    // buffer, without any address resolution.
    if (slowLink)
        commands += " && tc qdisc add dev qlsnd0 root tbf rate 8kbit burst 1600 limit 100000000";
    if (std::system(("{ " + commands + "; } >/dev/null 2>&1").c_str()) != 0)
        return slowLink ? "cannot make a veth pair with a slow queue (iproute2, tc)"
                        : "cannot make a veth pair (iproute2)";
    return std::string();
}

class CSenderOnTheNetwork
{
public:
    CSenderOnTheNetwork()
    {
        CPacketSender* raw = nullptr;
        EXPECT_EQ(S_OK, CreateInternalObject(&raw));
        m_sender.Attach(raw);
        EXPECT_EQ(S_OK, m_sender->SetSendPort(31077));
        EXPECT_EQ(S_OK, m_sender->SetBindIP(Address(L"10.78.0.1").Get()));
    }
    HRESULT Send(const std::string& to)
    {
        return m_sender->SendPacket(IPv4Of(to), m_datagram.data(), static_cast<DWORD>(m_datagram.size()));
    }
    CPacketSender* operator->() { return m_sender.Get(); }

private:
    // The size of a Challenge.
    const Bytes m_datagram = Datagram(kSubTypeChallenge, {Repeat(1, 10), Repeat(2, 128)}, 3);
    SmartPtr<CPacketSender> m_sender;
};

// Replies to every unused address of the network, several to each, as a forged flood makes
// this machine send them.
void RepliesToAddressesThatNeverAnswer()
{
    CScopedTestClock clock;
    CScopedTraceCapture trace;
    CSenderOnTheNetwork sender;
    constexpr int kRounds = 4;
    int sent = 0;
    int dropped = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round)
        for (int host = 3; host <= 254; ++host)
        {
            const HRESULT hr = sender.Send("10.78.0." + std::to_string(host));
            ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
            (hr == S_OK ? sent : dropped) += 1;
            // The first to each address goes out and asks for it; the others would wait behind it.
            EXPECT_EQ(round == 0 ? S_OK : S_FALSE, hr) << "round " << round << ", host " << host;
        }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2)) << "no send waited for an address to be resolved";
    EXPECT_EQ(252, sent);
    EXPECT_EQ(252 * (kRounds - 1), dropped);

    // The machine that answers still gets its datagram, with every address of the network
    // waiting for an answer.
    EXPECT_EQ(S_OK, sender.Send(kAnswering));
    EXPECT_EQ(1u, trace->Count("Dropping datagrams that cannot go out at once: the first to [10.78.0.3], its "
                               "address is being resolved",
                               kWarning));
    EXPECT_EQ(0u, trace->Count("Dropped [", kWarning))
        << "the burst goes on until the sends have been quiet a while";
    // The burst is over once a datagram goes out after a quiet while: its tally is told once.
    clock.AdvanceMs(CPacketSender::kDropBurstQuietMs);
    EXPECT_EQ(S_OK, sender.Send(kAnswering));
    EXPECT_EQ(1u, trace->Count("Dropped [756] datagrams that could not go out at once", kWarning));
    EXPECT_EQ(S_OK, sender.Send(kAnswering));
    EXPECT_EQ(1u, trace->Count("Dropped [", kWarning));
    EXPECT_EQ(0u, trace->Count("", kError));
}

// Datagrams to a machine that answers, faster than the link takes them.
void DatagramsFasterThanTheLink()
{
    CScopedTraceCapture trace;
    CSenderOnTheNetwork sender;
    int sent = 0;
    int dropped = 0;
    const auto start = std::chrono::steady_clock::now();
    // Far more than the socket's buffer holds.
    for (int i = 0; i < 20000 && dropped < 100; ++i)
    {
        const HRESULT hr = sender.Send(kAnswering);
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        (hr == S_OK ? sent : dropped) += 1;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no send waited";
    EXPECT_GT(sent, 0);
    EXPECT_EQ(100, dropped) << "once the buffer is full, what cannot go out is dropped";
    EXPECT_EQ(1u, trace->Count("the first to [10.78.0.2], the send buffer is full", kWarning));
    // The tally of a burst cut short by the sender's end.
    EXPECT_EQ(S_OK, sender->UnInitSocket());
    EXPECT_EQ(1u, trace->Count("Dropped [100] datagrams that could not go out at once", kWarning));
}

class PacketSenderNetworkTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P(PacketSenderNetworkTest, NeverWaits)
{
    // The child makes its machine in this directory.
    CScopedStateDir state;
    CTempDir dir;
    const std::string skip = dir.File("skip");
    ASSERT_EQ(0, RunSelf("PacketSenderNetworkChild.Run", {{kChildSkip, skip}, {kChildCase, GetParam()}}));
    std::ifstream in(skip);
    std::string why;
    if (std::getline(in, why) && !why.empty())
        GTEST_SKIP() << why << ": not tested";
}

INSTANTIATE_TEST_SUITE_P(Networks, PacketSenderNetworkTest,
                         ::testing::Values("AddressesThatNeverAnswer", "DatagramsFasterThanTheLink"),
                         [](const auto& info) { return std::string(info.param); });

TEST(PacketSenderNetworkChild, Run)
{
    const char* skip = std::getenv(kChildSkip);
    const char* which = std::getenv(kChildCase);
    if (skip == nullptr || *skip == '\0' || which == nullptr)
        GTEST_SKIP() << "runs only as the child process of PacketSenderNetworkTest";
    // A send that waits for ever (a blocking socket behind the slow link) ends the child.
    ::alarm(30);
    const bool slowLink = std::string(which) == "DatagramsFasterThanTheLink";
    const std::string why = MakeNetwork(slowLink);
    if (!why.empty())
    {
        std::ofstream(skip) << why << "\n";
        return;
    }
    const int live = rv::core::LiveObjectCount().load();
    const PacketHeader expected{0, 0, 0, kPacketType, 0};
    ASSERT_EQ(S_OK, CPacket::InitializeStaticValues(&expected));
    if (slowLink)
        DatagramsFasterThanTheLink();
    else
        RepliesToAddressesThatNeverAnswer();
    EXPECT_EQ(live, rv::core::LiveObjectCount().load());
}
} // namespace
