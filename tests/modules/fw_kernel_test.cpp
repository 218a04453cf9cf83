// FwAssist.dll and the kernel's packet filter, in a network namespace of the test's own (the
// test's thread enters it for the calls on the firewall object; nothing reaches the packet
// filter of the machine the test runs on): the kernel holds exactly the committed rules and
// no other table is touched, a load puts the recorded rules back, a commit the kernel refuses
// is a failed commit, and without the right to change the packet filter the rules are
// recorded with one warning saying why.
#include "platform/zblib/string_object.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/fwassist.h"
#include "tests/modules/module_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fw_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/capability.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{
using namespace fwassist;
using rv::SmartPtr;

// A MAC address is held as a number with its first byte highest: 0x020000000001 is
// 02:00:00:00:00:01. The expected table below spells out both addresses.
constexpr QWORD kMac1 = 0x0000020000000001ull;
constexpr QWORD kMac2 = 0x00000200000000ABull;
// The expected tables contain this port as literal text, so a change here has to be made there as
// well.
constexpr DWORD kPort = 31077;

// Compared with nft's listing character by character, so tabs, line ends and lower-case hex digits
// count. The order of the rules matters too: the two machines are accepted before the drop is
// reached, other senders are dropped unless they come in over loopback, and traffic for other
// ports falls through to the accept policy.
constexpr const char* kGatekeeperTable =
    "table inet qlmod {\n"
    "\tchain input {\n"
    "\t\ttype filter hook input priority filter; policy accept;\n"
    "\t\ttcp dport 31077 ether saddr { 02:00:00:00:00:01, 02:00:00:00:00:ab } accept\n"
    "\t\tiif != \"lo\" tcp dport 31077 drop\n"
    "\t}\n"
    "}\n";
// What remains when no MAC address is allowed: the accept line is missing altogether, not present
// with an empty set.
constexpr const char* kBlockOnlyTable = "table inet qlmod {\n"
                                        "\tchain input {\n"
                                        "\t\ttype filter hook input priority filter; policy accept;\n"
                                        "\t\tiif != \"lo\" tcp dport 31077 drop\n"
                                        "\t}\n"
                                        "}\n";
// Only a part of the reported reason; the tests search for it within the longer text.
constexpr const char* kNoRights = "needs root or CAP_NET_ADMIN";

// Sets an environment variable for the object's lifetime.
class CScopedVariable
{
public:
    // Keeps only the pointer to the name, which therefore has to outlive the object; string
    // literals do.
    CScopedVariable(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value, 1);
    }
    ~CScopedVariable()
    {
        // An empty optional means the variable was not set, which differs from being set to an
        // empty text; the first is restored with unsetenv.
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    CScopedVariable(const CScopedVariable&) = delete;
    CScopedVariable& operator=(const CScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Takes CAP_NET_ADMIN out of the calling thread's effective set for the object's lifetime
// (capabilities are the thread's own; the permitted set keeps it, so it can come back).
class CWithoutNetAdmin
{
public:
    // If either system call fails, m_dropped stays false and the thread keeps the rights it had. A
    // test that needs the right gone must therefore check Dropped().
    CWithoutNetAdmin()
    {
        if (::syscall(SYS_capget, &m_header, m_data) != 0)
            return;
        __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
        std::copy(std::begin(m_data), std::end(m_data), std::begin(lowered));
        // The sets are split into 32-bit words. CAP_NET_ADMIN is number 12, so this clears bit 12
        // of word 0 and leaves the other rights as they were read.
        lowered[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
        m_dropped = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~CWithoutNetAdmin()
    {
        // m_data still holds the sets as first read, because only the copy was lowered.
        if (m_dropped)
            ::syscall(SYS_capset, &m_header, m_data);
    }
    CWithoutNetAdmin(const CWithoutNetAdmin&) = delete;
    CWithoutNetAdmin& operator=(const CWithoutNetAdmin&) = delete;
    bool Dropped() const { return m_dropped; }

private:
    // Process ID 0 stands for the calling thread.
    __user_cap_header_struct m_header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_data[_LINUX_CAPABILITY_U32S_3] = {};
    bool m_dropped = false;
};

// Returns the wait status from system(), not a plain exit code, so callers should only compare it
// with 0.
int Shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// The caller owns the string. Used as Text(...).Get() in an argument list, the temporary lives
// until the whole call has finished.
SmartPtr<zbLib::IString> Text(const wchar_t* text)
{
    SmartPtr<zbLib::IString> string;
    EXPECT_EQ(BRX_S_OK, zbLib::CreateString(text, string.GetAddressOf()));
    return string;
}

// Gives each test its own network namespace holding a second table, and moves the test's thread
// into it. The nft calls run in child processes that enter the namespace by name, so they work
// both before and after that move.
class FwKernel : public qltest::CModuleFixture
{
protected:
    FwKernel() : CModuleFixture("FwAssist.dll") {}

    // TearDown runs even when this method skips or fails part way, so m_made, m_entered and m_home
    // record how far it got.
    void SetUp() override
    {
        CModuleFixture::SetUp();
        if (Shell("ip netns add " + m_namespace) != 0)
            GTEST_SKIP()
                << "no permission to make a network namespace (needs root or CAP_SYS_ADMIN): not tested";
        // Set only after the namespace was made, so that TearDown does not delete one this test
        // did not create.
        m_made = true;
        if (Nft("list ruleset", nullptr) != 0)
            GTEST_SKIP() << "the kernel here has no nftables: not tested";
        // Another table in the same namespace, which the firewall must leave alone.
        ASSERT_EQ(0, Nft("add table inet bystander", nullptr));
        // The single quotes keep the shell from taking the semicolons as ends of commands.
        ASSERT_EQ(0,
                  Nft("add chain inet bystander input '{ type filter hook input priority 10; }'", nullptr));
        ASSERT_EQ(0, Nft("add rule inet bystander input tcp dport 9 drop", nullptr));
        // This listing is the reference that TearDown compares with the table's final state.
        ASSERT_EQ(0, Nft("list table inet bystander", &m_bystander));

        const std::string path = "/run/netns/" + m_namespace;
        // setns moves only the calling thread, so the way back is taken from thread-self;
        // /proc/self would name the main thread's namespace. It has to be opened before the move,
        // while the thread is still at home.
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_home, 0);
        ASSERT_GE(target, 0);
        // CLONE_NEWNET makes the call fail if the descriptor is not a network namespace. The
        // descriptor is not needed after the call, so it is closed before the assertion can leave
        // the method.
        const int entered = ::setns(target, CLONE_NEWNET);
        ::close(target);
        ASSERT_EQ(0, entered) << "could not enter " << m_namespace;
        m_entered = true;
    }

    void TearDown() override
    {
        // A test that was skipped before the move has no saved thread to bring back and nothing to
        // compare.
        if (m_entered)
        {
            // The thread goes home before the namespace is deleted by name, and m_home is closed
            // only after it has served here.
            EXPECT_EQ(0, ::setns(m_home, CLONE_NEWNET));
            std::string bystander;
            EXPECT_EQ(0, Nft("list table inet bystander", &bystander));
            EXPECT_EQ(m_bystander, bystander) << "another table was touched";
        }
        if (m_home >= 0)
            ::close(m_home);
        if (m_made)
            Shell("ip netns del " + m_namespace);
        CModuleFixture::TearDown();
    }

    // nft with the arguments in the test's namespace; its exit status and what it wrote.
    int Nft(const std::string& args, std::string* out) const
    {
        // exec replaces the shell, so the status that comes back is that of the command and not of
        // a shell around it.
        const auto r =
            qltest::RunProgram({"/bin/sh", "-c", "exec ip netns exec " + m_namespace + " nft " + args});
        if (out != nullptr)
            *out = r.out;
        return r.status;
    }
    // Our table as the kernel lists it; empty when there is none.
    std::string KernelTable() const
    {
        std::string table;
        return Nft("list table inet qlmod", &table) == 0 ? table : std::string();
    }

    // Each call makes a new object. Init loads the recorded rules and, where the process may do
    // so, puts them into the kernel, so calling this again stands for a restart.
    SmartPtr<IFwAssist> Firewall()
    {
        auto firewall = Create<IFwAssist>(CLSID_FwAssist);
        EXPECT_EQ(FW_S_OK, firewall->Init(0, 0, nullptr, nullptr));
        return firewall;
    }

    // The enforcement the object reports: "" when enforced, else the reason.
    static std::string Enforcement(IFwAssist* firewall)
    {
        BOOL enforced = FALSE;
        SmartPtr<zbLib::IString> reason;
        EXPECT_EQ(FW_S_OK, firewall->GetEnforcement(&enforced, reason.GetAddressOf()));
        // The reason must be null exactly when the rules are enforced; either one without the
        // other fails the test.
        EXPECT_EQ(enforced != FALSE, !reason);
        return enforced ? std::string() : zbLib::WideToUtf8(reason->GetStringW());
    }

    // Builds a TCP rule for kPort but does not add it to the list; the caller appends it. With no
    // MACs the remote address list stays empty and the rule applies to any sender, which is how
    // the block rule is made.
    static SmartPtr<IFwRule> NewRule(IFwAssist* firewall, IFwRuleList* list, const wchar_t* id, DWORD action,
                                     DWORD direction, std::initializer_list<QWORD> macs)
    {
        SmartPtr<IFwRule> rule;
        EXPECT_EQ(FW_S_OK, firewall->CreateHiddenSysRule(list, Text(L"Rule").Get(), Text(id).Get(),
                                                         rule.GetAddressOf()));
        EXPECT_EQ(FW_S_OK, rule->SetProp(FW_RULE_ACTION, action));
        EXPECT_EQ(FW_S_OK, rule->SetProp(FW_RULE_PROTOCOL, FW_PROTOCOL_TCP));
        EXPECT_EQ(FW_S_OK, rule->SetProp(FW_RULE_DIRECTION, direction));
        EXPECT_EQ(FW_S_OK, rule->SetProp(FW_RULE_IN_USE, 1));
        SmartPtr<IFwItemList> ports;
        SmartPtr<IFwItem> port;
        EXPECT_EQ(FW_S_OK, rule->GetList(FW_LIST_LOCAL_PORTS, ports.GetAddressOf()));
        EXPECT_EQ(FW_S_OK, ports->CreateItem(port.GetAddressOf()));
        EXPECT_EQ(FW_S_OK, port->SetProp(FW_ITEM_TYPE, FW_PORT_SINGLE));
        EXPECT_EQ(FW_S_OK, port->SetProp(FW_ITEM_SINGLE_PORT, kPort));
        EXPECT_EQ(FW_S_OK, ports->Append(port.Get()));
        SmartPtr<IFwItemList> addresses;
        EXPECT_EQ(FW_S_OK, rule->GetList(FW_LIST_REMOTE_ADDRESSES, addresses.GetAddressOf()));
        for (QWORD mac : macs)
        {
            // A new item for each address, so that each entry in the list is an object of its own.
            SmartPtr<IFwItem> item;
            EXPECT_EQ(FW_S_OK, addresses->CreateItem(item.GetAddressOf()));
            EXPECT_EQ(FW_S_OK, item->SetProp(FW_ITEM_TYPE, FW_ADDRESS_MAC));
            EXPECT_EQ(FW_S_OK, item->SetProp64(FW_ITEM_ADDRESS, mac));
            EXPECT_EQ(FW_S_OK, addresses->Append(item.Get()));
        }
        return rule;
    }

    // Commits the allow rule (with the MACs, when there are any) and the block rule in place of
    // whatever rules there were.
    static FWRESULT CommitGatekeeperRules(IFwAssist* firewall, std::initializer_list<QWORD> macs,
                                          bool block = true)
    {
        SmartPtr<IFwRuleList> list;
        EXPECT_EQ(FW_S_OK, firewall->GetSysRuleList(list.GetAddressOf()));
        // Takes a new enumerator after each removal and removes the first rule it gives, so no
        // enumerator is used on a list that has changed since. The loop ends when a new enumerator
        // has nothing to give.
        for (;;)
        {
            SmartPtr<IFwRuleEnum> rules;
            SmartPtr<IFwRule> first;
            EXPECT_EQ(FW_S_OK, list->Enum(rules.GetAddressOf()));
            if (rules->Next(first.GetAddressOf()) != FW_S_OK)
                break;
            EXPECT_EQ(FW_S_OK, list->Remove(first.Get()));
        }
        // Without MACs the allow rule is left out, since an empty address list would let every
        // sender in. It is appended before the block rule, and the kernel's table shows the two in
        // that order.
        if (macs.size() > 0)
        {
            EXPECT_EQ(FW_S_OK, list->Append(NewRule(firewall, list.Get(), L"MUI27101", FW_ACTION_ALLOW,
                                                    FW_DIRECTION_IN, macs)
                                                .Get()));
        }
        if (block)
        {
            EXPECT_EQ(
                FW_S_OK,
                list->Append(
                    NewRule(firewall, list.Get(), L"MUI27100", FW_ACTION_BLOCK, FW_DIRECTION_IN, {}).Get()));
        }
        // The result is handed back without a check, so each test decides what it expects of the
        // commit.
        return firewall->Commit();
    }

    // Read as binary, so that two records can be compared byte for byte. A file that cannot be
    // opened gives an empty string.
    std::string RuleFileBytes() const
    {
        std::ifstream in(m_stateDir.Path() + "/firewall.rules", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Set while the fixture is constructed, before SetUp and thus before any firewall object
    // exists. A test can put another CScopedVariable over it, which restores "kernel" when its
    // scope ends.
    CScopedVariable m_kernel{"QLMOD_FIREWALL", "kernel"};
    // The process ID keeps test processes that run at the same time from using the same namespace
    // name.
    std::string m_namespace = "qlfwk" + std::to_string(::getpid());
    std::string m_bystander;
    bool m_made = false;
    bool m_entered = false;
    // -1 means not opened, so TearDown closes only a real descriptor.
    int m_home = -1;
};

// Goes from two machines to none and then to no rules with one firewall object. KernelTable is
// compared as a whole each time, so a rule left over from the step before would show.
TEST_F(FwKernel, TheKernelHoldsExactlyTheCommittedRules)
{
    auto firewall = Firewall();
    EXPECT_EQ("", Enforcement(firewall.Get())) << "nothing recorded, nothing in the kernel: enforced";
    EXPECT_EQ("", KernelTable()) << "no rules, no table";

    ASSERT_EQ(FW_S_OK, CommitGatekeeperRules(firewall.Get(), {kMac1, kMac2}));
    EXPECT_EQ(kGatekeeperTable, KernelTable());
    EXPECT_EQ("", Enforcement(firewall.Get()));

    ASSERT_EQ(FW_S_OK, CommitGatekeeperRules(firewall.Get(), {}));
    EXPECT_EQ(kBlockOnlyTable, KernelTable()) << "the last machine went with the allow rule";

    ASSERT_EQ(FW_S_OK, CommitGatekeeperRules(firewall.Get(), {}, false));
    EXPECT_EQ("", KernelTable()) << "no rules, no table";
    EXPECT_TRUE(m_trace->Contains("holds the firewall rules", qltest::kInfo));
    EXPECT_FALSE(m_trace->Contains("not enforced"));
}

TEST_F(FwKernel, ALoadPutsTheRecordedRulesBack)
{
    // The pointer to this firewall object is a temporary that is released at the end of the
    // statement; the load below works from the record.
    ASSERT_EQ(FW_S_OK, CommitGatekeeperRules(Firewall().Get(), {kMac1, kMac2}));
    // As after a reboot: the kernel holds none of them.
    ASSERT_EQ(0, Nft("delete table inet qlmod", nullptr));
    ASSERT_EQ("", KernelTable());

    auto loaded = Firewall();
    EXPECT_EQ(kGatekeeperTable, KernelTable());
    EXPECT_EQ("", Enforcement(loaded.Get()));
}

TEST_F(FwKernel, ACommitTheKernelCannotTakeIsAFailedCommitAndLeavesTheRecord)
{
    auto firewall = Firewall();
    ASSERT_EQ(FW_S_OK, CommitGatekeeperRules(firewall.Get(), {kMac1, kMac2}));
    // Both the raw bytes and the parsed rules are kept, to show later that the refused commit
    // changed neither.
    const std::string record = RuleFileBytes();
    const auto rules = qltest::CommittedRules();

    SmartPtr<IFwRuleList> list;
    ASSERT_EQ(FW_S_OK, firewall->GetSysRuleList(list.GetAddressOf()));
    // The table has a chain for incoming traffic only, so an outgoing rule has no place in it and
    // the commit has to be refused.
    ASSERT_EQ(FW_S_OK,
              list->Append(
                  NewRule(firewall.Get(), list.Get(), L"Out", FW_ACTION_BLOCK, FW_DIRECTION_OUT, {}).Get()));
    EXPECT_EQ(FW_E_KERNEL, firewall->Commit());
    EXPECT_TRUE(m_trace->Contains(
        "The packet filter cannot hold the rules: rule Out is not for incoming traffic", qltest::kError));
    EXPECT_EQ(record, RuleFileBytes()) << "the record and the kernel never disagree";
    EXPECT_EQ(rules, qltest::CommittedRules());
    // The earlier table stays whole: the two acceptable rules in the same list are not applied
    // again without the refused one.
    EXPECT_EQ(kGatekeeperTable, KernelTable());
    EXPECT_EQ("", Enforcement(firewall.Get())) << "the kernel still holds what is recorded";
}

// What keeps a process from enforcing the rules.
struct HindranceCase
{
    const char* name;
    bool dropNetAdmin;
    const char* mode;
    const char* reason;
};

// GoogleTest finds this by its name and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const HindranceCase& c, std::ostream* out)
{
    *out << c.name;
}

class FwKernelHindered : public FwKernel, public ::testing::WithParamInterface<HindranceCase>
{
};

TEST_P(FwKernelHindered, TheRulesAreRecordedWithOneWarningAndTheKernelKeepsItsOwn)
{
    const HindranceCase& c = GetParam();
    // Starts from an enforced set with the allow rule, so that a later change to the kernel's
    // table could be seen.
    ASSERT_EQ(FW_S_OK, CommitGatekeeperRules(Firewall().Get(), {kMac1, kMac2}));
    ASSERT_EQ(kGatekeeperTable, KernelTable());
    {
        // The inner scope bounds the hindrance: at its end the rights come back first and then the
        // variable, in reverse order of construction.
        CScopedVariable mode("QLMOD_FIREWALL", c.mode);
        CWithoutNetAdmin lowered;
        if (c.dropNetAdmin)
        {
            ASSERT_TRUE(lowered.Dropped());
        }
        // Made inside the scope, so that loading as well as committing runs under the hindrance.
        auto firewall = Firewall();
        EXPECT_NE(std::string::npos, Enforcement(firewall.Get()).find(c.reason))
            << Enforcement(firewall.Get());
        // Forgets what the load wrote, so the count below covers the commit alone.
        m_trace->Clear();
        ASSERT_EQ(FW_S_OK, CommitGatekeeperRules(firewall.Get(), {})) << "an unprivileged host keeps working";
        EXPECT_EQ(1u, m_trace->Count("The firewall rules are recorded, not enforced", qltest::kWarning));
        EXPECT_TRUE(m_trace->Contains(c.reason, qltest::kWarning));
        EXPECT_NE(std::string::npos, Enforcement(firewall.Get()).find(c.reason));
    }
    // Had the commit reached the kernel, the accept line would be gone, as in kBlockOnlyTable.
    EXPECT_EQ(kGatekeeperTable, KernelTable()) << "nothing reached the kernel";

    // The next load with the right to do so rebuilds the kernel's table from the record.
    auto loaded = Firewall();
    EXPECT_EQ(kBlockOnlyTable, KernelTable());
    // The one recorded rule is the block rule; the allow rule went with the commit made under the
    // hindrance.
    EXPECT_EQ(1u, qltest::CommittedRules().size()) << "the commit was recorded";
}

// The case names become part of the test names, so they may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Why, FwKernelHindered,
                         ::testing::Values(HindranceCase{"WithoutNetAdmin", true, "kernel", kNoRights},
                                           HindranceCase{
                                               "TurnedOff", false, "record",
                                               "turned off for this process (QLMOD_FIREWALL=record)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs qlctl as a separate process in the test's namespace, first with full rights and then
// without CAP_NET_ADMIN, and checks the text and JSON output each time.
TEST_F(FwKernel, QlctlSaysWhetherTheRulesAreEnforced)
{
    ASSERT_EQ(FW_S_OK, CommitGatekeeperRules(Firewall().Get(), {kMac1}));
    const std::string qlctl = "exec ip netns exec " + m_namespace + " ";
    const std::string tool = qltest::OutDir() + "/qlctl firewall";

    auto r = qltest::RunProgram({"/bin/sh", "-c", qlctl + tool});
    EXPECT_EQ(0, r.status) << r.err;
    // The line ends on both sides make this match a complete line, not a part of a longer one.
    EXPECT_NE(std::string::npos, r.out.find("\nenforced by the kernel's packet filter\n")) << r.out;
    r = qltest::RunProgram({"/bin/sh", "-c", qlctl + tool + " --json"});
    EXPECT_EQ(0, r.status) << r.err;
    // Position 0 means the output has to begin with this text; what follows is left open.
    EXPECT_EQ(0u, r.out.find("{\"enforced\":true,\"rules\":[{")) << r.out;

    // The same tool run without the right to change the packet filter.
    const std::string lowered = qlctl + "setpriv --bounding-set=-net_admin --inh-caps=-net_admin ";
    // Tries setpriv on a harmless command first, so that a system where it cannot drop the right
    // leads to a skip and not to a false failure. The bounding set is what counts for root, since
    // a program started by root would otherwise get the right back on exec.
    if (Shell("setpriv --bounding-set=-net_admin true") != 0)
        GTEST_SKIP() << "setpriv cannot drop CAP_NET_ADMIN here: the unprivileged run is not tested";
    // ip netns exec comes before setpriv in the command, so the namespace is entered while the
    // rights are still there.
    r = qltest::RunProgram({"/bin/sh", "-c", lowered + tool});
    // Rules that are not enforced are a state to report, not an error, so the exit status is still
    // 0.
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("\nrecorded, not enforced: this process may not change the kernel's "
                         "packet filter (that needs root or CAP_NET_ADMIN)\n"))
        << r.out;
    r = qltest::RunProgram({"/bin/sh", "-c", lowered + tool + " --json"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("{\"enforced\":false,\"reason\":\"this process may not change")) << r.out;
}
} // namespace
