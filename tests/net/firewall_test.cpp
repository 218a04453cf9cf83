// The firewall rules in the kernel's packet filter of real machines: each machine a network
// namespace of its own on one bridge, its programs handing the rules to that namespace's
// packet filter. Machines 1 and 2 pair (through discovery, as a user pairs them); machine 3
// never pairs. Machine 1's namespace also holds a table of somebody else's, which must stay
// as it is.
#include "tests/net/lab_host.h"
#include "tests/net/lab_test.h"
#include "tests/net/network_lab.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{
using qltest::CLabHost;
using qltest::CNetworkLab;
using qltest::ProgramResult;
using namespace std::chrono_literals;

constexpr auto kListenTime = 30s;
// How long a machine tries to open a connection: long enough for one that is let in on a
// loaded machine, and the time it takes to see that one is not.
constexpr int kConnectSeconds = 3;
constexpr int kMovedPort = 31999;
constexpr const char* kBystanderRule = "tcp dport 9 drop";

class KernelFirewall : public qltest::CLabTest
{
protected:
    void SetUp() override
    {
        if (!MakeLab("fw", 50, 3))
            GTEST_SKIP() << qltest::kNoNamespaceRights;
        for (int machine = 1; machine <= 3; ++machine)
            Host(machine).EnforceFirewall();
        if (Nft(1, "list ruleset").status != 0)
            GTEST_SKIP() << "the kernel here has no nftables: not tested";
        ASSERT_EQ(0, Nft(1, "add table inet bystander").status);
        ASSERT_EQ(0,
                  Nft(1, "add chain inet bystander input { type filter hook input priority 10 ; }").status);
        ASSERT_EQ(0, Nft(1, std::string("add rule inet bystander input ") + kBystanderRule).status);
        m_bystander = Nft(1, "list table inet bystander").out;

        ASSERT_TRUE(Host(1).Configure(qltest::kLabPort, "the firewall suite's password"));
        ASSERT_TRUE(Host(2).Configure(qltest::kLabPort, "the firewall suite's password"));
        ASSERT_TRUE(Host(3).Configure(qltest::kLabPort, "a stranger's password"));
        std::string failure;
        ASSERT_TRUE(qltest::PairHosts(*m_lab, Host(1), Host(2), &failure))
            << "machines 1 and 2 did not pair: " << failure;
    }

    void TearDown() override
    {
        if (!m_bystander.empty())
        {
            Host(1).StopServe(10s);
            EXPECT_EQ(m_bystander, Nft(1, "list table inet bystander").out) << "another table was touched";
        }
    }

    // nft with the arguments in the machine's namespace.
    ProgramResult Nft(int machine, const std::string& args) const
    {
        std::vector<std::string> argv = {"nft"};
        size_t start = 0;
        while (start < args.size())
        {
            const size_t end = args.find(' ', start);
            argv.push_back(args.substr(start, end == std::string::npos ? std::string::npos : end - start));
            start = end == std::string::npos ? args.size() : end + 1;
        }
        return qltest::RunProgram(m_lab->InMachine(machine, argv));
    }

    // Whether the machine opens a TCP connection to machine 1's port within the time.
    bool Connects(int machine, int port = qltest::kLabPort) const
    {
        const std::string target = "/dev/tcp/" + m_lab->Address(1) + "/" + std::to_string(port);
        const auto r = qltest::RunProgram(m_lab->InMachine(
            machine, {"timeout", std::to_string(kConnectSeconds), "/bin/bash", "-c", "exec 3<>" + target}));
        return r.status == 0;
    }

    // The unprivileged form of a command: CAP_NET_ADMIN out of every set.
    static std::vector<std::string> Unprivileged()
    {
        return {"env",     "QLMOD_TRACE=stderr",        "QLMOD_TRACE_LEVEL=warning",
                "setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin"};
    }

    std::string m_bystander;
};

TEST_F(KernelFirewall, OnlyPairedMachinesReachThePortAndAnUntrustedOneNoLonger)
{
    ASSERT_TRUE(Host(1).StartServe({}, kListenTime)) << Host(1).ServeErrors();
    const ProgramResult shown = Host(1).Qlctl({"firewall"});
    EXPECT_EQ(0, shown.status) << shown.err;
    EXPECT_NE(std::string::npos, shown.out.find("\nenforced by the kernel's packet filter\n")) << shown.out;

    EXPECT_TRUE(Connects(2)) << "a paired machine is let in";
    EXPECT_FALSE(Connects(3)) << "a machine not in the allow rule is not";

    const ProgramResult untrust = Host(1).Qlctl({"untrust", m_lab->MacText(2)});
    ASSERT_EQ(0, untrust.status) << untrust.err;
    EXPECT_FALSE(Connects(2)) << "an untrusted machine is shut out at once";
    EXPECT_FALSE(Connects(3));
}

TEST_F(KernelFirewall, ALoadOfTheModulePutsTheTableBack)
{
    ASSERT_TRUE(Host(1).StartServe({}, kListenTime)) << Host(1).ServeErrors();
    const std::string table = Nft(1, "list table inet qlmod").out;
    ASSERT_NE(std::string::npos, table.find("ether saddr " + m_lab->MacText(2) + " accept")) << table;

    // As after a reboot: the kernel holds none of the rules.
    ASSERT_EQ(0, Nft(1, "delete table inet qlmod").status);
    EXPECT_TRUE(Connects(3)) << "without the table the port is open to anybody";

    const ProgramResult shown = Host(1).Qlctl({"firewall", "--json"});
    ASSERT_EQ(0, shown.status) << shown.err;
    EXPECT_EQ(0u, shown.out.find("{\"enforced\":true,")) << shown.out;
    EXPECT_EQ(table, Nft(1, "list table inet qlmod").out) << "rebuilt from the record";
    EXPECT_FALSE(Connects(3));
    EXPECT_TRUE(Connects(2));
}

TEST_F(KernelFirewall, AnUnprivilegedRunRecordsAndWarns)
{
    ASSERT_TRUE(Host(1).StartServe({}, kListenTime)) << Host(1).ServeErrors();
    const std::string table = Nft(1, "list table inet qlmod").out;
    if (qltest::RunProgram({"/bin/sh", "-c", "exec setpriv --bounding-set=-net_admin true"}).status != 0)
        GTEST_SKIP() << "setpriv cannot drop CAP_NET_ADMIN here: not tested";

    const ProgramResult untrust = Host(1).Qlctl({"untrust", m_lab->MacText(2)}, "", Unprivileged());
    ASSERT_EQ(0, untrust.status) << "an unprivileged run still changes the record: " << untrust.err;
    const std::string warning = "The firewall rules are recorded, not enforced: this process may not change "
                                "the kernel's packet filter (that needs root or CAP_NET_ADMIN)";
    EXPECT_NE(std::string::npos, untrust.err.find(warning)) << untrust.err;
    EXPECT_EQ(table, Nft(1, "list table inet qlmod").out) << "the kernel kept what it had";
    EXPECT_TRUE(Connects(2));

    const ProgramResult shown = Host(1).Qlctl({"firewall", "--json"}, "", Unprivileged());
    EXPECT_EQ(0, shown.status) << shown.err;
    EXPECT_EQ(0u, shown.out.find("{\"enforced\":false,\"reason\":\"this process may not change the kernel's "
                                 "packet filter (that needs root or CAP_NET_ADMIN)\",\"rules\":["))
        << shown.out;
    EXPECT_EQ(std::string::npos, shown.out.find(m_lab->MacText(2)))
        << "the record no longer lets machine 2 in";

    // A run with the right to do so brings the kernel in line with the record.
    EXPECT_TRUE(Host(1).FirewallMacs().empty());
    EXPECT_TRUE(Host(1).TrustedMacs().empty());
    const std::string rebuilt = Nft(1, "list table inet qlmod").out;
    EXPECT_EQ(std::string::npos, rebuilt.find("ether saddr")) << rebuilt;
    EXPECT_FALSE(Connects(2));
}

TEST_F(KernelFirewall, SetPortMovesBothRules)
{
    const ProgramResult moved = Host(1).Qlctl({"set-port", std::to_string(kMovedPort)});
    ASSERT_EQ(0, moved.status) << moved.err;
    const std::string table = Nft(1, "list table inet qlmod").out;
    EXPECT_NE(std::string::npos, table.find("tcp dport " + std::to_string(kMovedPort) + " ether saddr " +
                                            m_lab->MacText(2) + " accept"))
        << table;
    EXPECT_NE(std::string::npos, table.find("tcp dport " + std::to_string(kMovedPort) + " drop")) << table;
    EXPECT_EQ(std::string::npos, table.find(std::to_string(qltest::kLabPort))) << table;

    ASSERT_TRUE(Host(1).StartServe({}, kListenTime)) << Host(1).ServeErrors();
    EXPECT_NE(std::string::npos, Host(1).ServeLines().find(std::to_string(kMovedPort)))
        << Host(1).ServeLines();
    EXPECT_TRUE(Connects(2, kMovedPort));
    EXPECT_FALSE(Connects(3, kMovedPort));
}
} // namespace
