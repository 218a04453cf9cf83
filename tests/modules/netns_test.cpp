// The network-driver services on a real interface: a veth pair in a network namespace of
// the test's own, with a fixed MAC and address and a neighbour entry. The checks run in a
// child process inside the namespace; nothing leaves it.
#include "core/adapter_utils.h"
#include "core/guid_text.h"
#include "core/ql_utils.h"
#include "modules/brxneti/system_adapters.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/text_convert.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{
constexpr const char* kOwnMac = "02:51:4c:00:00:01";
constexpr QWORD kOwnMacNumber = 0x02514C000001ull;
constexpr const wchar_t* kOwnIp = L"10.213.7.1";
constexpr const char* kNeighbourMac = "02:51:4c:00:00:99";
constexpr QWORD kNeighbourMacNumber = 0x02514C000099ull;
constexpr const wchar_t* kNeighbourIp = L"10.213.7.2";

int Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string SelfPath()
{
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// A namespace with veth0 (own MAC and address) and veth1, removed when the object goes.
class CTestNamespace
{
public:
    CTestNamespace() : m_name("qltest" + std::to_string(getpid()))
    {
        if (Run("ip netns add " + m_name) != 0)
            return;
        m_made = true;
        const std::string in = "ip netns exec " + m_name + " ";
        m_ready =
            Run(in + "ip link add veth0 type veth peer name veth1") == 0 &&
            Run(in + "ip link set veth0 address " + kOwnMac) == 0 &&
            Run(in + "ip addr add 10.213.7.1/24 dev veth0") == 0 && Run(in + "ip link set veth0 up") == 0 &&
            Run(in + "ip link set veth1 up") == 0 &&
            Run(in + "ip neigh replace 10.213.7.2 lladdr " + kNeighbourMac + " dev veth0 nud permanent") == 0;
    }
    ~CTestNamespace()
    {
        if (m_made)
            Run("ip netns del " + m_name);
    }
    CTestNamespace(const CTestNamespace&) = delete;
    CTestNamespace& operator=(const CTestNamespace&) = delete;

    bool Made() const { return m_made; }
    bool Ready() const { return m_ready; }
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
    bool m_made = false;
    bool m_ready = false;
};

class NetworkNamespace : public qltest::CLiveObjectFixture
{
protected:
    // Runs the child test in the namespace; its report lands in a file.
    std::string RunChild(const CTestNamespace& ns)
    {
        const std::string report = m_dir.File("report" + std::to_string(m_runs++));
        const std::string command = "QLTEST_NETNS_REPORT=" + report + " ip netns exec " + ns.Name() + " " +
                                    SelfPath() + " --gtest_filter=NetnsChild.* >" + m_dir.File("child.log") +
                                    " 2>&1";
        EXPECT_EQ(0, std::system(command.c_str()))
            << "the checks inside the namespace failed: see " << m_dir.File("child.log");
        std::ifstream in(report);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    qltest::CTempDir m_dir;
    int m_runs = 0;
};

TEST_F(NetworkNamespace, ServicesSeeTheVethItsAddressMacAndNeighbour)
{
    CTestNamespace ns;
    if (!ns.Made())
        GTEST_SKIP() << "no permission to make a network namespace (needs root or CAP_SYS_ADMIN): not tested";
    ASSERT_TRUE(ns.Ready()) << "could not set up the veth pair in " << ns.Name();

    const std::string first = RunChild(ns);
    const std::string second = RunChild(ns);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second) << "the adapter identifier must be the same on every run";

    GUID expected = {};
    ASSERT_TRUE(brxneti::AdapterIdFromName("veth0", expected));
    std::wstring id;
    ASSERT_EQ(S_OK, rv::utils::GUIDToString(expected, id));
    EXPECT_NE(std::string::npos, first.find("veth0 " + zbLib::WideToUtf8(id))) << first;
}

// Runs only inside the namespace, started by the test above.
TEST(NetnsChild, Checks)
{
    const char* report = std::getenv("QLTEST_NETNS_REPORT");
    if (report == nullptr)
        GTEST_SKIP() << "runs only inside the test's network namespace";
    qltest::CScopedStateDir stateDir;

    rv::SmartPtr<IBrxNetServices> services;
    ASSERT_EQ(S_OK, rv::utils::LoadPLDServices(services.GetAddressOf()));
    rv::utils::AdapterMap adapters;
    ASSERT_EQ(S_OK, rv::utils::LoadAdapters(services.Get(), adapters));
    ASSERT_EQ(2u, adapters.size()) << "veth0 and veth1; loopback is left out";

    std::ofstream out(report);
    bool sawVeth0 = false;
    for (auto& [guid, adapter] : adapters)
    {
        rv::SmartPtr<zbLib::IString> name;
        ASSERT_EQ(brxneti::PLD_S_OK, adapter->GetStringProperty(brxneti::PLD_PROP_NAME, name.GetAddressOf()));
        std::wstring text;
        ASSERT_EQ(S_OK, rv::utils::GUIDToString(guid, text));
        out << name->GetStringA() << " " << zbLib::WideToUtf8(text) << "\n";
        if (std::string(name->GetStringA()) != "veth0")
            continue;
        sawVeth0 = true;

        BYTE mac[8] = {};
        DWORD cb = sizeof(mac);
        ASSERT_EQ(brxneti::PLD_S_OK,
                  adapter->GetBinaryProperty(brxneti::PLD_PROP_PHYSICAL_ADDRESS, mac, &cb));
        EXPECT_EQ(6u, cb);
        EXPECT_EQ(0x02, mac[0]);
        EXPECT_EQ(0x01, mac[5]);
        rv::SmartPtr<IAdapterInterface> itf;
        ASSERT_EQ(BRX_S_OK, itf.QueryFrom(adapter.Get()));
        QWORD number = 0;
        ASSERT_EQ(brxneti::PLD_S_OK, itf->GetMACAddress(&number));
        EXPECT_EQ(kOwnMacNumber, number);

        rv::SmartPtr<IIPAddressEnum> ips;
        ASSERT_EQ(brxneti::PLD_S_OK, adapter->GetIPAddressEnumerator(ips.GetAddressOf()));
        rv::SmartPtr<IIPAddress> ip;
        ASSERT_EQ(brxneti::PLD_S_OK, ips->Next(ip.GetAddressOf()));
        wchar_t ipText[64] = {};
        DWORD cch = 64;
        ASSERT_EQ(brxneti::PLD_S_OK, ip->GetStringW(ipText, &cch));
        EXPECT_STREQ(kOwnIp, ipText);
        DWORD prefix = 0;
        EXPECT_EQ(brxneti::PLD_S_OK, ip->GetPrefixLength(&prefix));
        EXPECT_EQ(24u, prefix);
        EXPECT_EQ(brxneti::PLD_S_NO_MORE, ips->Next(ip.GetAddressOf()));
    }
    EXPECT_TRUE(sawVeth0);

    using rv::ql::utilities::CQLUtils;
    QWORD mac = 0;
    EXPECT_EQ(S_OK, CQLUtils::GetMACForIPFromPLD(kNeighbourIp, &mac));
    EXPECT_EQ(kNeighbourMacNumber, mac);
    EXPECT_EQ(S_OK, CQLUtils::GetMACForIPFromPLD(kOwnIp, &mac));
    EXPECT_EQ(kOwnMacNumber, mac);
    EXPECT_EQ(MakeHresult(0x80070490), CQLUtils::GetMACForIPFromPLD(L"10.213.7.3", &mac))
        << "no neighbour entry: a failure, never a made-up MAC";
    EXPECT_TRUE(FAILED(CQLUtils::GetMACForIPFromPLD(L"not an address", &mac)));
    EXPECT_TRUE(CQLUtils::IsLocalMAC(kOwnMacNumber));
    EXPECT_FALSE(CQLUtils::IsLocalMAC(kNeighbourMacNumber));
}
} // namespace
