// The script that makes the kernel's packet filter hold a rule list: the gatekeeper's two rules
// as the chain's lines in the list's order, the rules that have no line, and the rules the
// packet filter cannot hold as they are written.
#include "modules/brxneti/new_object.h"
#include "modules/fwassist/fw_rule_list.h"
#include "modules/fwassist/packet_filter.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{
using namespace fwassist;
using rv::SmartPtr;

constexpr QWORD kMac1 = 0x0000020000000001ull;
constexpr QWORD kMac2 = 0x00000200000000ABull;

// One rule as the test writes it: its properties, ports and remote addresses (each item a
// map of properties).
struct RuleSpec
{
    std::map<DWORD, DWORD> properties;
    std::vector<std::map<DWORD, QWORD>> ports;
    std::vector<std::map<DWORD, QWORD>> addresses;
};

std::map<DWORD, QWORD> Port(QWORD port)
{
    return {{FW_ITEM_TYPE, FW_PORT_SINGLE}, {FW_ITEM_SINGLE_PORT, port}};
}

std::map<DWORD, QWORD> Mac(QWORD mac)
{
    return {{FW_ITEM_TYPE, FW_ADDRESS_MAC}, {FW_ITEM_ADDRESS, mac}, {FW_ITEM_ADDRESS_LENGTH, FW_MAC_LENGTH}};
}

// A rule as the gatekeeper makes it.
RuleSpec Gatekeeper(DWORD action, QWORD port, std::vector<QWORD> macs = {})
{
    RuleSpec rule;
    rule.properties = {{FW_RULE_ACTION, action},
                       {FW_RULE_PROTOCOL, FW_PROTOCOL_TCP},
                       {FW_RULE_DIRECTION, FW_DIRECTION_IN},
                       {FW_RULE_CATEGORY, 0},
                       {FW_RULE_IN_USE, 1},
                       {FW_RULE_LOGGING, 0}};
    rule.ports = {Port(port)};
    for (QWORD mac : macs)
        rule.addresses.push_back(Mac(mac));
    return rule;
}

RuleSpec With(RuleSpec rule, const std::function<void(RuleSpec&)>& change)
{
    change(rule);
    return rule;
}

void Fill(CFwItemList* list, const std::vector<std::map<DWORD, QWORD>>& items)
{
    for (const auto& properties : items)
    {
        SmartPtr<IFwItem> item;
        ASSERT_EQ(FW_S_OK, list->CreateItem(item.GetAddressOf()));
        for (const auto& [property, value] : properties)
            ASSERT_EQ(FW_S_OK, item->SetProp64(property, value));
        ASSERT_EQ(FW_S_OK, list->Append(item.Get()));
    }
}

SmartPtr<CFwRuleList> List(const std::vector<RuleSpec>& specs)
{
    IFwRuleList* made = nullptr;
    EXPECT_EQ(BRX_S_OK, brxneti::NewObject<CFwRuleList>(&made, QWORD{0}));
    SmartPtr<CFwRuleList> list;
    list.Attach(static_cast<CFwRuleList*>(made));
    int number = 0;
    for (const RuleSpec& spec : specs)
    {
        IFwRule* ruleMade = nullptr;
        EXPECT_EQ(BRX_S_OK,
                  brxneti::NewObject<CFwRule>(&ruleMade, L"Rule", L"MUI" + std::to_wstring(++number), true));
        SmartPtr<CFwRule> rule;
        rule.Attach(static_cast<CFwRule*>(ruleMade));
        for (const auto& [property, value] : spec.properties)
            EXPECT_EQ(FW_S_OK, rule->SetProp(property, value));
        Fill(rule->List(FW_LIST_LOCAL_PORTS), spec.ports);
        Fill(rule->List(FW_LIST_REMOTE_ADDRESSES), spec.addresses);
        EXPECT_EQ(FW_S_OK, list->Append(rule.Get()));
    }
    return list;
}

constexpr const char* kReplace = "table inet qlmod\ndelete table inet qlmod\n";

std::string Table(const std::string& lines)
{
    return std::string(kReplace) +
           "table inet qlmod {\n\tchain input {\n\t\ttype filter hook input priority filter; policy "
           "accept;\n" +
           lines + "\t}\n}\n";
}

struct ScriptCase
{
    const char* name;
    std::vector<RuleSpec> rules;
    std::string script;
};

void PrintTo(const ScriptCase& c, std::ostream* out)
{
    *out << c.name;
}

class PacketFilterScript : public qltest::CLiveObjectFixture, public ::testing::WithParamInterface<ScriptCase>
{
};

TEST_P(PacketFilterScript, ReplacesOurTableWithTheRulesInTheirOrder)
{
    const ScriptCase& c = GetParam();
    std::string script;
    std::string problem;
    {
        auto list = List(c.rules);
        ASSERT_TRUE(CPacketFilter::Script(*list.Get(), script, problem)) << problem;
    }
    EXPECT_EQ(c.script, script);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PacketFilterScript,
    ::testing::Values(
        ScriptCase{"TheGatekeepersRules",
                   {Gatekeeper(FW_ACTION_ALLOW, 31077, {kMac1, kMac2}), Gatekeeper(FW_ACTION_BLOCK, 31077)},
                   Table("\t\ttcp dport 31077 ether saddr { 02:00:00:00:00:01, 02:00:00:00:00:ab } accept\n"
                         "\t\tiif != \"lo\" tcp dport 31077 drop\n")},
        ScriptCase{"InTheListsOrder",
                   {Gatekeeper(FW_ACTION_BLOCK, 4000), Gatekeeper(FW_ACTION_ALLOW, 4000, {kMac1})},
                   Table("\t\tiif != \"lo\" tcp dport 4000 drop\n"
                         "\t\ttcp dport 4000 ether saddr 02:00:00:00:00:01 accept\n")},
        ScriptCase{"NoRulesNoTable", {}, kReplace},
        ScriptCase{"AnAllowRuleNamingNobodyHasNoLine",
                   {With(Gatekeeper(FW_ACTION_ALLOW, 31077, {kMac1}),
                         [](RuleSpec& r) {
                             r.addresses = {{{FW_ITEM_TYPE, FW_ADDRESS_MAC}}};
                         }),
                    Gatekeeper(FW_ACTION_BLOCK, 31077)},
                   Table("\t\tiif != \"lo\" tcp dport 31077 drop\n")},
        ScriptCase{
            "ARuleNotInUseHasNoLine",
            {With(Gatekeeper(FW_ACTION_BLOCK, 31077), [](RuleSpec& r) { r.properties[FW_RULE_IN_USE] = 0; })},
            kReplace},
        ScriptCase{
            "EachMacAndPortOnce",
            {With(Gatekeeper(FW_ACTION_ALLOW, 31077, {kMac2, kMac1, kMac2}),
                  [](RuleSpec& r) { r.ports.push_back(Port(31077)); })},
            Table("\t\ttcp dport 31077 ether saddr { 02:00:00:00:00:ab, 02:00:00:00:00:01 } accept\n")},
        ScriptCase{"UdpAndSeveralPorts",
                   {With(Gatekeeper(FW_ACTION_BLOCK, 53),
                         [](RuleSpec& r)
                         {
                             r.properties[FW_RULE_PROTOCOL] = 17;
                             r.ports.push_back(Port(5353));
                         })},
                   Table("\t\tiif != \"lo\" udp dport { 53, 5353 } drop\n")}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProblemCase
{
    const char* name;
    RuleSpec rule;
    const char* problem;
};

void PrintTo(const ProblemCase& c, std::ostream* out)
{
    *out << c.name;
}

class PacketFilterRefuses : public qltest::CLiveObjectFixture,
                            public ::testing::WithParamInterface<ProblemCase>
{
};

TEST_P(PacketFilterRefuses, ARuleItCannotHoldAsWritten)
{
    const ProblemCase& c = GetParam();
    std::string script = "untouched";
    std::string problem;
    {
        auto list = List({Gatekeeper(FW_ACTION_BLOCK, 31077), c.rule});
        EXPECT_FALSE(CPacketFilter::Script(*list.Get(), script, problem));
    }
    EXPECT_EQ(std::string("rule MUI2 ") + c.problem, problem);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PacketFilterRefuses,
    ::testing::Values(
        ProblemCase{"NoPort", With(Gatekeeper(FW_ACTION_BLOCK, 1), [](RuleSpec& r) { r.ports.clear(); }),
                    "has no port"},
        ProblemCase{"PortZero", Gatekeeper(FW_ACTION_BLOCK, 0),
                    "has a port that is not a single port from 1 to 65535"},
        ProblemCase{"PortRange",
                    With(Gatekeeper(FW_ACTION_BLOCK, 80), [](RuleSpec& r) { r.ports[0][FW_ITEM_TYPE] = 1; }),
                    "has a port that is not a single port from 1 to 65535"},
        ProblemCase{
            "NoAction",
            With(Gatekeeper(FW_ACTION_BLOCK, 80), [](RuleSpec& r) { r.properties.erase(FW_RULE_ACTION); }),
            "neither allows nor blocks"},
        ProblemCase{"AnyProtocol",
                    With(Gatekeeper(FW_ACTION_BLOCK, 80),
                         [](RuleSpec& r) { r.properties[FW_RULE_PROTOCOL] = 0xFFFFFFFFu; }),
                    "is for neither TCP nor UDP"},
        ProblemCase{"Outgoing",
                    With(Gatekeeper(FW_ACTION_BLOCK, 80),
                         [](RuleSpec& r) { r.properties[FW_RULE_DIRECTION] = FW_DIRECTION_OUT; }),
                    "is not for incoming traffic"},
        ProblemCase{"AnAddressThatIsNoMac",
                    With(Gatekeeper(FW_ACTION_ALLOW, 80, {kMac1}),
                         [](RuleSpec& r) { r.addresses[0][FW_ITEM_TYPE] = 1; }),
                    "has a remote address that is not a MAC"},
        ProblemCase{"AMacOfMoreThanSixBytes", Gatekeeper(FW_ACTION_ALLOW, 80, {0x0001020000000001ull}),
                    "has a remote address that is not a MAC"}),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace
