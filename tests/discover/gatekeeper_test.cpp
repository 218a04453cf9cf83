// The firewall gatekeeper over the real FwAssist.dll: the rules it keeps through each change,
// what it leaves alone, and that a failure of any firewall call on the way leaves the
// committed rules as they were.
#include "discover/gatekeeper.h"
#include "platform/zblib/install_dir.h"
#include "platform/zblib/registry.h"
#include "platform/zblib/string_object.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/class_ids.h"
#include "tests/discover/faulty_firewall.h"
#include "tests/support/fw_rules.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

extern "C" BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory);

namespace
{
using namespace fwassist;
using discovertest::CFaultPlan;
using discovertest::CFaultyFirewall;
using qltest::FwItemView;
using qltest::FwRules;
using qltest::FwRuleView;
using rv::SmartPtr;
using rv::discover::CGatekeeper;
using rv::discover::IGatekeeper;

constexpr DWORD kPort = 31077;
constexpr QWORD kMac1 = 0x00000A0B0C0D0E01ull;
constexpr QWORD kMac2 = 0x00000A0B0C0D0E02ull;
constexpr QWORD kMac3 = 0x00000A0B0C0D0E03ull;
constexpr HRESULT kNotFound = MakeHresult(0x80070490);

FwItemView PortItem(DWORD port)
{
    return FwItemView{{{FW_ITEM_TYPE, FW_PORT_SINGLE}, {FW_ITEM_SINGLE_PORT, port}}};
}

FwRuleView BlockRule(DWORD port)
{
    FwRuleView rule;
    rule.name = L"Ravelink Block Rule";
    rule.identifier = L"MUI27100";
    rule.hidden = true;
    rule.properties = {{FW_RULE_CATEGORY, 0}, {FW_RULE_IN_USE, 1},    {FW_RULE_ACTION, FW_ACTION_BLOCK},
                       {FW_RULE_PROTOCOL, 6}, {FW_RULE_DIRECTION, 2}, {FW_RULE_LOGGING, 0}};
    rule.lists[FW_LIST_LOCAL_PORTS] = {PortItem(port)};
    return rule;
}

FwRuleView AllowRule(DWORD port, std::initializer_list<QWORD> macs)
{
    FwRuleView rule = BlockRule(port);
    rule.name = L"Ravelink Allow Rule";
    rule.identifier = L"MUI27101";
    rule.properties[FW_RULE_ACTION] = FW_ACTION_ALLOW;
    for (QWORD mac : macs)
        rule.lists[FW_LIST_REMOTE_ADDRESSES].push_back(FwItemView{
            {{FW_ITEM_TYPE, FW_ADDRESS_MAC}, {FW_ITEM_ADDRESS, mac}, {FW_ITEM_ADDRESS_LENGTH, 6}}});
    return rule;
}

// A gatekeeper made by the module's class factory.
SmartPtr<IGatekeeper> NewGatekeeper()
{
    SmartPtr<IBrxFactory> factory;
    EXPECT_EQ(BRX_S_OK, GetFactory(qlmod::CLSID_Gatekeeper, factory.GetVoidAddressOf()));
    SmartPtr<IGatekeeper> gatekeeper;
    if (factory)
    {
        EXPECT_EQ(BRX_S_OK, factory->CreateInstance(IGatekeeper::IID, gatekeeper.GetVoidAddressOf()));
    }
    return gatekeeper;
}

class GatekeeperTest : public qltest::CLiveObjectFixture
{
protected:
    void TearDown() override
    {
        if (HasFailure())
            for (const auto& line : m_trace->Lines())
                std::cerr << "  trace: " << line.text << "\n";
        CLiveObjectFixture::TearDown();
    }

    std::string RuleFile() const { return m_stateDir.Path() + "/firewall.rules"; }

    // The rule file's bytes; nullopt when there is none. Every commit changes them.
    std::optional<std::string> FileBytes() const
    {
        std::ifstream in(RuleFile(), std::ios::binary);
        if (!in)
            return std::nullopt;
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void RestoreFile(const std::optional<std::string>& bytes) const
    {
        std::filesystem::remove(RuleFile());
        if (!bytes)
            return;
        std::ofstream out(RuleFile(), std::ios::binary);
        out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    }

    // A real firewall object of the module, initialised, for the tests' own changes.
    SmartPtr<IFwAssist> RealFirewall()
    {
        if (!m_module.IsLoaded())
        {
            const std::wstring path = zbLib::Utf8ToWide(qltest::OutDir() + "/FwAssist.dll");
            EXPECT_EQ(BRX_S_OK, m_module.Load(path.c_str()));
        }
        SmartPtr<IFwAssist> firewall;
        EXPECT_EQ(BRX_S_OK,
                  m_module.CreateObject(CLSID_FwAssist, IFwAssist::IID, firewall.GetVoidAddressOf()));
        EXPECT_EQ(FW_S_OK, firewall->Init(0, 0, nullptr, nullptr));
        return firewall;
    }

    // Commits the rules with the identifiers taken out of the committed list.
    void DeleteCommitted(const wchar_t* identifier)
    {
        auto firewall = RealFirewall();
        SmartPtr<IFwRuleList> list;
        SmartPtr<IFwRule> rule;
        SmartPtr<zbLib::IString> id;
        ASSERT_EQ(FW_S_OK, firewall->GetSysRuleList(list.GetAddressOf()));
        ASSERT_EQ(BRX_S_OK, zbLib::CreateString(identifier, id.GetAddressOf()));
        ASSERT_EQ(FW_S_OK, firewall->GetHiddenSysRule(list.Get(), id.Get(), rule.GetAddressOf()));
        ASSERT_EQ(FW_S_OK, list->Remove(rule.Get()));
        ASSERT_EQ(FW_S_OK, firewall->Commit());
    }

    // Commits a hidden rule that is none of the gatekeeper's.
    void CommitOtherRule()
    {
        auto firewall = RealFirewall();
        SmartPtr<IFwRuleList> list;
        SmartPtr<IFwRule> rule;
        SmartPtr<zbLib::IString> text;
        ASSERT_EQ(FW_S_OK, firewall->GetSysRuleList(list.GetAddressOf()));
        ASSERT_EQ(BRX_S_OK, zbLib::CreateString(L"Other", text.GetAddressOf()));
        ASSERT_EQ(FW_S_OK,
                  firewall->CreateHiddenSysRule(list.Get(), text.Get(), text.Get(), rule.GetAddressOf()));
        ASSERT_EQ(FW_S_OK, list->Append(rule.Get()));
        ASSERT_EQ(FW_S_OK, firewall->Commit());
    }

    // Commits the allow rule with exactly these address items, MACs repeated as given, in front
    // of the committed block rule (the allow rule made anew when there is none).
    void CommitAllowItems(const std::vector<QWORD>& macs)
    {
        auto firewall = RealFirewall();
        SmartPtr<IFwRuleList> list;
        ASSERT_EQ(FW_S_OK, firewall->GetSysRuleList(list.GetAddressOf()));
        SmartPtr<zbLib::IString> allowId;
        SmartPtr<zbLib::IString> blockId;
        ASSERT_EQ(BRX_S_OK, zbLib::CreateString(L"MUI27101", allowId.GetAddressOf()));
        ASSERT_EQ(BRX_S_OK, zbLib::CreateString(L"MUI27100", blockId.GetAddressOf()));
        SmartPtr<IFwRule> old;
        if (firewall->GetHiddenSysRule(list.Get(), allowId.Get(), old.GetAddressOf()) == FW_S_OK)
        {
            ASSERT_EQ(FW_S_OK, list->Remove(old.Get()));
        }
        // The allow rule the gatekeeper makes, with the items given.
        const FwRuleView shape = AllowRule(kPort, {});
        SmartPtr<IFwRule> rule;
        SmartPtr<zbLib::IString> name;
        ASSERT_EQ(BRX_S_OK, zbLib::CreateString(shape.name.c_str(), name.GetAddressOf()));
        ASSERT_EQ(FW_S_OK,
                  firewall->CreateHiddenSysRule(list.Get(), name.Get(), allowId.Get(), rule.GetAddressOf()));
        for (const auto& [property, value] : shape.properties)
            ASSERT_EQ(FW_S_OK, rule->SetProp(property, value));
        SmartPtr<IFwItemList> ports;
        SmartPtr<IFwItem> port;
        ASSERT_EQ(FW_S_OK, rule->GetList(FW_LIST_LOCAL_PORTS, ports.GetAddressOf()));
        ASSERT_EQ(FW_S_OK, ports->CreateItem(port.GetAddressOf()));
        ASSERT_EQ(FW_S_OK, port->SetProp(FW_ITEM_TYPE, FW_PORT_SINGLE));
        ASSERT_EQ(FW_S_OK, port->SetProp(FW_ITEM_SINGLE_PORT, kPort));
        ASSERT_EQ(FW_S_OK, ports->Append(port.Get()));
        SmartPtr<IFwItemList> addresses;
        ASSERT_EQ(FW_S_OK, rule->GetList(FW_LIST_REMOTE_ADDRESSES, addresses.GetAddressOf()));
        for (QWORD mac : macs)
        {
            SmartPtr<IFwItem> item;
            ASSERT_EQ(FW_S_OK, addresses->CreateItem(item.GetAddressOf()));
            ASSERT_EQ(FW_S_OK, item->SetProp(FW_ITEM_TYPE, FW_ADDRESS_MAC));
            ASSERT_EQ(FW_S_OK, item->SetProp64(FW_ITEM_ADDRESS, mac));
            ASSERT_EQ(FW_S_OK, item->SetProp(FW_ITEM_ADDRESS_LENGTH, 6));
            ASSERT_EQ(FW_S_OK, addresses->Append(item.Get()));
        }
        SmartPtr<IFwRule> block;
        ASSERT_EQ(FW_S_OK, firewall->GetHiddenSysRule(list.Get(), blockId.Get(), block.GetAddressOf()));
        ASSERT_EQ(FW_S_OK, list->InsertBefore(block.Get(), rule.Get()));
        ASSERT_EQ(FW_S_OK, firewall->Commit());
    }

    // A gatekeeper whose firewall calls of the plan's name fail.
    SmartPtr<IGatekeeper> FaultyGatekeeper(const std::shared_ptr<CFaultPlan>& plan)
    {
        auto gatekeeper = NewGatekeeper();
        auto firewall = RealFirewall();
        SmartPtr<IFwAssist> held(std::make_unique<CFaultyFirewall>(firewall.Get(), plan).release());
        EXPECT_EQ(S_OK, gatekeeper->SetFwAssist(held.Get()));
        return gatekeeper;
    }

    rv::core::InterfaceLoader m_module;
};

TEST_F(GatekeeperTest, ResetOnAnEmptyFirewallGivesTheBlockRuleOnly)
{
    auto gatekeeper = NewGatekeeper();
    bool setup = true;
    ASSERT_EQ(S_OK, gatekeeper->IsSetup(&setup));
    EXPECT_FALSE(setup);
    ASSERT_EQ(S_OK, gatekeeper->Reset(kPort));
    EXPECT_EQ(FwRules{BlockRule(kPort)}, qltest::CommittedRules());
    ASSERT_EQ(S_OK, gatekeeper->IsSetup(&setup));
    EXPECT_TRUE(setup);
}

TEST_F(GatekeeperTest, FirstAddEntryPlacesTheAllowRuleDirectlyBeforeTheBlockRule)
{
    auto gatekeeper = NewGatekeeper();
    CommitOtherRule();
    ASSERT_EQ(S_OK, gatekeeper->Reset(kPort));
    ASSERT_EQ(S_OK, gatekeeper->AddEntry(kMac1, kPort));
    const auto rules = qltest::CommittedRules();
    ASSERT_EQ(3u, rules.size());
    EXPECT_EQ(L"Other", rules[0].identifier) << "rules that are not the gatekeeper's stay where they are";
    EXPECT_EQ(AllowRule(kPort, {kMac1}), rules[1]);
    EXPECT_EQ(BlockRule(kPort), rules[2]);
}

// The rules after each step of one machine's life, and whether the step committed.
struct Step
{
    const char* what;
    std::function<HRESULT(IGatekeeper*)> run;
    HRESULT result;
    std::function<FwRules()> rules;
    bool commits;
};

TEST_F(GatekeeperTest, RulesThroughAddingAndRemovingMachines)
{
    const Step steps[] = {
        {"remove with no allow rule", [](IGatekeeper* g) { return g->RemoveEntry(kMac1); }, S_OK,
         [] { return FwRules{}; }, false},
        {"reset", [](IGatekeeper* g) { return g->Reset(kPort); }, S_OK,
         [] { return FwRules{BlockRule(kPort)}; }, true},
        {"first machine", [](IGatekeeper* g) { return g->AddEntry(kMac1, kPort); }, S_OK,
         [] {
             return FwRules{AllowRule(kPort, {kMac1}), BlockRule(kPort)};
         },
         true},
        {"same machine again", [](IGatekeeper* g) { return g->AddEntry(kMac1, kPort); }, S_OK,
         [] {
             return FwRules{AllowRule(kPort, {kMac1}), BlockRule(kPort)};
         },
         false},
        {"second machine, another port", [](IGatekeeper* g) { return g->AddEntry(kMac2, 4000); }, S_OK,
         [] {
             return FwRules{AllowRule(kPort, {kMac1, kMac2}), BlockRule(kPort)};
         },
         true},
        {"a machine not listed", [](IGatekeeper* g) { return g->RemoveEntry(kMac3); }, S_OK,
         [] {
             return FwRules{AllowRule(kPort, {kMac1, kMac2}), BlockRule(kPort)};
         },
         false},
        {"one of two", [](IGatekeeper* g) { return g->RemoveEntry(kMac1); }, S_OK,
         [] {
             return FwRules{AllowRule(kPort, {kMac2}), BlockRule(kPort)};
         },
         true},
        {"the last one", [](IGatekeeper* g) { return g->RemoveEntry(kMac2); }, S_OK,
         [] { return FwRules{BlockRule(kPort)}; }, true},
        {"again after the allow rule is gone", [](IGatekeeper* g) { return g->AddEntry(kMac3, 4000); }, S_OK,
         [] {
             return FwRules{AllowRule(4000, {kMac3}), BlockRule(kPort)};
         },
         true},
        {"reset removes the allow rule", [](IGatekeeper* g) { return g->Reset(5000); }, S_OK,
         [] { return FwRules{BlockRule(5000)}; }, true},
    };
    auto gatekeeper = NewGatekeeper();
    for (const Step& step : steps)
    {
        const auto before = FileBytes();
        EXPECT_EQ(step.result, step.run(gatekeeper.Get())) << step.what;
        EXPECT_EQ(step.rules(), qltest::CommittedRules()) << step.what;
        EXPECT_EQ(step.commits, before != FileBytes()) << step.what;
    }
}

TEST_F(GatekeeperTest, AddEntryWithoutABlockRuleFailsAndCommitsNothing)
{
    auto gatekeeper = NewGatekeeper();
    EXPECT_EQ(kNotFound, gatekeeper->AddEntry(kMac1, kPort));
    EXPECT_FALSE(FileBytes()) << "an allow rule with nothing to make an exception to is never committed";
    EXPECT_TRUE(
        m_trace->Contains("Failed to retrieve gatekeeper block rule to insert before", qltest::kError));
}

// A MAC listed twice (a rule list written before AddEntry checked for it) is let in until every
// item of it is gone.
struct DuplicateCase
{
    const char* name;
    std::vector<QWORD> before;
    std::function<FwRules()> after;
};

void PrintTo(const DuplicateCase& c, std::ostream* out)
{
    *out << c.name;
}

class GatekeeperDuplicates : public GatekeeperTest, public ::testing::WithParamInterface<DuplicateCase>
{
};

TEST_P(GatekeeperDuplicates, RemoveEntryTakesEveryItemOfTheMac)
{
    const DuplicateCase& c = GetParam();
    auto gatekeeper = NewGatekeeper();
    ASSERT_EQ(S_OK, gatekeeper->Reset(kPort));
    CommitAllowItems(c.before);
    ASSERT_EQ(S_OK, gatekeeper->RemoveEntry(kMac1));
    EXPECT_EQ(c.after(), qltest::CommittedRules());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, GatekeeperDuplicates,
    ::testing::Values(DuplicateCase{"AmongOthers",
                                    {kMac1, kMac2, kMac1},
                                    [] {
                                        return FwRules{AllowRule(kPort, {kMac2}), BlockRule(kPort)};
                                    }},
                      DuplicateCase{"Alone", {kMac1, kMac1}, [] { return FwRules{BlockRule(kPort)}; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A firewall call that fails while the allow rule's items are read.
class GatekeeperUnreadableList : public GatekeeperTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(GatekeeperUnreadableList, AddEntryOfAListedMacAddsNoSecondItem)
{
    auto gatekeeper = NewGatekeeper();
    ASSERT_EQ(S_OK, gatekeeper->Reset(kPort));
    ASSERT_EQ(S_OK, gatekeeper->AddEntry(kMac1, kPort));
    const auto before = FileBytes();
    auto plan = std::make_shared<CFaultPlan>();
    plan->failName = GetParam();
    auto faulty = FaultyGatekeeper(plan);
    EXPECT_TRUE(FAILED(faulty->AddEntry(kMac1, kPort))) << "whether the MAC is listed is not known";
    EXPECT_EQ(0, plan->Count("Firewall.Commit"));
    EXPECT_EQ(before, FileBytes());
    EXPECT_EQ((FwRules{AllowRule(kPort, {kMac1}), BlockRule(kPort)}), qltest::CommittedRules());
    EXPECT_TRUE(m_trace->Contains("Failed to check MAC in List", qltest::kError));
    ASSERT_EQ(S_OK, faulty->SetFwAssist(nullptr));
}

// A firewall call that fails while the allow rule's items are enumerated (an item whose address
// does not read names nobody and is passed over).
class GatekeeperUnenumerableList : public GatekeeperTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(GatekeeperUnenumerableList, RemoveEntryThatCannotSeeEveryItemFails)
{
    auto gatekeeper = NewGatekeeper();
    ASSERT_EQ(S_OK, gatekeeper->Reset(kPort));
    ASSERT_EQ(S_OK, gatekeeper->AddEntry(kMac1, kPort));
    ASSERT_EQ(S_OK, gatekeeper->AddEntry(kMac2, kPort));
    const auto before = FileBytes();
    auto plan = std::make_shared<CFaultPlan>();
    plan->failName = GetParam();
    auto faulty = FaultyGatekeeper(plan);
    const HRESULT hr = faulty->RemoveEntry(kMac2);
    EXPECT_TRUE(FAILED(hr)) << "taken for \"not listed\": " << std::hex << hr;
    EXPECT_EQ(before, FileBytes());
    EXPECT_EQ((std::vector<QWORD>{kMac1, kMac2}), qltest::CommittedRules().at(0).Addresses());
    ASSERT_EQ(S_OK, faulty->SetFwAssist(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Calls, GatekeeperUnreadableList,
                         ::testing::Values("ItemList.Enum", "ItemEnum.Next", "Item.GetProp64"),
                         [](const auto& info)
                         {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
                             return name;
                         });

INSTANTIATE_TEST_SUITE_P(Calls, GatekeeperUnenumerableList,
                         ::testing::Values("ItemList.Enum", "ItemEnum.Next"),
                         [](const auto& info)
                         {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
                             return name;
                         });

// The allow rule before SetEntries, the MACs it is to name, and what is committed.
struct EntriesCase
{
    const char* name;
    // -1: no rules at all; 0: the block rule only (on port 4000); else the allow items.
    int start;
    std::vector<QWORD> allowed;
    std::vector<QWORD> macs;
    HRESULT result;
    std::function<FwRules()> after;
    bool commits;
    std::vector<QWORD> added;
    std::vector<QWORD> removed;
};

void PrintTo(const EntriesCase& c, std::ostream* out)
{
    *out << c.name;
}

class GatekeeperSetEntries : public GatekeeperTest, public ::testing::WithParamInterface<EntriesCase>
{
};

TEST_P(GatekeeperSetEntries, LeavesTheAllowRuleNamingExactlyTheMacs)
{
    const EntriesCase& c = GetParam();
    SmartPtr<CGatekeeper> gatekeeper;
    gatekeeper.Attach(CGatekeeper::Instance());
    if (c.start >= 0)
    {
        ASSERT_EQ(S_OK, gatekeeper->Reset(c.start == 0 ? 4000 : kPort));
    }
    if (c.start > 0)
        CommitAllowItems(c.allowed);
    const auto before = FileBytes();
    std::vector<QWORD> added;
    std::vector<QWORD> removed;
    EXPECT_EQ(c.result, gatekeeper->SetEntries(c.macs, added, removed));
    EXPECT_EQ(c.after(), qltest::CommittedRules());
    EXPECT_EQ(c.commits, before != FileBytes());
    if (SUCCEEDED(c.result))
    {
        EXPECT_EQ(c.added, added);
        EXPECT_EQ(c.removed, removed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, GatekeeperSetEntries,
    ::testing::Values(
        EntriesCase{"NoAllowRuleYet",
                    0,
                    {},
                    {kMac1, kMac2},
                    S_OK,
                    [] {
                        return FwRules{AllowRule(4000, {kMac1, kMac2}), BlockRule(4000)};
                    },
                    true,
                    {kMac1, kMac2},
                    {}},
        EntriesCase{"BothWays",
                    1,
                    {kMac1, kMac2},
                    {kMac2, kMac3},
                    S_OK,
                    [] {
                        return FwRules{AllowRule(kPort, {kMac2, kMac3}), BlockRule(kPort)};
                    },
                    true,
                    {kMac3},
                    {kMac1}},
        EntriesCase{"AlreadyInLine",
                    1,
                    {kMac1, kMac2},
                    {kMac2, kMac1},
                    S_OK,
                    [] {
                        return FwRules{AllowRule(kPort, {kMac1, kMac2}), BlockRule(kPort)};
                    },
                    false,
                    {},
                    {}},
        EntriesCase{"SecondItemOfAMac",
                    1,
                    {kMac1, kMac2, kMac1},
                    {kMac1, kMac2},
                    S_OK,
                    [] {
                        return FwRules{AllowRule(kPort, {kMac1, kMac2}), BlockRule(kPort)};
                    },
                    true,
                    {},
                    {}},
        EntriesCase{
            "NobodyLeft", 1, {kMac1}, {}, S_OK, [] { return FwRules{BlockRule(kPort)}; }, true, {}, {kMac1}},
        EntriesCase{"NothingAtAll", -1, {}, {}, S_OK, [] { return FwRules{}; }, false, {}, {}},
        EntriesCase{"NoBlockRule", -1, {}, {kMac1}, kNotFound, [] { return FwRules{}; }, false, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Which of the two rules exist before UpdatePort.
struct PortCase
{
    const char* name;
    bool allow;
    bool block;
};

void PrintTo(const PortCase& c, std::ostream* out)
{
    *out << c.name;
}

class GatekeeperUpdatePort : public GatekeeperTest, public ::testing::WithParamInterface<PortCase>
{
};

TEST_P(GatekeeperUpdatePort, ChangesThePortOfEachRuleThereIs)
{
    const PortCase& c = GetParam();
    auto gatekeeper = NewGatekeeper();
    if (c.allow || c.block)
    {
        ASSERT_EQ(S_OK, gatekeeper->Reset(kPort));
    }
    if (c.allow)
    {
        ASSERT_EQ(S_OK, gatekeeper->AddEntry(kMac1, kPort));
    }
    if (!c.block && c.allow)
        DeleteCommitted(L"MUI27100");
    const auto before = FileBytes();

    ASSERT_EQ(S_OK, gatekeeper->UpdatePort(4242));
    FwRules expected;
    if (c.allow)
        expected.push_back(AllowRule(4242, {kMac1}));
    if (c.block)
        expected.push_back(BlockRule(4242));
    EXPECT_EQ(expected, qltest::CommittedRules());
    EXPECT_EQ(c.allow || c.block, before != FileBytes()) << "commits only when there is a rule";

    bool setup = !c.block;
    ASSERT_EQ(S_OK, gatekeeper->IsSetup(&setup));
    EXPECT_EQ(c.block, setup) << "only the block rule counts";
}

INSTANTIATE_TEST_SUITE_P(Rules, GatekeeperUpdatePort,
                         ::testing::Values(PortCase{"None", false, false}, PortCase{"BlockOnly", false, true},
                                           PortCase{"AllowOnly", true, false}, PortCase{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One gatekeeper operation from a given committed state.
struct FaultCase
{
    const char* name;
    // Brings the firewall into the starting state (through a gatekeeper of its own).
    std::function<void(IGatekeeper*)> prepare;
    std::function<HRESULT(IGatekeeper*)> run;
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

class GatekeeperFaults : public GatekeeperTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(GatekeeperFaults, AFailureAtAnyFirewallCallLeavesTheCommittedRules)
{
    const FaultCase& c = GetParam();
    {
        auto preparer = NewGatekeeper();
        c.prepare(preparer.Get());
    }
    const auto start = FileBytes();
    const FwRules startRules = qltest::CommittedRules();

    // A clean run counts the firewall calls of the operation.
    auto plan = std::make_shared<CFaultPlan>();
    int calls = 0;
    {
        auto gatekeeper = NewGatekeeper();
        auto firewall = RealFirewall();
        auto faulty = std::make_unique<CFaultyFirewall>(firewall.Get(), plan);
        SmartPtr<IFwAssist> held(faulty.release());
        ASSERT_EQ(S_OK, gatekeeper->SetFwAssist(held.Get()));
        ASSERT_EQ(S_OK, c.run(gatekeeper.Get()));
        calls = plan->calls;
        EXPECT_EQ(0, plan->Count("Firewall.Init"))
            << "an object given through SetFwAssist is never initialised";
        EXPECT_EQ(1, plan->Count("Firewall.Commit"));
        ASSERT_EQ(S_OK, gatekeeper->SetFwAssist(nullptr));
    }
    ASSERT_GT(calls, 0);

    int failures = 0;
    for (int failAt = 1; failAt <= calls; ++failAt)
    {
        RestoreFile(start);
        auto faultPlan = std::make_shared<CFaultPlan>();
        faultPlan->failAt = failAt;
        auto gatekeeper = NewGatekeeper();
        auto firewall = RealFirewall();
        auto faulty = std::make_unique<CFaultyFirewall>(firewall.Get(), faultPlan);
        SmartPtr<IFwAssist> held(faulty.release());
        ASSERT_EQ(S_OK, gatekeeper->SetFwAssist(held.Get()));
        const HRESULT hr = c.run(gatekeeper.Get());
        const std::string failed = faultPlan->log.at(static_cast<size_t>(failAt - 1));
        if (FAILED(hr))
        {
            ++failures;
            EXPECT_EQ(start, FileBytes()) << "failure at " << failed;
            EXPECT_EQ(startRules, qltest::CommittedRules()) << "failure at " << failed;
        }
        if (failed == "!Firewall.Commit")
        {
            EXPECT_EQ(E_FAIL, hr) << "a failed commit is a failure";
        }
        ASSERT_EQ(S_OK, gatekeeper->SetFwAssist(nullptr));
    }
    EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, GatekeeperFaults,
    ::testing::Values(FaultCase{"ResetOfASetUpFirewall",
                                [](IGatekeeper* g)
                                {
                                    g->Reset(kPort);
                                    g->AddEntry(kMac1, kPort);
                                },
                                [](IGatekeeper* g) { return g->Reset(4000); }},
                      FaultCase{"FirstMachine", [](IGatekeeper* g) { g->Reset(kPort); },
                                [](IGatekeeper* g) { return g->AddEntry(kMac1, kPort); }},
                      FaultCase{"SecondMachine",
                                [](IGatekeeper* g)
                                {
                                    g->Reset(kPort);
                                    g->AddEntry(kMac1, kPort);
                                },
                                [](IGatekeeper* g) { return g->AddEntry(kMac2, kPort); }},
                      FaultCase{"OneOfTwo",
                                [](IGatekeeper* g)
                                {
                                    g->Reset(kPort);
                                    g->AddEntry(kMac1, kPort);
                                    g->AddEntry(kMac2, kPort);
                                },
                                [](IGatekeeper* g) { return g->RemoveEntry(kMac2); }},
                      FaultCase{"TheLastOne",
                                [](IGatekeeper* g)
                                {
                                    g->Reset(kPort);
                                    g->AddEntry(kMac1, kPort);
                                },
                                [](IGatekeeper* g) { return g->RemoveEntry(kMac1); }},
                      FaultCase{"PortOfBothRules",
                                [](IGatekeeper* g)
                                {
                                    g->Reset(kPort);
                                    g->AddEntry(kMac1, kPort);
                                },
                                [](IGatekeeper* g) { return g->UpdatePort(4000); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatekeeperTest, AFirewallWhoseInitFailedIsMadeAgainByTheNextCall)
{
    // A state directory that cannot be made: the firewall object's Init fails.
    const std::string blocker = m_stateDir.Path() + "/not-a-directory";
    std::ofstream(blocker) << "x";
    auto gatekeeper = NewGatekeeper();
    ::setenv("QLMOD_STATE_DIR", (blocker + "/state").c_str(), 1);
    EXPECT_EQ(E_FAIL, gatekeeper->Reset(kPort));
    ::setenv("QLMOD_STATE_DIR", m_stateDir.Path().c_str(), 1);
    EXPECT_TRUE(m_trace->Contains("Failed to init FwAssist", qltest::kError));

    EXPECT_EQ(S_OK, gatekeeper->Reset(kPort)) << "the object whose Init failed was not kept";
    EXPECT_EQ(FwRules{BlockRule(kPort)}, qltest::CommittedRules());
}

TEST_F(GatekeeperTest, TheModuleComesFromTheFirewallInstallDirectory)
{
    qltest::CTempDir empty;
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(zbLib::RegWriteString(zbLib::kInstalledAppsKey, L"Firewall",
                                                       zbLib::Utf8ToWide(empty.Path()).c_str())));
    auto gatekeeper = NewGatekeeper();
    bool setup = true;
    EXPECT_EQ(MakeHresult(0x80070003), gatekeeper->IsSetup(&setup)) << "no FwAssist.dll there";
    EXPECT_FALSE(setup);
    EXPECT_TRUE(m_trace->Contains("Failed to create FwAssist", qltest::kError));

    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(zbLib::RegWriteString(zbLib::kInstalledAppsKey, L"Firewall",
                                                       zbLib::Utf8ToWide(qltest::OutDir()).c_str())));
    EXPECT_EQ(S_OK, gatekeeper->IsSetup(&setup));
}

TEST_F(GatekeeperTest, FactoryInstancesAreSeparateFromTheSharedOne)
{
    SmartPtr<CGatekeeper> shared;
    shared.Attach(CGatekeeper::Instance());
    auto first = NewGatekeeper();
    auto second = NewGatekeeper();
    EXPECT_NE(first.Get(), second.Get());
    EXPECT_NE(static_cast<IGatekeeper*>(shared.Get()), first.Get());
    first.SmartPtrRelease();
    SmartPtr<CGatekeeper> again;
    again.Attach(CGatekeeper::Instance());
    EXPECT_EQ(shared.Get(), again.Get()) << "the end of a factory instance leaves the shared one in place";

    SmartPtr<IBrxBase> base;
    EXPECT_EQ(BRX_S_OK, second->QueryInterface(IBrxBase::IID, base.GetVoidAddressOf()));
    SmartPtr<IFwAssist> notIt;
    EXPECT_EQ(BRX_E_NOINTERFACE, second->QueryInterface(IFwAssist::IID, notIt.GetVoidAddressOf()));
}
} // namespace
