// The trust-store facade over the real stores, the real gatekeeper and FwAssist.dll: both sides
// of trusting a machine change together, a failed firewall step puts the trust list back as it
// was, a change cut short by a dying process is finished by the next use, and Reset clears what
// its mask names.
#include "config/configuration_manager.h"
#include "cred/credential_manager.h"
#include "discover/gatekeeper.h"
#include "discover/initial_setup_task.h"
#include "discover/trust_journal.h"
#include "discover/trust_store.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/class_ids.h"
#include "tests/config/config_test_support.h"
#include "tests/discover/faulty_firewall.h"
#include "tests/support/child_process.h"
#include "tests/support/fw_rules.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

extern "C" BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory);

namespace
{
using rv::SmartPtr;
using rv::ql::CTrustStore;
using rv::ql::ITrustStore;
using Bytes = std::vector<BYTE>;

constexpr DWORD kPort = 31077;
constexpr QWORD kMac1 = 0x0000020000000001ull;
constexpr QWORD kMac2 = 0x0000020000000002ull;
constexpr HRESULT kNotStored = MakeHresult(0x80070490);

SmartPtr<zbLib::IMemory> Memory(const std::string& text)
{
    SmartPtr<zbLib::IMemory> memory;
    EXPECT_EQ(BRX_S_OK,
              zbLib::CreateMemory(text.data(), static_cast<DWORD>(text.size()), memory.GetAddressOf()));
    return memory;
}

std::string Text(zbLib::IMemory* memory)
{
    return memory == nullptr
               ? std::string("(none)")
               : std::string(reinterpret_cast<const char*>(memory->GetData()), memory->GetSize());
}

// The facade as a host gets it.
SmartPtr<ITrustStore> Facade()
{
    SmartPtr<IBrxFactory> factory;
    EXPECT_EQ(BRX_S_OK, GetFactory(qlmod::CLSID_TrustStore, factory.GetVoidAddressOf()));
    SmartPtr<ITrustStore> facade;
    if (factory)
    {
        EXPECT_EQ(BRX_S_OK, factory->CreateInstance(ITrustStore::IID, facade.GetVoidAddressOf()));
    }
    return facade;
}

// A machine after its initial setup: configuration 1, its credential and the block rule.
void SetUpMachine()
{
    SmartPtr<rv::ql::CConfigurationManager> configurations;
    configurations.Attach(rv::ql::CConfigurationManager::Instance());
    configurations->LoadConfiguration(rv::ql::eConfig_All);
    SmartPtr<rv::ql::IConfiguration> defaults;
    ASSERT_EQ(S_OK, configurations->CreateConfiguration(rv::ql::eConfig_Default, defaults.GetAddressOf()));
    SmartPtr<rv::ql::cred::CCredentialManager> credentials;
    credentials.Attach(rv::ql::cred::CCredentialManager::Instance());
    SmartPtr<rv::ql::cred::ICredential> credential;
    ASSERT_EQ(S_OK, credentials->CreateCredential(credential.GetAddressOf()));
    SmartPtr<rv::discover::CGatekeeper> gatekeeper;
    gatekeeper.Attach(rv::discover::CGatekeeper::Instance());
    ASSERT_EQ(S_OK, gatekeeper->Reset(kPort));
}

class TrustStoreTest : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        SetUpMachine();
        m_facade = Facade();
        ASSERT_TRUE(m_facade);
    }
    void TearDown() override
    {
        if (m_gatekeeper)
            m_gatekeeper->SetFwAssist(nullptr);
        m_gatekeeper.SmartPtrRelease();
        m_facade.SmartPtrRelease();
        if (HasFailure())
            for (const auto& line : m_trace->Lines())
                std::cerr << "  trace: " << line.text << "\n";
        CLiveObjectFixture::TearDown();
    }

    // The credential manager's trust list itself, past the facade (NULL, with a failure, when
    // it cannot be had).
    static SmartPtr<rv::ql::cred::IAuthTrustStore> TrustList()
    {
        SmartPtr<rv::ql::cred::CCredentialManager> credentials;
        credentials.Attach(rv::ql::cred::CCredentialManager::Instance());
        SmartPtr<IBrxBase> base;
        SmartPtr<rv::ql::cred::IAuthTrustStore> trust;
        EXPECT_TRUE(credentials);
        if (credentials)
        {
            EXPECT_EQ(S_OK, credentials->GetStore(rv::ql::cred::eStore_AuthTrust, base.GetAddressOf()));
            EXPECT_EQ(BRX_S_OK, trust.QueryFrom(base.Get()));
        }
        return trust;
    }

    // "id/hash" of each trust entry of the MAC, in the list's order.
    std::vector<std::string> EntriesOf(QWORD mac)
    {
        std::vector<std::string> entries;
        SmartPtr<zbLib::IVC> all;
        EXPECT_EQ(S_OK, m_facade->GetAll(all.GetAddressOf()));
        for (DWORD i = 0; all && i < all->GetCount(); ++i)
        {
            SmartPtr<zbLib::KVC> entry;
            SmartPtr<zbLib::IMemory> id;
            SmartPtr<zbLib::IMemory> hash;
            QWORD entryMac = 0;
            EXPECT_TRUE(all->GetObjectAs(i, zbLib::KVC::IID, entry.GetVoidAddressOf()));
            EXPECT_TRUE(entry->GetQword(rv::ql::eTrustEntry_MAC, &entryMac));
            EXPECT_TRUE(entry->GetObjectAs(rv::ql::eTrustEntry_MachineID, zbLib::IMemory::IID,
                                           id.GetVoidAddressOf()));
            EXPECT_TRUE(entry->GetObjectAs(rv::ql::eTrustEntry_CertHash, zbLib::IMemory::IID,
                                           hash.GetVoidAddressOf()));
            if (entryMac == mac)
                entries.push_back(Text(id.Get()) + "/" + Text(hash.Get()));
        }
        return entries;
    }

    // The MACs of the allow rule; empty without one.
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

    // Makes the module's shared gatekeeper fail at once: it cannot read the rules.
    void BreakTheFirewall()
    {
        m_gatekeeper.Attach(rv::discover::CGatekeeper::Instance());
        ASSERT_TRUE(
            m_module.IsLoaded() ||
            BRX_SUCCEEDED(m_module.Load(zbLib::Utf8ToWide(qltest::OutDir() + "/FwAssist.dll").c_str())));
        SmartPtr<IFwAssist> real;
        ASSERT_EQ(BRX_S_OK,
                  m_module.CreateObject(fwassist::CLSID_FwAssist, IFwAssist::IID, real.GetVoidAddressOf()));
        ASSERT_EQ(fwassist::FW_S_OK, real->Init(0, 0, nullptr, nullptr));
        auto plan = std::make_shared<discovertest::CFaultPlan>();
        plan->failName = "Firewall.GetSysRuleList";
        SmartPtr<IFwAssist> faulty(
            std::make_unique<discovertest::CFaultyFirewall>(real.Get(), plan).release());
        ASSERT_EQ(S_OK, m_gatekeeper->SetFwAssist(faulty.Get()));
    }

    // The records of trust changes under way.
    static std::vector<rv::ql::CTrustJournal::CRecord> Records()
    {
        rv::ql::CTrustJournal journal;
        std::vector<rv::ql::CTrustJournal::CRecord> records;
        EXPECT_EQ(S_OK, journal.Records(records));
        return records;
    }

    rv::core::InterfaceLoader m_module;
    SmartPtr<ITrustStore> m_facade;
    SmartPtr<rv::discover::CGatekeeper> m_gatekeeper;
};

TEST_F(TrustStoreTest, AddTrustsTheMachineOnBothSides)
{
    ASSERT_EQ(S_OK, m_facade->Add(kMac1, Memory("hash-1").Get(), Memory("id-1").Get(), kPort));
    ASSERT_EQ(S_OK, m_facade->Add(kMac2, Memory("hash-2").Get(), Memory("id-2").Get(), kPort));
    EXPECT_EQ((std::vector<QWORD>{kMac1, kMac2}), AllowedMacs());
    EXPECT_EQ(std::vector<std::string>{"id-1/hash-1"}, EntriesOf(kMac1));

    SmartPtr<zbLib::KVC> entry;
    ASSERT_EQ(S_OK, m_facade->Get(kMac2, entry.GetAddressOf()));
    QWORD mac = 0;
    SmartPtr<zbLib::IMemory> hash;
    SmartPtr<zbLib::IMemory> id;
    EXPECT_TRUE(entry->GetQword(rv::ql::eTrustEntry_MAC, &mac));
    EXPECT_EQ(kMac2, mac);
    EXPECT_TRUE(
        entry->GetObjectAs(rv::ql::eTrustEntry_CertHash, zbLib::IMemory::IID, hash.GetVoidAddressOf()));
    EXPECT_TRUE(
        entry->GetObjectAs(rv::ql::eTrustEntry_MachineID, zbLib::IMemory::IID, id.GetVoidAddressOf()));
    EXPECT_EQ("hash-2", Text(hash.Get()));
    EXPECT_EQ("id-2", Text(id.Get()));

    // The facade hands out the one singleton the pairing exchange uses too.
    SmartPtr<CTrustStore> shared;
    shared.Attach(CTrustStore::Instance());
    EXPECT_EQ(m_facade.Get(), static_cast<ITrustStore*>(shared.Get()));
}

TEST_F(TrustStoreTest, WhatIsRefusedTouchesNeitherSide)
{
    const std::string rules = RuleFileBytes();
    EXPECT_EQ(E_INVALIDARG, m_facade->Add(kMac1, nullptr, Memory("id").Get(), kPort));
    EXPECT_EQ(E_INVALIDARG, m_facade->Add(kMac1, Memory("hash").Get(), nullptr, kPort));
    EXPECT_TRUE(m_trace->Contains("pCertHash: ", qltest::kError));
    EXPECT_EQ(E_INVALIDARG, m_facade->Add(0, Memory("hash").Get(), Memory("id").Get(), kPort)) << "MAC 0";
    EXPECT_EQ(rules, RuleFileBytes()) << "the gatekeeper is not called when the trust list refuses";
    EXPECT_TRUE(EntriesOf(kMac1).empty());

    SmartPtr<zbLib::KVC> untouched;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateKVC(untouched.GetAddressOf()));
    zbLib::KVC* given = untouched.Get();
    EXPECT_EQ(E_FAIL, m_facade->Get(kMac1, &given)) << "not trusted";
    EXPECT_EQ(untouched.Get(), given) << "the caller's pointer is left alone";
}

// The hardware address of a local interface other than loopback, or 0.
QWORD LocalMac()
{
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net"))
    {
        std::ifstream in(entry.path() / "address");
        std::string text;
        unsigned octets[6] = {};
        if (!std::getline(in, text) || std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &octets[0], &octets[1],
                                                   &octets[2], &octets[3], &octets[4], &octets[5]) != 6)
            continue;
        QWORD mac = 0;
        for (unsigned octet : octets)
            mac = (mac << 8) | octet;
        if (mac != 0)
            return mac;
    }
    return 0;
}

TEST_F(TrustStoreTest, ThisMachinesOwnMacIsNeverTrusted)
{
    const QWORD own = LocalMac();
    if (own == 0)
        GTEST_SKIP() << "this machine has no interface with a hardware address";
    const std::string rules = RuleFileBytes();
    EXPECT_EQ(E_INVALIDARG, m_facade->Add(own, Memory("hash").Get(), Memory("id").Get(), kPort));
    EXPECT_EQ(rules, RuleFileBytes()) << "the gatekeeper is not called";
    EXPECT_TRUE(EntriesOf(own).empty());
}

TEST_F(TrustStoreTest, RemoveTakesTheMachineOutOfBothSides)
{
    ASSERT_EQ(S_OK, m_facade->Add(kMac1, Memory("hash-1").Get(), Memory("id-1").Get(), kPort));
    ASSERT_EQ(S_OK, m_facade->Add(kMac2, Memory("hash-2").Get(), Memory("id-2").Get(), kPort));
    ASSERT_EQ(S_OK, m_facade->Remove(kMac1));
    EXPECT_TRUE(EntriesOf(kMac1).empty());
    EXPECT_EQ(std::vector<QWORD>{kMac2}, AllowedMacs());

    // A MAC the firewall lets in but the trust list does not name still leaves the firewall.
    SmartPtr<rv::discover::CGatekeeper> gatekeeper;
    gatekeeper.Attach(rv::discover::CGatekeeper::Instance());
    ASSERT_EQ(S_OK, gatekeeper->AddEntry(kMac1, kPort));
    EXPECT_EQ(E_FAIL, m_facade->Remove(kMac1)) << "the trust list's failure is reported";
    EXPECT_TRUE(m_trace->Contains("Failed to Remove MAC [1] from AuthTrustStore", qltest::kError));
    EXPECT_EQ(std::vector<QWORD>{kMac2}, AllowedMacs());
}

TEST_F(TrustStoreTest, UpdatePortChangesTheRulesOnly)
{
    ASSERT_EQ(S_OK, m_facade->Add(kMac1, Memory("hash-1").Get(), Memory("id-1").Get(), kPort));
    ASSERT_EQ(S_OK, m_facade->UpdatePort(4000));
    const auto rules = qltest::CommittedRules();
    ASSERT_EQ(2u, rules.size());
    for (const auto& rule : rules)
        EXPECT_EQ(
            4000u,
            rule.lists.at(fwassist::FW_LIST_LOCAL_PORTS).at(0).properties.at(fwassist::FW_ITEM_SINGLE_PORT));
    EXPECT_EQ(std::vector<std::string>{"id-1/hash-1"}, EntriesOf(kMac1));
}

struct ResetCase
{
    const char* name;
    DWORD mask;
    bool storesCleared;
    bool rulesReset;
};

void PrintTo(const ResetCase& c, std::ostream* out)
{
    *out << c.name;
}

class TrustStoreReset : public TrustStoreTest, public ::testing::WithParamInterface<ResetCase>
{
};

TEST_P(TrustStoreReset, ClearsWhatTheMaskNames)
{
    const ResetCase& c = GetParam();
    ASSERT_EQ(S_OK, m_facade->Add(kMac1, Memory("hash-1").Get(), Memory("id-1").Get(), kPort));
    {
        SmartPtr<rv::ql::cred::CCredentialManager> credentials;
        credentials.Attach(rv::ql::cred::CCredentialManager::Instance());
        SmartPtr<IBrxBase> base;
        ASSERT_EQ(S_OK, credentials->GetStore(rv::ql::cred::eStore_SessionCache, base.GetAddressOf()));
        SmartPtr<rv::ql::cred::ISessionCacheStore> sessions;
        ASSERT_EQ(BRX_S_OK, sessions.QueryFrom(base.Get()));
        SmartPtr<zbLib::IString> ip;
        ASSERT_EQ(BRX_S_OK, zbLib::CreateString(L"10.0.0.2", ip.GetAddressOf()));
        ASSERT_EQ(S_OK, sessions->Add(ip.Get(), kPort, Memory("session").Get(), 0));
    }
    qltest::CStoreAccess store;
    ASSERT_TRUE(store.ConfigurationData(rv::ql::eConfig_AuthWhiteList));
    ASSERT_TRUE(store.ConfigurationData(rv::ql::eConfig_SessionCache));
    const auto rulesBefore = qltest::CommittedRules();

    ASSERT_EQ(S_OK, m_facade->Reset(5000, c.mask));
    EXPECT_EQ(c.storesCleared, EntriesOf(kMac1).empty());
    EXPECT_EQ(c.storesCleared, !store.ConfigurationData(rv::ql::eConfig_AuthWhiteList));
    EXPECT_EQ(c.storesCleared, !store.ConfigurationData(rv::ql::eConfig_SessionCache));
    const auto rules = qltest::CommittedRules();
    if (c.rulesReset)
    {
        ASSERT_EQ(1u, rules.size()) << "the block rule alone";
        EXPECT_EQ(L"MUI27100", rules[0].identifier);
        EXPECT_EQ(5000u, rules[0]
                             .lists.at(fwassist::FW_LIST_LOCAL_PORTS)
                             .at(0)
                             .properties.at(fwassist::FW_ITEM_SINGLE_PORT));
    }
    else
    {
        EXPECT_EQ(rulesBefore, rules);
    }
}

INSTANTIATE_TEST_SUITE_P(Masks, TrustStoreReset,
                         ::testing::Values(ResetCase{"Nothing", 0, false, false},
                                           ResetCase{"Stores", 1, true, false},
                                           ResetCase{"Gatekeeper", 2, false, true},
                                           ResetCase{"Both", 3, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the trust list holds for the machine before an Add whose firewall step fails.
struct RollbackCase
{
    const char* name;
    std::vector<std::pair<std::string, std::string>> before; // id, hash
    std::string id;
    std::string hash;
};

void PrintTo(const RollbackCase& c, std::ostream* out)
{
    *out << c.name;
}

class TrustStoreRollback : public TrustStoreTest, public ::testing::WithParamInterface<RollbackCase>
{
};

TEST_P(TrustStoreRollback, PutsTheTrustListBackAsItWas)
{
    const RollbackCase& c = GetParam();
    ASSERT_EQ(S_OK, m_facade->Add(kMac2, Memory("hash-2").Get(), Memory("id-2").Get(), kPort));
    for (const auto& [id, hash] : c.before)
        ASSERT_EQ(S_OK, m_facade->Add(kMac1, Memory(hash).Get(), Memory(id).Get(), kPort));
    const auto entries = EntriesOf(kMac1);
    const auto allowed = AllowedMacs();
    const std::string rules = RuleFileBytes();

    BreakTheFirewall();
    EXPECT_EQ(E_FAIL, m_facade->Add(kMac1, Memory(c.hash).Get(), Memory(c.id).Get(), kPort));
    EXPECT_TRUE(m_trace->Contains("Failed to add MAC [1] to gatekeeper", qltest::kError));
    EXPECT_EQ(entries, EntriesOf(kMac1)) << "a machine trusted before stays trusted as it was";
    EXPECT_EQ(std::vector<std::string>{"id-2/hash-2"}, EntriesOf(kMac2)) << "other machines are not touched";
    EXPECT_EQ(rules, RuleFileBytes());
    EXPECT_EQ(allowed, AllowedMacs());
}

INSTANTIATE_TEST_SUITE_P(Before, TrustStoreRollback,
                         ::testing::Values(RollbackCase{"NotTrusted", {}, "id-1", "hash-1"},
                                           RollbackCase{"SameValues", {{"id-1", "hash-1"}}, "id-1", "hash-1"},
                                           RollbackCase{"NewHash", {{"id-1", "hash-1"}}, "id-1", "hash-new"},
                                           RollbackCase{"NewId", {{"id-1", "hash-1"}}, "id-new", "hash-1"},
                                           RollbackCase{
                                               "NewIdAndHash", {{"id-1", "hash-1"}}, "id-new", "hash-new"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A change cut short between the trust list's write and the firewall's (the process died
// there): the next use of the facade brings the allow rule in line with the trust list for the
// recorded machine, and leaves alone what no record names.
struct PendingCase
{
    const char* name;
    bool recorded;
    DWORD recordedPort; // 0: a removal
    bool trusted;
    bool allowed;
    bool allowedAfter;
};

void PrintTo(const PendingCase& c, std::ostream* out)
{
    *out << c.name;
}

class TrustStorePending : public TrustStoreTest, public ::testing::WithParamInterface<PendingCase>
{
};

TEST_P(TrustStorePending, TheNextUseFinishesTheChange)
{
    const PendingCase& c = GetParam();
    // The state the dead process left, written past the facade.
    m_facade.SmartPtrRelease();
    {
        SmartPtr<rv::ql::cred::IAuthTrustStore> trust = TrustList();
        ASSERT_TRUE(trust);
        if (c.trusted)
        {
            ASSERT_EQ(S_OK, trust->Add(kMac1, Memory("id-1").Get(), Memory("hash-1").Get()));
        }
        SmartPtr<rv::discover::CGatekeeper> gatekeeper;
        gatekeeper.Attach(rv::discover::CGatekeeper::Instance());
        if (c.allowed)
        {
            ASSERT_EQ(S_OK, gatekeeper->AddEntry(kMac1, kPort));
        }
        if (c.recorded)
        {
            rv::ql::CTrustJournal journal;
            std::wstring name;
            ASSERT_EQ(S_OK, journal.Begin(kMac1, c.recordedPort, &name));
        }
    }
    m_facade = Facade();
    // A read is a use too, and what it shows is already whole.
    EXPECT_EQ(c.trusted ? std::vector<std::string>{"id-1/hash-1"} : std::vector<std::string>{},
              EntriesOf(kMac1));
    EXPECT_EQ(c.allowedAfter ? std::vector<QWORD>{kMac1} : std::vector<QWORD>{}, AllowedMacs());
    EXPECT_TRUE(Records().empty()) << "the record is gone once the change is finished";
}

INSTANTIATE_TEST_SUITE_P(
    States, TrustStorePending,
    ::testing::Values(PendingCase{"AddCutAfterTheTrustList", true, kPort, true, false, true},
                      PendingCase{"AddCutBeforeAnyWrite", true, kPort, false, false, false},
                      PendingCase{"AddOfATrustedMachine", true, kPort, true, true, true},
                      PendingCase{"RemoveCutAfterTheTrustList", true, 0, false, true, false},
                      PendingCase{"RemoveCutBeforeAnyWrite", true, 0, true, true, true},
                      // A gatekeeper-only reset leaves trusted machines out of the rules on purpose.
                      PendingCase{"NoRecord", false, kPort, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrustStoreTest, TheInitialSetupFinishesAChangeLeftHalfDone)
{
    m_facade.SmartPtrRelease();
    {
        SmartPtr<rv::ql::cred::IAuthTrustStore> trust = TrustList();
        ASSERT_TRUE(trust);
        ASSERT_EQ(S_OK, trust->Add(kMac2, Memory("id-2").Get(), Memory("hash-2").Get()));
        rv::ql::CTrustJournal journal;
        std::wstring name;
        ASSERT_EQ(S_OK, journal.Begin(kMac2, kPort, &name));
    }
    SmartPtr<rv::discover::CInitialSetupTask> setup;
    setup.Attach(rv::discover::CInitialSetupTask::Instance());
    ASSERT_EQ(S_OK, setup->Run());
    EXPECT_EQ(std::vector<QWORD>{kMac2}, AllowedMacs());
    EXPECT_TRUE(m_trace->Contains("left half done", qltest::kWarning));
}

// The first use on a machine where nothing is stored.
class TrustStoreFirstUse : public qltest::CLiveObjectFixture
{
protected:
    // Whether the facade itself traced the text.
    bool FacadeTraced(const std::string& text)
    {
        for (const auto& line : m_trace->Lines())
            if (line.text.find("CTrustStore::InitMembers(") != std::string::npos &&
                line.text.find(text) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(TrustStoreFirstUse, TheFailedLoadIsReportedOnceAndNotRepeated)
{
    auto facade = Facade();
    SmartPtr<zbLib::IVC> entries;
    EXPECT_EQ(kNotStored, facade->GetAll(entries.GetAddressOf()));
    EXPECT_TRUE(FacadeTraced("Failed to load all configurations: 80070490"));
    m_trace->Clear();
    EXPECT_EQ(kNotStored, facade->GetAll(entries.GetAddressOf())) << "no credential either";
    EXPECT_FALSE(FacadeTraced("Failed to load all configurations")) << "not loaded again by the facade";
    EXPECT_TRUE(FacadeTraced("Failed to load ConfigManager: 80070490"));
}

// ---- Records of trust changes made by several processes ----

constexpr const wchar_t* kPendingPath = L"Ravexa\\Quillon\\TrustStore\\Pending";

// The start time of a running process in clock ticks after boot, as /proc gives it; 0 when
// it cannot be read.
QWORD StartTimeOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22 && fields >> field; ++i)
    {
    }
    QWORD started = 0;
    fields >> started;
    return started;
}

// A pid that no process has: one of a child that has ended and been reaped.
pid_t EndedPid()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

Bytes LittleEndian(QWORD value)
{
    Bytes bytes(8);
    for (size_t i = 0; i < 8; ++i)
        bytes[i] = static_cast<BYTE>(value >> (8 * i));
    return bytes;
}

// Who wrote the record of an addition that got as far as the trust list.
struct RecordCase
{
    const char* name;
    std::function<void(qltest::CStoreAccess&)> plant;
    bool finished; // by the next use of the facade in this process
};

void PrintTo(const RecordCase& c, std::ostream* out)
{
    *out << c.name;
}

void PlantRecord(qltest::CStoreAccess& store, DWORD process, QWORD started, bool left)
{
    const std::wstring path = std::wstring(kPendingPath) + L"\\" + std::to_wstring(process) + L"-planted";
    ASSERT_TRUE(store.PutBinary(path, L"MAC", LittleEndian(kMac1)));
    ASSERT_TRUE(store.PutDword(path, L"Port", kPort));
    ASSERT_TRUE(store.PutDword(path, L"Process", process));
    ASSERT_TRUE(store.PutBinary(path, L"Started", LittleEndian(started)));
    if (left)
    {
        ASSERT_TRUE(store.PutDword(path, L"Left", 1));
    }
}

class TrustStoreRecords : public TrustStoreTest, public ::testing::WithParamInterface<RecordCase>
{
};

TEST_P(TrustStoreRecords, OnlyChangesNobodyIsMakingAreFinished)
{
    const RecordCase& c = GetParam();
    m_facade.SmartPtrRelease();
    {
        SmartPtr<rv::ql::cred::IAuthTrustStore> trust = TrustList();
        ASSERT_TRUE(trust);
        ASSERT_EQ(S_OK, trust->Add(kMac1, Memory("id-1").Get(), Memory("hash-1").Get()));
        qltest::CStoreAccess store;
        c.plant(store);
    }
    m_facade = Facade();
    EXPECT_EQ(std::vector<std::string>{"id-1/hash-1"}, EntriesOf(kMac1));
    EXPECT_EQ(c.finished ? std::vector<QWORD>{kMac1} : std::vector<QWORD>{}, AllowedMacs());
    EXPECT_EQ(c.finished ? 0u : 1u, Records().size());

    // This process's own changes never overwrite or clear another's record.
    ASSERT_EQ(S_OK, m_facade->Add(kMac2, Memory("hash-2").Get(), Memory("id-2").Get(), kPort));
    ASSERT_EQ(S_OK, m_facade->Remove(kMac2));
    const auto records = Records();
    ASSERT_EQ(c.finished ? 0u : 1u, records.size());
    if (!records.empty())
    {
        EXPECT_EQ(kMac1, records[0].mac);
        EXPECT_EQ(kPort, records[0].port);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, TrustStoreRecords,
    ::testing::Values(
        RecordCase{"ThisProcess",
                   [](qltest::CStoreAccess& s)
                   { PlantRecord(s, static_cast<DWORD>(::getpid()), StartTimeOf(::getpid()), false); },
                   true},
        RecordCase{"ARunningProcess",
                   [](qltest::CStoreAccess& s)
                   { PlantRecord(s, static_cast<DWORD>(::getppid()), StartTimeOf(::getppid()), false); },
                   false},
        RecordCase{"ARunningProcessThatLeftIt",
                   [](qltest::CStoreAccess& s)
                   { PlantRecord(s, static_cast<DWORD>(::getppid()), StartTimeOf(::getppid()), true); },
                   true},
        RecordCase{"ThePidOfAnotherProcessNow",
                   [](qltest::CStoreAccess& s)
                   { PlantRecord(s, static_cast<DWORD>(::getppid()), StartTimeOf(::getppid()) + 1, false); },
                   true},
        RecordCase{"AProcessThatEnded",
                   [](qltest::CStoreAccess& s)
                   { PlantRecord(s, static_cast<DWORD>(EndedPid()), 12345, false); },
                   true},
        RecordCase{"TheOlderOneRecordForm",
                   [](qltest::CStoreAccess& s)
                   {
                       ASSERT_TRUE(s.PutBinary(kPendingPath, L"MAC", LittleEndian(kMac1)));
                       ASSERT_TRUE(s.PutDword(kPendingPath, L"Port", kPort));
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// The body of the child below: it records an addition, as a host does before it writes the
// trust list, says so, and ends without finishing it when told, as a host that died between
// its two writes.
TEST(TrustStoreChild, Run)
{
    if (qltest::ChildAction() != "record-and-die")
        GTEST_SKIP() << "runs only as the child process of its test";
    qltest::CChildChannel channel;
    ASSERT_TRUE(channel.Open());
    rv::ql::CTrustJournal journal;
    std::wstring name;
    ASSERT_EQ(S_OK, journal.Begin(kMac1, kPort, &name));
    ASSERT_TRUE(channel.WriteLine("recorded"));
    std::string line;
    channel.ReadLine(line);
}

TEST_F(TrustStoreTest, AChangeOfAnotherProcessIsFinishedOnlyOnceThatProcessIsGone)
{
    m_facade.SmartPtrRelease();
    {
        SmartPtr<rv::ql::cred::IAuthTrustStore> trust = TrustList();
        ASSERT_TRUE(trust);
        ASSERT_EQ(S_OK, trust->Add(kMac1, Memory("id-1").Get(), Memory("hash-1").Get()));
    }
    qltest::CChildProcess child;
    ASSERT_TRUE(child.Start("TrustStoreChild.Run", {{"QLCONFIG_CHILD_ACTION", "record-and-die"}}));
    std::string line;
    ASSERT_TRUE(child.ReadLine(line));
    ASSERT_EQ("recorded", line);

    // While the other process is between its two writes, its change is its own.
    m_facade = Facade();
    EXPECT_EQ(std::vector<std::string>{"id-1/hash-1"}, EntriesOf(kMac1));
    EXPECT_TRUE(AllowedMacs().empty());
    ASSERT_EQ(1u, Records().size());
    EXPECT_NE(static_cast<DWORD>(::getpid()), Records()[0].process);

    ASSERT_TRUE(child.WriteLine("die"));
    EXPECT_EQ(0, child.Wait());
    m_facade.SmartPtrRelease();
    m_facade = Facade();
    EXPECT_EQ(std::vector<std::string>{"id-1/hash-1"}, EntriesOf(kMac1));
    EXPECT_EQ(std::vector<QWORD>{kMac1}, AllowedMacs());
    EXPECT_TRUE(Records().empty());
}
} // namespace
