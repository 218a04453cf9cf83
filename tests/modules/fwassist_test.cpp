#include "core/object_impl.h"
#include "platform/zblib/string_object.h"
#include "qlmod/fwassist.h"
#include "tests/modules/module_fixture.h"
#include "tests/support/fw_rules.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace fwassist;
using rv::SmartPtr;

SmartPtr<zbLib::IString> Text(const wchar_t* text)
{
    SmartPtr<zbLib::IString> string;
    EXPECT_EQ(BRX_S_OK, zbLib::CreateString(text, string.GetAddressOf()));
    return string;
}

class FwAssist : public qltest::CModuleFixture
{
protected:
    FwAssist() : CModuleFixture("FwAssist.dll") {}

    SmartPtr<IFwAssist> Firewall()
    {
        auto firewall = Create<IFwAssist>(CLSID_FwAssist);
        EXPECT_EQ(FW_S_OK, firewall->Init(0, 0, nullptr, nullptr));
        return firewall;
    }

    static SmartPtr<IFwRuleList> Copy(IFwAssist* firewall)
    {
        SmartPtr<IFwRuleList> list;
        EXPECT_EQ(FW_S_OK, firewall->GetSysRuleList(list.GetAddressOf()));
        return list;
    }

    // A new hidden rule with one item per value in the list, not yet placed.
    static SmartPtr<IFwRule> Rule(IFwAssist* firewall, IFwRuleList* list, const wchar_t* id,
                                  std::initializer_list<QWORD> addresses = {})
    {
        SmartPtr<IFwRule> rule;
        EXPECT_EQ(FW_S_OK, firewall->CreateHiddenSysRule(list, Text(L"Rule").Get(), Text(id).Get(),
                                                         rule.GetAddressOf()));
        SmartPtr<IFwItemList> items;
        EXPECT_EQ(FW_S_OK, rule->GetList(FW_LIST_REMOTE_ADDRESSES, items.GetAddressOf()));
        for (QWORD address : addresses)
        {
            SmartPtr<IFwItem> item;
            EXPECT_EQ(FW_S_OK, items->CreateItem(item.GetAddressOf()));
            EXPECT_EQ(FW_S_OK, item->SetProp64(FW_ITEM_ADDRESS, address));
            EXPECT_EQ(FW_S_OK, items->Append(item.Get()));
        }
        return rule;
    }

    static std::vector<std::wstring> Identifiers(const qltest::FwRules& rules)
    {
        std::vector<std::wstring> ids;
        for (const auto& rule : rules)
            ids.push_back(rule.identifier);
        return ids;
    }

    std::string RuleFile() const { return m_stateDir.Path() + "/firewall.rules"; }

    std::string FileBytes() const
    {
        std::ifstream in(RuleFile(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(FwAssist, CommitWritesTheCopyHandedOutLastAndNothingElse)
{
    auto firewall = Firewall();
    auto first = Copy(firewall.Get());
    ASSERT_EQ(FW_S_OK, first->Append(Rule(firewall.Get(), first.Get(), L"A").Get()));
    EXPECT_TRUE(qltest::CommittedRules().empty()) << "a change is not in force before the commit";

    // A new copy starts from the committed rules and drops what the first one changed.
    auto second = Copy(firewall.Get());
    SmartPtr<IFwRule> found;
    EXPECT_EQ(FW_E_NO_SUCH_RULE,
              firewall->GetHiddenSysRule(second.Get(), Text(L"A").Get(), found.GetAddressOf()));
    ASSERT_EQ(FW_S_OK, second->Append(Rule(firewall.Get(), second.Get(), L"B").Get()));
    ASSERT_EQ(FW_S_OK, firewall->Commit());
    EXPECT_EQ(std::vector<std::wstring>{L"B"}, Identifiers(qltest::CommittedRules()));

    // A failure half-way is the same as no commit: the next copy has the committed rules only.
    auto third = Copy(firewall.Get());
    ASSERT_EQ(FW_S_OK, third->Append(Rule(firewall.Get(), third.Get(), L"C").Get()));
    third.SmartPtrRelease();
    auto fourth = Copy(firewall.Get());
    ASSERT_EQ(FW_S_OK, firewall->Commit());
    EXPECT_EQ(std::vector<std::wstring>{L"B"}, Identifiers(qltest::CommittedRules()));
}

TEST_F(FwAssist, CommittedRulesReadBackWholeAfterARestart)
{
    {
        auto firewall = Firewall();
        auto list = Copy(firewall.Get());
        auto rule = Rule(firewall.Get(), list.Get(), L"MUI1", {0x0000AABBCCDDEEFFull, 0x0000112233445566ull});
        EXPECT_EQ(FW_S_OK, rule->SetProp(FW_RULE_ACTION, FW_ACTION_ALLOW));
        EXPECT_EQ(FW_S_OK, rule->SetProp(FW_RULE_PROTOCOL, 0xFFFFFFFFu));
        SmartPtr<IFwItemList> ports;
        SmartPtr<IFwItem> port;
        ASSERT_EQ(FW_S_OK, rule->GetList(FW_LIST_LOCAL_PORTS, ports.GetAddressOf()));
        ASSERT_EQ(FW_S_OK, ports->CreateItem(port.GetAddressOf()));
        EXPECT_EQ(FW_S_OK, port->SetProp(FW_ITEM_SINGLE_PORT, 31077));
        EXPECT_EQ(FW_S_OK, ports->Append(port.Get()));
        ASSERT_EQ(FW_S_OK, list->Append(rule.Get()));
        auto second = Rule(firewall.Get(), list.Get(), L"Zweite Regel \u00e9\u4e2d");
        ASSERT_EQ(FW_S_OK, list->InsertBefore(rule.Get(), second.Get()));
        ASSERT_EQ(FW_S_OK, firewall->Commit());
    }

    const auto rules = qltest::CommittedRules();
    ASSERT_EQ(2u, rules.size());
    EXPECT_EQ(L"Zweite Regel \u00e9\u4e2d", rules[0].identifier) << "InsertBefore placed it first";
    EXPECT_TRUE(rules[0].hidden);
    const auto& rule = rules[1];
    EXPECT_EQ(L"Rule", rule.name);
    EXPECT_EQ(L"MUI1", rule.identifier);
    EXPECT_EQ((std::map<DWORD, DWORD>{{FW_RULE_ACTION, FW_ACTION_ALLOW}, {FW_RULE_PROTOCOL, 0xFFFFFFFFu}}),
              rule.properties);
    EXPECT_EQ((std::vector<QWORD>{0x0000AABBCCDDEEFFull, 0x0000112233445566ull}), rule.Addresses());
    EXPECT_EQ(31077u, rule.lists.at(FW_LIST_LOCAL_PORTS).at(0).properties.at(FW_ITEM_SINGLE_PORT));

    struct stat st = {};
    ASSERT_EQ(0, ::stat(RuleFile().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

TEST_F(FwAssist, PropertiesKeepTheirWidth)
{
    auto firewall = Firewall();
    auto list = Copy(firewall.Get());
    auto rule = Rule(firewall.Get(), list.Get(), L"R");
    SmartPtr<IFwItemList> items;
    SmartPtr<IFwItem> item;
    ASSERT_EQ(FW_S_OK, rule->GetList(FW_LIST_REMOTE_ADDRESSES, items.GetAddressOf()));
    ASSERT_EQ(FW_S_OK, items->CreateItem(item.GetAddressOf()));
    DWORD narrow = 7;
    QWORD wide = 7;
    EXPECT_EQ(FW_E_NOT_FOUND, item->GetProp(FW_ITEM_TYPE, &narrow));
    EXPECT_EQ(FW_S_OK, item->SetProp64(FW_ITEM_ADDRESS, 0x0000010203040506ull));
    EXPECT_EQ(FW_E_INVALIDARG, item->GetProp(FW_ITEM_ADDRESS, &narrow)) << "never cut short";
    EXPECT_EQ(FW_S_OK, item->SetProp(FW_ITEM_TYPE, FW_ADDRESS_MAC));
    EXPECT_EQ(FW_S_OK, item->GetProp64(FW_ITEM_TYPE, &wide));
    EXPECT_EQ(FW_ADDRESS_MAC, wide);
}

// An item of another module: a list must not take it, since it could not be stored.
class CForeignItem final : public rv::CObjectImpl<rv::CObjectBase, IFwItem>
{
public:
    FWRESULT GetProp(DWORD, DWORD*) override { return FW_E_NOT_FOUND; }
    FWRESULT ReservedSlot4() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot5() override { return FW_E_NOTIMPL; }
    FWRESULT GetProp64(DWORD, QWORD*) override { return FW_E_NOT_FOUND; }
    FWRESULT ReservedSlot7() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot8() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot9() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot10() override { return FW_E_NOTIMPL; }
    FWRESULT SetProp64(DWORD, QWORD) override { return FW_S_OK; }
    FWRESULT ReservedSlot12() override { return FW_E_NOTIMPL; }
    FWRESULT SetProp(DWORD, DWORD) override { return FW_S_OK; }
};

TEST_F(FwAssist, ListsHoldTheirOwnObjectsInOrderAndOnce)
{
    auto firewall = Firewall();
    auto list = Copy(firewall.Get());
    auto a = Rule(firewall.Get(), list.Get(), L"A");
    auto b = Rule(firewall.Get(), list.Get(), L"B");
    auto c = Rule(firewall.Get(), list.Get(), L"C");
    EXPECT_EQ(FW_E_NOT_FOUND, list->InsertBefore(a.Get(), b.Get())) << "a is not in the list yet";
    EXPECT_EQ(FW_E_NOT_FOUND, list->Remove(a.Get()));
    ASSERT_EQ(FW_S_OK, list->Append(a.Get()));
    EXPECT_EQ(FW_E_INVALIDARG, list->Append(a.Get())) << "a rule is in a list once";
    ASSERT_EQ(FW_S_OK, list->Append(c.Get()));
    ASSERT_EQ(FW_S_OK, list->InsertBefore(c.Get(), b.Get()));
    SmartPtr<IFwRule> found;
    ASSERT_EQ(FW_S_OK, firewall->GetHiddenSysRule(list.Get(), Text(L"B").Get(), found.GetAddressOf()));
    EXPECT_EQ(b.Get(), found.Get()) << "the list's own rule, so that Remove finds it";
    ASSERT_EQ(FW_S_OK, list->Remove(found.Get()));
    ASSERT_EQ(FW_S_OK, list->InsertBefore(a.Get(), b.Get()));
    ASSERT_EQ(FW_S_OK, firewall->Commit());
    EXPECT_EQ((std::vector<std::wstring>{L"B", L"A", L"C"}), Identifiers(qltest::CommittedRules()));

    SmartPtr<IFwItemList> items;
    ASSERT_EQ(FW_S_OK, a->GetList(FW_LIST_REMOTE_ADDRESSES, items.GetAddressOf()));
    auto foreign = std::make_unique<CForeignItem>();
    SmartPtr<IFwItem> held(foreign.release());
    EXPECT_EQ(FW_E_INVALIDARG, items->Append(held.Get()));
    EXPECT_EQ(FW_E_INVALIDARG, items->Append(nullptr));
    SmartPtr<IFwRule> none;
    EXPECT_EQ(FW_E_INVALIDARG, firewall->CreateHiddenSysRule(list.Get(), Text(L"").Get(), Text(L"X").Get(),
                                                             none.GetAddressOf()))
        << "a rule needs a name";
    EXPECT_EQ(FW_E_INVALIDARG, firewall->CreateHiddenSysRule(nullptr, Text(L"N").Get(), Text(L"X").Get(),
                                                             none.GetAddressOf()));
}

TEST_F(FwAssist, NothingWorksBeforeInit)
{
    auto firewall = Create<IFwAssist>(CLSID_FwAssist);
    SmartPtr<IFwRuleList> list;
    EXPECT_EQ(FW_E_NOT_INITIALIZED, firewall->GetSysRuleList(list.GetAddressOf()));
    EXPECT_EQ(FW_E_NOT_INITIALIZED, firewall->Commit());
    EXPECT_EQ(FW_E_INVALIDARG, firewall->Init(1, 0, nullptr, nullptr));
    EXPECT_EQ(FW_E_NOT_INITIALIZED, firewall->Commit());
    EXPECT_EQ(FW_S_OK, firewall->Init(0, 0, nullptr, nullptr));
    EXPECT_EQ(FW_S_OK, firewall->Commit()) << "no copy handed out: nothing to write";
    EXPECT_FALSE(std::filesystem::exists(RuleFile()));
}

TEST_F(FwAssist, ACommitThatCameInBetweenIsNotOverwritten)
{
    auto mine = Firewall();
    auto theirs = Firewall();
    auto myCopy = Copy(mine.Get());
    auto theirCopy = Copy(theirs.Get());
    ASSERT_EQ(FW_S_OK, theirCopy->Append(Rule(theirs.Get(), theirCopy.Get(), L"Theirs").Get()));
    ASSERT_EQ(FW_S_OK, theirs->Commit());
    ASSERT_EQ(FW_S_OK, myCopy->Append(Rule(mine.Get(), myCopy.Get(), L"Mine").Get()));
    EXPECT_EQ(FW_E_CHANGED, mine->Commit());
    EXPECT_EQ(std::vector<std::wstring>{L"Theirs"}, Identifiers(qltest::CommittedRules()));

    // Committing twice from one copy is fine: the copy follows its own commits.
    ASSERT_EQ(FW_S_OK, theirCopy->Append(Rule(theirs.Get(), theirCopy.Get(), L"More").Get()));
    ASSERT_EQ(FW_S_OK, theirs->Commit());
    myCopy = Copy(mine.Get());
    ASSERT_EQ(FW_S_OK, myCopy->Append(Rule(mine.Get(), myCopy.Get(), L"Mine").Get()));
    ASSERT_EQ(FW_S_OK, mine->Commit());
    EXPECT_EQ((std::vector<std::wstring>{L"Theirs", L"More", L"Mine"}),
              Identifiers(qltest::CommittedRules()));
}

struct Damage
{
    const char* name;
    void (*apply)(std::string& bytes);
};

void PrintTo(const Damage& damage, std::ostream* out)
{
    *out << damage.name;
}

class FwAssistDamaged : public FwAssist, public ::testing::WithParamInterface<Damage>
{
};

TEST_P(FwAssistDamaged, RuleFileIsRefusedAndLeftAsItIs)
{
    auto firewall = Firewall();
    auto before = Copy(firewall.Get());
    ASSERT_EQ(FW_S_OK, before->Append(Rule(firewall.Get(), before.Get(), L"Block", {1, 2, 3}).Get()));
    ASSERT_EQ(FW_S_OK, firewall->Commit());
    std::string bytes = FileBytes();
    GetParam().apply(bytes);
    {
        std::ofstream out(RuleFile(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    SmartPtr<IFwRuleList> list;
    EXPECT_EQ(FW_E_DAMAGED, firewall->GetSysRuleList(list.GetAddressOf())) << "never taken for an empty list";
    EXPECT_FALSE(list);
    // A copy taken before the damage does not paper over it either.
    EXPECT_EQ(FW_E_DAMAGED, firewall->Commit());
    EXPECT_EQ(bytes, FileBytes());
    qltest::FwRules rules;
    EXPECT_EQ(FW_E_DAMAGED, qltest::ReadCommittedRules(rules));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FwAssistDamaged,
                         ::testing::Values(Damage{"Empty", [](std::string& b) { b.clear(); }},
                                           Damage{"LastByteMissing", [](std::string& b) { b.pop_back(); }},
                                           Damage{"HeaderOnly", [](std::string& b) { b.resize(20); }},
                                           Damage{"ByteAdded", [](std::string& b) { b.push_back('\0'); }},
                                           Damage{"BitFlippedInARule", [](std::string& b) { b[30] ^= 0x04; }},
                                           Damage{"GenerationChanged", [](std::string& b) { b[8] ^= 0x01; }},
                                           Damage{"NotARuleFile",
                                                  [](std::string& b) { b.assign(200, 'x'); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FwAssist, ADirectoryInPlaceOfTheRuleFileIsRefused)
{
    ASSERT_TRUE(std::filesystem::create_directory(RuleFile()));
    auto firewall = Firewall();
    SmartPtr<IFwRuleList> list;
    EXPECT_EQ(FW_E_DAMAGED, firewall->GetSysRuleList(list.GetAddressOf()));
}

// The crash test: a second process commits two rule sets in turn and is killed at random
// moments; whatever moment it dies, the rules read back whole as one set or the other.
TEST_F(FwAssist, AKilledCommitLeavesTheOldRulesOrTheNew)
{
    const std::string program = qltest::OutDir() + "/fw_commit_loop";
    const std::string module = qltest::OutDir() + "/FwAssist.dll";
    std::mt19937 random(20240611);
    for (int round = 0; round < 25; ++round)
    {
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::execl(program.c_str(), program.c_str(), module.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        // Once the large set has been committed the loop alternates between the two; the kill
        // then lands anywhere in a commit of either.
        const auto committedLargeSet = [this]
        {
            std::error_code ec;
            const auto size = std::filesystem::file_size(RuleFile(), ec);
            return !ec && size > 4000;
        };
        for (int wait = 0; wait < 2500 && !committedLargeSet(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "the loop ended by itself: " << WEXITSTATUS(status);

        const auto rules = qltest::CommittedRules();
        ASSERT_EQ(1u, rules.size()) << "round " << round;
        const size_t items = rules[0].Addresses().size();
        EXPECT_TRUE(items == 1 || items == 400) << "round " << round << ": " << items << " items";
        std::filesystem::remove(RuleFile());
    }

    // The next commit clears what killed commits left behind.
    auto firewall = Firewall();
    Copy(firewall.Get());
    ASSERT_EQ(FW_S_OK, firewall->Commit());
    for (const auto& entry : std::filesystem::directory_iterator(m_stateDir.Path()))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("firewall.rules."))
            << entry.path();
}
} // namespace
