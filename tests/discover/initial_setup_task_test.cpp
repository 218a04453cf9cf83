// The initial setup over the real managers, settings store, gatekeeper and sibling modules:
// what it creates for each state a machine can be in, the port it takes, how it reports a
// failure, and the machine information it hands to discovery.
#include "config/configuration_manager.h"
#include "cred/credential_key.h"
#include "cred/credential_manager.h"
#include "discover/gatekeeper.h"
#include "discover/initial_setup_task.h"
#include "discover/trust_store.h"
#include "platform/win/sync_handles.h"
#include "platform/zblib/install_dir.h"
#include "platform/zblib/registry.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/class_ids.h"
#include "qlmod/error_info.h"
#include "qlmod/rvcore.h"
#include "tests/config/config_test_support.h"
#include "tests/support/fw_rules.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

extern "C" BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory);

namespace
{
using rv::SmartPtr;
using rv::discover::CInitialSetupTask;
using rv::discover::IInitialSetupTask;
using Bytes = std::vector<BYTE>;

constexpr DWORD kPlantedPort = 4444;

SmartPtr<IInitialSetupTask> Task()
{
    SmartPtr<IBrxFactory> factory;
    EXPECT_EQ(BRX_S_OK, GetFactory(qlmod::CLSID_InitialSetupTask, factory.GetVoidAddressOf()));
    SmartPtr<IInitialSetupTask> task;
    if (factory)
    {
        EXPECT_EQ(BRX_S_OK, factory->CreateInstance(IInitialSetupTask::IID, task.GetVoidAddressOf()));
    }
    return task;
}

// Hears the task's failures.
class CRecordingCallback final : public rv::CObjectImpl<rv::CObjectBase, rv::discover::IDiscoveryCallback>
{
public:
    HRESULT OnNodeDiscovered(INetworkAddress*, zbLib::KVC*) override { return S_OK; }
    HRESULT OnError(zbLib::KVC* info) override
    {
        DWORD result = 0;
        DWORD detail = 0;
        DWORD kind = 0;
        if (info != nullptr && info->GetDWORD(rv::utils::kErrorInfoResult, &result) &&
            info->GetDWORD(rv::utils::kErrorInfoDetail, &detail) &&
            info->GetDWORD(rv::utils::kErrorInfoKind, &kind))
            errors.push_back({static_cast<HRESULT>(result), static_cast<HRESULT>(detail), kind});
        else
            errors.push_back({});
        return S_OK;
    }
    struct Error
    {
        HRESULT result = 0;
        HRESULT detail = 0;
        DWORD kind = 0;
        bool operator==(const Error&) const = default;
    };
    std::vector<Error> errors;
};

class InitialSetupTest : public qltest::CLiveObjectFixture
{
protected:
    void TearDown() override
    {
        if (HasFailure())
            for (const auto& line : m_trace->Lines())
                std::cerr << "  trace: " << line.text << "\n";
        CLiveObjectFixture::TearDown();
    }

    static void MakeConfiguration()
    {
        SmartPtr<rv::ql::CConfigurationManager> configurations;
        configurations.Attach(rv::ql::CConfigurationManager::Instance());
        configurations->LoadConfiguration(rv::ql::eConfig_All);
        SmartPtr<rv::ql::IConfiguration> defaults;
        ASSERT_EQ(S_OK,
                  configurations->CreateConfiguration(rv::ql::eConfig_Default, defaults.GetAddressOf()));
    }
    static void MakeCredential()
    {
        MakeConfiguration();
        SmartPtr<rv::ql::cred::CCredentialManager> credentials;
        credentials.Attach(rv::ql::cred::CCredentialManager::Instance());
        SmartPtr<rv::ql::cred::ICredential> credential;
        ASSERT_EQ(S_OK, credentials->CreateCredential(credential.GetAddressOf()));
    }
    static void MakeBlockRule(DWORD port)
    {
        SmartPtr<rv::discover::CGatekeeper> gatekeeper;
        gatekeeper.Attach(rv::discover::CGatekeeper::Instance());
        ASSERT_EQ(S_OK, gatekeeper->Reset(port));
    }

    std::optional<std::string> RuleFileBytes() const
    {
        std::ifstream in(m_stateDir.Path() + "/firewall.rules", std::ios::binary);
        if (!in)
            return std::nullopt;
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The block rule's port; 0 without a block rule.
    static DWORD BlockRulePort()
    {
        for (const auto& rule : qltest::CommittedRules())
            if (rule.identifier == L"MUI27100")
                return static_cast<DWORD>(rule.lists.at(fwassist::FW_LIST_LOCAL_PORTS)
                                              .at(0)
                                              .properties.at(fwassist::FW_ITEM_SINGLE_PORT));
        return 0;
    }

    void SetOptionsPort(DWORD port)
    {
        rv::core::TrustedInterfaceLoader loader;
        ASSERT_EQ(BRX_S_OK, loader.Load(zbLib::Utf8ToWide(qltest::OutDir() + "/rvcore.dll").c_str()));
        SmartPtr<IOptions> options;
        ASSERT_EQ(BRX_S_OK,
                  loader.CreateObject(rvcore::CLSID_Options, IOptions::IID, options.GetVoidAddressOf()));
        ASSERT_EQ(BRX_S_OK, options->SetPort(port));
    }

    qltest::CStoreAccess m_store;
};

// What exists before the first run.
struct MachineState
{
    const char* name;
    bool configuration;
    bool credential;
    bool blockRule;
};

void PrintTo(const MachineState& state, std::ostream* out)
{
    *out << state.name;
}

class InitialSetupStates : public InitialSetupTest, public ::testing::WithParamInterface<MachineState>
{
};

TEST_P(InitialSetupStates, CreatesWhatIsMissingAndKeepsWhatExists)
{
    const MachineState& state = GetParam();
    if (state.credential)
        MakeCredential();
    else if (state.configuration)
        MakeConfiguration();
    if (state.credential && !state.configuration)
    {
        ASSERT_TRUE(m_store.Delete(qltest::ConfigurationPath(rv::ql::eConfig_Default)));
    }
    if (state.blockRule)
        MakeBlockRule(kPlantedPort);
    const auto configurationBefore = m_store.ConfigurationData(rv::ql::eConfig_Default);
    const auto credentialBefore = m_store.ConfigurationData(rv::ql::eConfig_Credential);
    const auto rulesBefore = RuleFileBytes();

    auto task = Task();
    ASSERT_EQ(S_OK, task->Run());

    // A credential that loads counts as set up, whether or not configuration 1 is stored.
    EXPECT_EQ(configurationBefore.has_value() || !state.credential,
              m_store.ConfigurationData(rv::ql::eConfig_Default).has_value());
    EXPECT_TRUE(m_store.ConfigurationData(rv::ql::eConfig_Credential));
    if (state.configuration)
    {
        EXPECT_EQ(configurationBefore, m_store.ConfigurationData(rv::ql::eConfig_Default))
            << "kept as it was";
    }
    if (state.credential)
    {
        EXPECT_EQ(credentialBefore, m_store.ConfigurationData(rv::ql::eConfig_Credential))
            << "kept as it was";
    }
    if (state.blockRule)
    {
        EXPECT_EQ(rulesBefore, RuleFileBytes()) << "rules that are set up are left alone";
    }
    else
    {
        EXPECT_EQ(rv::discover::kDefaultComponentPort, BlockRulePort());
    }

    // Whatever the start, a second run finds everything and changes nothing.
    const auto configurationAfter = m_store.ConfigurationData(rv::ql::eConfig_Default);
    const auto credentialAfter = m_store.ConfigurationData(rv::ql::eConfig_Credential);
    const auto rulesAfter = RuleFileBytes();
    m_trace->Clear();
    ASSERT_EQ(S_OK, task->Run());
    EXPECT_EQ(configurationAfter, m_store.ConfigurationData(rv::ql::eConfig_Default));
    EXPECT_EQ(credentialAfter, m_store.ConfigurationData(rv::ql::eConfig_Credential));
    EXPECT_EQ(rulesAfter, RuleFileBytes());
    EXPECT_TRUE(m_trace->Contains("PerformSetup completed", qltest::kInfo));
    EXPECT_FALSE(m_trace->Contains("createConfiguration: 1")) << "nothing is created the second time";
    EXPECT_FALSE(m_trace->Contains("setUpGatekeeper: 1"));
}

INSTANTIATE_TEST_SUITE_P(Machines, InitialSetupStates,
                         ::testing::Values(MachineState{"Fresh", false, false, false},
                                           MachineState{"ConfigurationOnly", true, false, false},
                                           MachineState{"CredentialWithoutConfiguration", false, true, false},
                                           MachineState{"ConfigurationAndCredential", true, true, false},
                                           MachineState{"BlockRuleOnly", false, false, true},
                                           MachineState{"ConfigurationAndBlockRule", true, false, true},
                                           MachineState{"CredentialAndBlockRule", false, true, true},
                                           MachineState{"Everything", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InitialSetupTest, TheRulesTakeThePortOfTheOptions)
{
    SetOptionsPort(4242);
    ASSERT_EQ(S_OK, Task()->Run());
    EXPECT_EQ(4242u, BlockRulePort());
    EXPECT_FALSE(m_trace->Contains("Failed to retrieve QL port"));
}

TEST_F(InitialSetupTest, WithoutAPortOptionTheRulesTake31077)
{
    ASSERT_EQ(S_OK, Task()->Run());
    EXPECT_EQ(31077u, BlockRulePort());
    EXPECT_TRUE(m_trace->Contains("Failed to retrieve QL port, using default [31077]", qltest::kWarning));
}

TEST_F(InitialSetupTest, MachinesTrustedBeforeARebuildOfTheRulesAreLetInAgain)
{
    constexpr QWORD kMac1 = 0x0000020000000001ull;
    constexpr QWORD kMac2 = 0x0000020000000002ull;
    ASSERT_EQ(S_OK, Task()->Run());
    {
        SmartPtr<rv::ql::CTrustStore> facade;
        facade.Attach(rv::ql::CTrustStore::Instance());
        for (QWORD mac : {kMac1, kMac2})
        {
            SmartPtr<zbLib::IMemory> hash;
            SmartPtr<zbLib::IMemory> id;
            ASSERT_EQ(BRX_S_OK, zbLib::CreateMemory("hash", 4, hash.GetAddressOf()));
            ASSERT_EQ(BRX_S_OK, zbLib::CreateMemory(&mac, sizeof(mac), id.GetAddressOf()));
            ASSERT_EQ(S_OK, facade->Add(mac, hash.Get(), id.Get(), 31077));
        }
    }
    // The firewall loses its rules (a new installation of it, say).
    std::filesystem::remove(m_stateDir.Path() + "/firewall.rules");

    ASSERT_EQ(S_OK, Task()->Run());
    const auto rules = qltest::CommittedRules();
    ASSERT_EQ(2u, rules.size());
    EXPECT_EQ(L"MUI27101", rules[0].identifier);
    EXPECT_EQ((std::vector<QWORD>{kMac1, kMac2}), rules[0].Addresses())
        << "the trust list and the firewall agree";
    EXPECT_EQ(L"MUI27100", rules[1].identifier);
}

constexpr QWORD kMacA = 0x0000020000000A0Aull;
constexpr QWORD kMacB = 0x0000020000000B0Bull;
constexpr QWORD kMacC = 0x0000020000000C0Cull;

// The allow rule before a run on a machine that is set up, against a trust list of kMacB and
// kMacC: the run leaves it naming exactly the trusted machines and traces each change.
struct AllowRuleCase
{
    const char* name;
    std::vector<QWORD> allowed;
    std::vector<QWORD> taken;
    std::vector<QWORD> put;
};

// A MAC as the traces show it.
std::string Hex(QWORD mac)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%llX", static_cast<unsigned long long>(mac));
    return text;
}

void PrintTo(const AllowRuleCase& c, std::ostream* out)
{
    *out << c.name;
}

class InitialSetupAllowRule : public InitialSetupTest, public ::testing::WithParamInterface<AllowRuleCase>
{
};

TEST_P(InitialSetupAllowRule, NamesExactlyTheTrustedMachines)
{
    const AllowRuleCase& c = GetParam();
    ASSERT_EQ(S_OK, Task()->Run());
    {
        SmartPtr<rv::ql::CTrustStore> facade;
        facade.Attach(rv::ql::CTrustStore::Instance());
        for (QWORD mac : {kMacB, kMacC})
        {
            SmartPtr<zbLib::IMemory> hash;
            SmartPtr<zbLib::IMemory> id;
            ASSERT_EQ(BRX_S_OK, zbLib::CreateMemory("hash", 4, hash.GetAddressOf()));
            ASSERT_EQ(BRX_S_OK, zbLib::CreateMemory(&mac, sizeof(mac), id.GetAddressOf()));
            ASSERT_EQ(S_OK, facade->Add(mac, hash.Get(), id.Get(), 31077));
        }
    }
    // The firewall's side alone, as another program or an older version might have left it.
    {
        SmartPtr<rv::discover::CGatekeeper> gatekeeper;
        gatekeeper.Attach(rv::discover::CGatekeeper::Instance());
        std::vector<QWORD> added;
        std::vector<QWORD> removed;
        ASSERT_EQ(S_OK, gatekeeper->SetEntries(c.allowed, added, removed));
    }
    m_trace->Clear();

    ASSERT_EQ(S_OK, Task()->Run());
    const auto rules = qltest::CommittedRules();
    ASSERT_EQ(2u, rules.size());
    EXPECT_EQ(L"MUI27101", rules[0].identifier);
    std::vector<QWORD> allowed = rules[0].Addresses();
    std::sort(allowed.begin(), allowed.end());
    EXPECT_EQ((std::vector<QWORD>{kMacB, kMacC}), allowed);
    EXPECT_EQ(L"MUI27100", rules[1].identifier);
    for (QWORD mac : c.taken)
        EXPECT_TRUE(m_trace->Contains("MAC [" + Hex(mac) + "] was let in by the firewall but is not trusted",
                                      qltest::kWarning))
            << Hex(mac);
    for (QWORD mac : c.put)
        EXPECT_TRUE(m_trace->Contains("MAC [" + Hex(mac) + "] is trusted but was not let in by the firewall",
                                      qltest::kWarning))
            << Hex(mac);
    EXPECT_EQ(c.taken.size() + c.put.size(), m_trace->Count("by the firewall", qltest::kWarning));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, InitialSetupAllowRule,
    ::testing::Values(AllowRuleCase{"AStrangerAndAMissingMachine", {kMacA, kMacB}, {kMacA}, {kMacC}},
                      AllowRuleCase{"NoAllowRule", {}, {}, {kMacB, kMacC}},
                      AllowRuleCase{"OnlyStrangers", {kMacA}, {kMacA}, {kMacB, kMacC}},
                      AllowRuleCase{"InLine", {kMacC, kMacB}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InitialSetupTest, AMachineLetInButNoLongerTrustedLosesTheAllowRule)
{
    constexpr QWORD kStranger = 0x0000020000000D0Dull;
    ASSERT_EQ(S_OK, Task()->Run());
    {
        SmartPtr<rv::discover::CGatekeeper> gatekeeper;
        gatekeeper.Attach(rv::discover::CGatekeeper::Instance());
        ASSERT_EQ(S_OK, gatekeeper->AddEntry(kStranger, 31077));
    }
    ASSERT_EQ(2u, qltest::CommittedRules().size());
    ASSERT_EQ(S_OK, Task()->Run());
    const auto rules = qltest::CommittedRules();
    ASSERT_EQ(1u, rules.size()) << "nobody is trusted: the allow rule goes";
    EXPECT_EQ(L"MUI27100", rules[0].identifier);
}

TEST_F(InitialSetupTest, AFailureIsReturnedAndReportedOnceAndWhatWasMadeStays)
{
    // No rvcore.dll where the options object is looked for.
    qltest::CTempDir empty;
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(zbLib::RegWriteString(zbLib::kInstalledAppsKey, L"Ravelink",
                                                       zbLib::Utf8ToWide(empty.Path()).c_str())));
    auto callback = std::make_unique<CRecordingCallback>();
    SmartPtr<CRecordingCallback> held(callback.release());
    SmartPtr<CInitialSetupTask> task;
    task.Attach(CInitialSetupTask::Instance());
    ASSERT_EQ(S_OK, task->Initialize(nullptr, nullptr, held.Get()));

    EXPECT_EQ(MakeHresult(0x80070003), task->Run()) << "the options object's failure as an HRESULT";
    EXPECT_EQ((std::vector<CRecordingCallback::Error>{{E_FAIL, MakeHresult(0x8007023F), 2}}), held->errors);
    EXPECT_TRUE(m_trace->Contains("Failed to create QL obj", qltest::kError));
    const auto credential = m_store.ConfigurationData(rv::ql::eConfig_Credential);
    EXPECT_TRUE(m_store.ConfigurationData(rv::ql::eConfig_Default)) << "made in the failed run and kept";
    EXPECT_TRUE(credential);
    EXPECT_FALSE(RuleFileBytes());

    // Once the options can be had, the next run only sets up the rules.
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(zbLib::RegWriteString(zbLib::kInstalledAppsKey, L"Ravelink",
                                                       zbLib::Utf8ToWide(qltest::OutDir()).c_str())));
    EXPECT_EQ(S_OK, task->Run());
    EXPECT_EQ(1u, held->errors.size());
    EXPECT_EQ(credential, m_store.ConfigurationData(rv::ql::eConfig_Credential));
    EXPECT_EQ(31077u, BlockRulePort());
    ASSERT_EQ(S_OK, task->Initialize(nullptr, nullptr, nullptr));
}

TEST_F(InitialSetupTest, ExecuteSignalsItsEventOnFailureOnly)
{
    qltest::CTempDir empty;
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(zbLib::RegWriteString(zbLib::kInstalledAppsKey, L"Ravelink",
                                                       zbLib::Utf8ToWide(empty.Path()).c_str())));
    SmartPtr<CInitialSetupTask> task;
    task.Attach(CInitialSetupTask::Instance());
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    task->Execute(event);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(event, 0));

    ::ResetEvent(event);
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(zbLib::RegWriteString(zbLib::kInstalledAppsKey, L"Ravelink",
                                                       zbLib::Utf8ToWide(qltest::OutDir()).c_str())));
    task->Execute(event);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(event, 0));
    EXPECT_EQ(S_OK, task->Run()) << "the failure given to the event is not kept as the result";
    ::CloseHandle(event);
}

TEST_F(InitialSetupTest, MachineInformationGoesIntoTheDiscoverySettings)
{
    ASSERT_EQ(S_OK, Task()->Run());
    SmartPtr<CInitialSetupTask> task;
    task.Attach(CInitialSetupTask::Instance());
    EXPECT_EQ(E_INVALIDARG, task->CacheMachineInformation(nullptr));

    SmartPtr<zbLib::KVC> settings;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateKVC(settings.GetAddressOf()));
    ASSERT_EQ(S_OK, task->CacheMachineInformation(settings.Get()));
    SmartPtr<rv::ql::cred::CCredentialManager> credentials;
    credentials.Attach(rv::ql::cred::CCredentialManager::Instance());
    SmartPtr<rv::ql::cred::ICredential> credential;
    ASSERT_EQ(S_OK, credentials->GetCredential(credential.GetAddressOf()));
    SmartPtr<zbLib::KVC> data;
    ASSERT_EQ(S_OK, credential->GetData(data.GetAddressOf()));
    for (const auto& [setting, key] :
         {std::pair{rv::discover::eDMSettings_LocalMachineID, rv::ql::cred::eCred_MachineID},
          std::pair{rv::discover::eDMSettings_LocalCertHash, rv::ql::cred::eCred_CertHash}})
    {
        SmartPtr<IBrxBase> copied;
        SmartPtr<IBrxBase> own;
        ASSERT_TRUE(settings->GetObject(setting, copied.GetAddressOf())) << setting;
        ASSERT_TRUE(data->GetObject(key, own.GetAddressOf())) << key;
        EXPECT_EQ(own.Get(), copied.Get()) << "the settings share the credential's object";
    }

    // A credential without its certificate hash: the settings get no hash.
    ASSERT_TRUE(data->Remove(rv::ql::cred::eCred_CertHash));
    SmartPtr<zbLib::KVC> other;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateKVC(other.GetAddressOf()));
    EXPECT_EQ(E_FAIL, task->CacheMachineInformation(other.Get()));
    EXPECT_FALSE(other->Exists(rv::discover::eDMSettings_LocalCertHash));
}
} // namespace
