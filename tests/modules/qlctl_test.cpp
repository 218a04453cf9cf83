#include "core/secure_memory_helper.h"
#include "core/secure_string.h"
#include "qlmod/class_ids.h"
#include "qlmod/initial_setup.h"
#include "qlmod/rvcore.h"
#include "qlmod/trust_store.h"
#include "tests/modules/module_fixture.h"
#include "tests/support/fw_rules.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

extern "C" BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory);

namespace
{
class Qlctl : public qltest::CModuleFixture
{
protected:
    Qlctl() : CModuleFixture("rvcore.dll") {}

    // Runs qlctl with the arguments, feeding input on its standard input; the exit code.
    int Run(const std::string& args, const std::string& input = std::string())
    {
        const std::string command = qltest::OutDir() + "/qlctl " + args + " 2>/dev/null";
        FILE* child = popen(command.c_str(), "w");
        if (child == nullptr)
            return -1;
        if (!input.empty())
            std::fwrite(input.data(), 1, input.size(), child);
        const int status = pclose(child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    rv::SmartPtr<zbLib::KVC> Options()
    {
        auto options = Create<IOptions>(rvcore::CLSID_Options);
        rv::SmartPtr<zbLib::KVC> kvc;
        EXPECT_EQ(BRX_S_OK, options->GetOptions(kvc.GetAddressOf()));
        return kvc;
    }

    // Whether the bytes occur in any file of the state directory (the database and its journals).
    bool StoreHolds(const std::string& bytes)
    {
        for (const auto& entry : std::filesystem::directory_iterator(m_stateDir.Path()))
        {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (content.find(bytes) != std::string::npos)
                return true;
        }
        return false;
    }
};

TEST_F(Qlctl, SetsThePortAndTheProtectedPassword)
{
    const std::string password = "Tr0ub4dor&3-quillon";
    ASSERT_EQ(0, Run("set-port 31555"));
    ASSERT_EQ(0, Run("set-password", password + "\n"));

    auto kvc = Options();
    DWORD port = 0;
    ASSERT_TRUE(kvc->GetDWORD(rvcore::OPTION_PORT, &port));
    EXPECT_EQ(31555u, port);
    wchar_t text[1024] = {};
    DWORD length = 0;
    ASSERT_TRUE(kvc->GetStringW(rvcore::OPTION_NETWORK_PASSWORD, text, 1024, &length));
    CSecureStringA plain;
    ASSERT_EQ(S_OK, CSecureMemoryHelper::DecryptW(text, &plain));
    EXPECT_EQ(password, plain.View()) << "without the line end";
    EXPECT_FALSE(StoreHolds(password)) << "the password must never be stored in the clear";
    EXPECT_FALSE(StoreHolds("Tr0ub4dor"));
}

TEST_F(Qlctl, LastLineEndingIsDroppedButNothingElse)
{
    ASSERT_EQ(0, Run("set-password", "with space \r\n"));
    auto kvc = Options();
    wchar_t text[1024] = {};
    DWORD length = 0;
    ASSERT_TRUE(kvc->GetStringW(rvcore::OPTION_NETWORK_PASSWORD, text, 1024, &length));
    CSecureStringA plain;
    ASSERT_EQ(S_OK, CSecureMemoryHelper::DecryptW(text, &plain));
    EXPECT_EQ("with space ", plain.View());
}

struct RefusedCase
{
    const char* args;
    const char* input;
    int exitCode;
};

class QlctlRefuses : public Qlctl, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(QlctlRefuses, AndStoresNothing)
{
    const RefusedCase& c = GetParam();
    EXPECT_EQ(c.exitCode, Run(c.args, c.input)) << c.args;
    EXPECT_TRUE(Options()->IsEmpty()) << c.args;
}

INSTANTIATE_TEST_SUITE_P(
    Usage, QlctlRefuses,
    ::testing::Values(RefusedCase{"set-password secret", "", 2}, RefusedCase{"set-password", "", 1},
                      RefusedCase{"set-password", "\n", 1}, RefusedCase{"set-port 0", "", 2},
                      RefusedCase{"set-port 65536", "", 2}, RefusedCase{"set-port -5", "", 2},
                      RefusedCase{"set-port 12ab", "", 2}, RefusedCase{"set-port", "", 2},
                      RefusedCase{"", "", 2}));

// What a run of qlctl gave.
struct Outcome
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

template <class T> rv::SmartPtr<T> ComponentObject(REFCLSID clsid)
{
    rv::SmartPtr<IBrxFactory> factory;
    EXPECT_EQ(BRX_S_OK, GetFactory(clsid, factory.GetVoidAddressOf()));
    rv::SmartPtr<T> object;
    if (factory)
    {
        EXPECT_EQ(BRX_S_OK, factory->CreateInstance(T::IID, object.GetVoidAddressOf()));
    }
    return object;
}

rv::SmartPtr<zbLib::IMemory> Bytes(std::initializer_list<BYTE> bytes)
{
    const std::vector<BYTE> data(bytes);
    rv::SmartPtr<zbLib::IMemory> memory;
    EXPECT_EQ(BRX_S_OK,
              zbLib::CreateMemory(data.data(), static_cast<DWORD>(data.size()), memory.GetAddressOf()));
    return memory;
}

constexpr QWORD kMac1 = 0x0000020000000001ull;
constexpr QWORD kMac2 = 0x00000200000000ABull;

// A machine the component has set up and paired with two others; qlctl runs as a second
// process on its state directory while this process holds nothing of the component.
class QlctlTrust : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        ASSERT_EQ(S_OK,
                  ComponentObject<rv::discover::IInitialSetupTask>(qlmod::CLSID_InitialSetupTask)->Run());
        auto trust = ComponentObject<rv::ql::ITrustStore>(qlmod::CLSID_TrustStore);
        ASSERT_EQ(S_OK,
                  trust->Add(kMac1, Bytes({0xAB, 0xCD, 0xEF, 0x01}).Get(),
                             Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}).Get(), 31077));
        ASSERT_EQ(S_OK, trust->Add(kMac2, Bytes({0x10, 0x20}).Get(),
                                   Bytes({0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
                                          0xFB, 0xFC, 0xFD, 0xFE, 0xFF})
                                       .Get(),
                                   31077));
    }

    Outcome Run(const std::string& args)
    {
        Outcome outcome;
        const std::string errFile = m_stateDir.Path() + "/qlctl.err";
        const std::string command = qltest::OutDir() + "/qlctl " + args + " 2>" + errFile + " </dev/null";
        FILE* child = popen(command.c_str(), "r");
        if (child == nullptr)
            return outcome;
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), child)) > 0)
            outcome.out.append(buffer, n);
        const int status = pclose(child);
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(errFile);
        outcome.err.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(errFile);
        return outcome;
    }

    // The MACs the component trusts now, read afresh from the store.
    static std::vector<QWORD> TrustedMacs()
    {
        std::vector<QWORD> macs;
        auto trust = ComponentObject<rv::ql::ITrustStore>(qlmod::CLSID_TrustStore);
        rv::SmartPtr<zbLib::IVC> all;
        const HRESULT hr = trust->GetAll(all.GetAddressOf());
        if (hr == MakeHresult(0x80070490) || !all)
            return macs;
        for (DWORD i = 0; i < all->GetCount(); ++i)
        {
            rv::SmartPtr<zbLib::KVC> entry;
            QWORD mac = 0;
            EXPECT_TRUE(all->GetObjectAs(i, zbLib::KVC::IID, entry.GetVoidAddressOf()));
            EXPECT_TRUE(entry->GetQword(rv::ql::eTrustEntry_MAC, &mac));
            macs.push_back(mac);
        }
        return macs;
    }

    // The MACs of the committed allow rule.
    static std::vector<QWORD> AllowedMacs()
    {
        for (const auto& rule : qltest::CommittedRules())
            if (rule.identifier == L"MUI27101")
                return rule.Addresses();
        return {};
    }

    std::string RuleFileBytes() const
    {
        std::ifstream in(m_stateDir.Path() + "/firewall.rules", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(QlctlTrust, TrustedListsWhatTheComponentTrusts)
{
    const Outcome json = Run("trusted --json");
    ASSERT_EQ(0, json.exitCode) << json.err;
    EXPECT_EQ("[{\"mac\":\"02:00:00:00:00:01\",\"machineId\":\"{03020100-0504-0706-0809-0A0B0C0D0E0F}\","
              "\"certHash\":\"abcdef01\"},"
              "{\"mac\":\"02:00:00:00:00:ab\",\"machineId\":\"{F3F2F1F0-F5F4-F7F6-F8F9-FAFBFCFDFEFF}\","
              "\"certHash\":\"1020\"}]\n",
              json.out);

    const Outcome text = Run("trusted");
    ASSERT_EQ(0, text.exitCode) << text.err;
    EXPECT_NE(std::string::npos,
              text.out.find("02:00:00:00:00:01  {03020100-0504-0706-0809-0A0B0C0D0E0F}  abcdef01\n"))
        << text.out;
    EXPECT_NE(std::string::npos, text.out.find("02:00:00:00:00:ab")) << text.out;
}

TEST_F(QlctlTrust, FirewallShowsTheRulesInTheOrderTheyApplyAndWhetherTheyAreEnforced)
{
    // The test keeps its rules out of the machine's packet filter: they are only recorded.
    const Outcome json = Run("firewall --json");
    ASSERT_EQ(0, json.exitCode) << json.err;
    EXPECT_EQ("{\"enforced\":false,\"reason\":\"the packet filter is turned off for this process "
              "(QLMOD_FIREWALL=record)\",\"rules\":["
              "{\"name\":\"Ravelink Allow Rule\",\"identifier\":\"MUI27101\",\"hidden\":true,\"action\":"
              "\"allow\",\"protocol\":\"tcp\",\"direction\":\"in\",\"ports\":[31077],\"addresses\":"
              "[\"02:00:00:00:00:01\",\"02:00:00:00:00:ab\"]},"
              "{\"name\":\"Ravelink Block Rule\",\"identifier\":\"MUI27100\",\"hidden\":true,\"action\":"
              "\"block\",\"protocol\":\"tcp\",\"direction\":\"in\",\"ports\":[31077],\"addresses\":[]}]}\n",
              json.out);
    const Outcome text = Run("firewall");
    ASSERT_EQ(0, text.exitCode) << text.err;
    EXPECT_EQ(
        "Ravelink Allow Rule (MUI27101, hidden): allow tcp in, port 31077, from 02:00:00:00:00:01 "
        "02:00:00:00:00:ab\n"
        "Ravelink Block Rule (MUI27100, hidden): block tcp in, port 31077\n"
        "recorded, not enforced: the packet filter is turned off for this process (QLMOD_FIREWALL=record)\n",
        text.out);
}

TEST_F(QlctlTrust, SetPortMovesBothRulesToThePort)
{
    const Outcome outcome = Run("set-port 31555");
    ASSERT_EQ(0, outcome.exitCode) << outcome.err;
    const auto rules = qltest::CommittedRules();
    ASSERT_EQ(2u, rules.size());
    for (const auto& rule : rules)
        EXPECT_EQ(
            31555u,
            rule.lists.at(fwassist::FW_LIST_LOCAL_PORTS).at(0).properties.at(fwassist::FW_ITEM_SINGLE_PORT))
            << std::string(rule.identifier.begin(), rule.identifier.end());
    EXPECT_EQ((std::vector<QWORD>{kMac1, kMac2}), AllowedMacs()) << "the machines stay let in";
    EXPECT_EQ((std::vector<QWORD>{kMac1, kMac2}), TrustedMacs());
}

TEST_F(QlctlTrust, APortTheRulesCannotFollowIsNotKept)
{
    ASSERT_EQ(0, Run("set-port 31555").exitCode);
    std::string bytes = RuleFileBytes();
    bytes[bytes.size() / 2] ^= 0x10;
    std::ofstream(m_stateDir.Path() + "/firewall.rules", std::ios::binary | std::ios::trunc) << bytes;

    const Outcome outcome = Run("set-port 31666");
    EXPECT_EQ(1, outcome.exitCode);
    EXPECT_NE(std::string::npos, outcome.err.find("qlctl: cannot move the firewall rules to port 31666"))
        << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find("the port stays 31555")) << outcome.err;
    rv::core::TrustedInterfaceLoader loader;
    ASSERT_EQ(BRX_S_OK, loader.Load(zbLib::Utf8ToWide(qltest::OutDir() + "/rvcore.dll").c_str()));
    rv::SmartPtr<IOptions> options;
    ASSERT_EQ(BRX_S_OK,
              loader.CreateObject(rvcore::CLSID_Options, IOptions::IID, options.GetVoidAddressOf()));
    DWORD port = 0;
    ASSERT_EQ(BRX_S_OK, options->GetPort(&port));
    EXPECT_EQ(31555u, port) << "the port and the rules still agree";
}

TEST_F(QlctlTrust, UntrustTakesOneMachineOutOfBothLists)
{
    const Outcome outcome = Run("untrust 02-00-00-00-00-AB");
    ASSERT_EQ(0, outcome.exitCode) << outcome.err;
    EXPECT_EQ(std::vector<QWORD>{kMac1}, TrustedMacs());
    EXPECT_EQ(std::vector<QWORD>{kMac1}, AllowedMacs());

    ASSERT_EQ(0, Run("untrust 02:00:00:00:00:01").exitCode);
    EXPECT_TRUE(TrustedMacs().empty());
    const auto rules = qltest::CommittedRules();
    ASSERT_EQ(1u, rules.size()) << "the last machine takes the allow rule with it";
    EXPECT_EQ(L"MUI27100", rules[0].identifier);
}

TEST_F(QlctlTrust, UntrustAllResetsBothOnThePortOfTheOptions)
{
    ASSERT_EQ(0, Run("set-port 31555").exitCode);
    const Outcome outcome = Run("untrust --all");
    ASSERT_EQ(0, outcome.exitCode) << outcome.err;
    EXPECT_TRUE(TrustedMacs().empty());
    const auto rules = qltest::CommittedRules();
    ASSERT_EQ(1u, rules.size());
    EXPECT_EQ(L"MUI27100", rules[0].identifier);
    EXPECT_EQ(
        31555u,
        rules[0].lists.at(fwassist::FW_LIST_LOCAL_PORTS).at(0).properties.at(fwassist::FW_ITEM_SINGLE_PORT));
}

TEST_F(QlctlTrust, ADamagedRuleFileIsAnErrorNotAnEmptyList)
{
    std::string bytes = RuleFileBytes();
    bytes[bytes.size() / 2] ^= 0x10;
    std::ofstream(m_stateDir.Path() + "/firewall.rules", std::ios::binary | std::ios::trunc) << bytes;
    const Outcome outcome = Run("firewall --json");
    EXPECT_EQ(1, outcome.exitCode);
    EXPECT_EQ("", outcome.out);
    EXPECT_NE(std::string::npos, outcome.err.find("the rule file is damaged")) << outcome.err;
}

struct UntrustRefusal
{
    const char* args;
    int exitCode;
    const char* says;
};

void PrintTo(const UntrustRefusal& c, std::ostream* out)
{
    *out << c.args;
}

class QlctlTrustRefuses : public QlctlTrust, public ::testing::WithParamInterface<UntrustRefusal>
{
};

TEST_P(QlctlTrustRefuses, AndChangesNothing)
{
    const UntrustRefusal& c = GetParam();
    const std::string rules = RuleFileBytes();
    const Outcome outcome = Run(c.args);
    EXPECT_EQ(c.exitCode, outcome.exitCode);
    EXPECT_EQ(0u, outcome.err.find(std::string("qlctl: ") + c.says)) << outcome.err;
    EXPECT_EQ((std::vector<QWORD>{kMac1, kMac2}), TrustedMacs());
    EXPECT_EQ(rules, RuleFileBytes());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, QlctlTrustRefuses,
    ::testing::Values(
        UntrustRefusal{"untrust 02:00:00:00:00:02", 1, "02:00:00:00:00:02 is not a trusted machine"},
        UntrustRefusal{"untrust 00:00:00:00:00:00", 1, "00:00:00:00:00:00 is not a trusted machine"},
        UntrustRefusal{"untrust 02:00:00:00:00:1", 2, "not a MAC address: 02:00:00:00:00:1"},
        UntrustRefusal{"untrust 02:00-00:00:00:01", 2, "not a MAC address"},
        UntrustRefusal{"untrust 02:00:00:00:00:0g", 2, "not a MAC address"},
        UntrustRefusal{"untrust", 2, "untrust takes one MAC address or --all"},
        UntrustRefusal{"untrust 02:00:00:00:00:01 --all", 2, "untrust takes"},
        UntrustRefusal{"trusted --xml", 2, "trusted takes only --json"},
        UntrustRefusal{"firewall --json extra", 2, "firewall takes only --json"},
        UntrustRefusal{"trust 02:00:00:00:00:01", 2, "unknown command: trust"}));

TEST(QlctlHelp, GoesToStandardOutputAndSucceeds)
{
    FILE* child = popen((qltest::OutDir() + "/qlctl --help 2>/dev/null").c_str(), "r");
    ASSERT_NE(nullptr, child);
    char buffer[4096] = {};
    const size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, child);
    EXPECT_EQ(0, WEXITSTATUS(pclose(child)));
    EXPECT_EQ(0u, std::string(buffer, n).find("usage: qlctl"));
}
} // namespace
