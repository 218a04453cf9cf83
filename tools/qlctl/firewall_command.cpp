#include "tools/qlctl/firewall_command.h"

#include "core/trusted_interface_loader.h"
#include "platform/zblib/install_dir.h"
#include "platform/zblib/string_object.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/fwassist.h"
#include "tools/common/json_text.h"
#include "tools/common/mac_text.h"
#include "tools/qlctl/failure_line.h"
#include "tools/qlctl/usage.h"

#include <cstdio>
#include <string>
#include <vector>

namespace qlctl
{
namespace
{
using namespace fwassist;

struct RuleView
{
    std::string name;
    std::string identifier;
    bool hidden = false;
    std::string action;
    std::string protocol;
    std::string direction;
    std::vector<DWORD> ports;
    std::vector<std::string> addresses;
};

std::string Text(zbLib::IString* string)
{
    std::wstring wide;
    return string != nullptr && zbLib::StringToWide(string, wide) ? zbLib::WideToUtf8(wide) : std::string();
}

// The name of a known value, else its number.
std::string Named(IFwRule* rule, DWORD property, std::initializer_list<std::pair<DWORD, const char*>> names)
{
    DWORD value = 0;
    if (FW_FAILED(rule->GetProp(property, &value)))
        return "-";
    for (const auto& [number, name] : names)
        if (number == value)
            return name;
    return std::to_string(value);
}

// Calls fn for each item of the rule's list.
template <class Fn> FWRESULT ForEachItem(IFwRule* rule, DWORD listNumber, Fn fn)
{
    rv::SmartPtr<IFwItemList> list;
    rv::SmartPtr<IFwItemEnum> items;
    FWRESULT r = rule->GetList(listNumber, list.GetAddressOf());
    if (FW_SUCCEEDED(r))
        r = list->Enum(items.GetAddressOf());
    while (FW_SUCCEEDED(r))
    {
        rv::SmartPtr<IFwItem> item;
        r = items->Next(item.GetAddressOf());
        if (FW_FAILED(r) || r == FW_S_NO_MORE)
            break;
        fn(item.Get());
    }
    return r == FW_S_NO_MORE ? FW_S_OK : r;
}

FWRESULT ReadRule(IFwRule* rule, RuleView& view)
{
    rv::SmartPtr<zbLib::IString> text;
    FWRESULT r = rule->GetName(text.GetAddressOf());
    if (FW_FAILED(r))
        return r;
    view.name = Text(text.Get());
    if (FW_FAILED(r = rule->GetIdentifier(text.GetAddressOf())))
        return r;
    view.identifier = Text(text.Get());
    BOOL hidden = FALSE;
    if (FW_FAILED(r = rule->IsHidden(&hidden)))
        return r;
    view.hidden = hidden != FALSE;
    view.action = Named(rule, FW_RULE_ACTION, {{FW_ACTION_ALLOW, "allow"}, {FW_ACTION_BLOCK, "block"}});
    view.protocol = Named(rule, FW_RULE_PROTOCOL, {{FW_PROTOCOL_TCP, "tcp"}});
    view.direction = Named(rule, FW_RULE_DIRECTION, {{FW_DIRECTION_IN, "in"}, {FW_DIRECTION_OUT, "out"}});
    for (const DWORD listNumber : {FW_LIST_LOCAL_PORTS, FW_LIST_REMOTE_PORTS})
    {
        r = ForEachItem(rule, listNumber,
                        [&view](IFwItem* item)
                        {
                            DWORD port = 0;
                            if (FW_SUCCEEDED(item->GetProp(FW_ITEM_SINGLE_PORT, &port)))
                                view.ports.push_back(port);
                        });
        if (FW_FAILED(r))
            return r;
    }
    return ForEachItem(rule, FW_LIST_REMOTE_ADDRESSES,
                       [&view](IFwItem* item)
                       {
                           QWORD address = 0;
                           DWORD type = 0;
                           if (FW_FAILED(item->GetProp64(FW_ITEM_ADDRESS, &address)))
                               return;
                           if (FW_SUCCEEDED(item->GetProp(FW_ITEM_TYPE, &type)) && type == FW_ADDRESS_MAC)
                               view.addresses.push_back(qltools::FormatMac(address));
                           else
                               view.addresses.push_back(std::to_string(address));
                       });
}

// Whether the kernel's packet filter enforces the rules, and why not.
struct Enforcement
{
    bool enforced = false;
    std::string reason;
};

// The committed rules and their enforcement; false (said on stderr) when they cannot be read.
bool ReadRules(std::vector<RuleView>& rules, Enforcement& enforcement)
{
    // The firewall object and everything it hands out go before the loader.
    rv::core::TrustedInterfaceLoader loader;
    const std::wstring path = zbLib::JoinPath(zbLib::InstallDirectory(L"Firewall"), L"FwAssist.dll");
    BRXRESULT loaded = loader.Load(path.c_str());
    if (BRX_FAILED(loaded))
    {
        SayFailure("cannot load " + zbLib::WideToUtf8(path), loaded);
        return false;
    }
    rv::SmartPtr<IFwAssist> firewall;
    loaded = loader.CreateObject(CLSID_FwAssist, IFwAssist::IID, firewall.GetVoidAddressOf());
    if (BRX_FAILED(loaded) || !firewall)
    {
        SayFailure("cannot create the firewall object", loaded);
        return false;
    }
    rv::SmartPtr<IFwRuleList> list;
    rv::SmartPtr<IFwRuleEnum> all;
    // Loading the firewall hands the recorded rules to the kernel, so what it tells afterwards
    // is what this very run could do.
    FWRESULT r = firewall->Init(0, 0, nullptr, nullptr);
    if (FW_SUCCEEDED(r))
    {
        BOOL enforced = FALSE;
        rv::SmartPtr<zbLib::IString> reason;
        r = firewall->GetEnforcement(&enforced, reason.GetAddressOf());
        enforcement.enforced = enforced != FALSE;
        enforcement.reason = Text(reason.Get());
    }
    if (FW_SUCCEEDED(r))
        r = firewall->GetSysRuleList(list.GetAddressOf());
    if (FW_SUCCEEDED(r))
        r = list->Enum(all.GetAddressOf());
    while (FW_SUCCEEDED(r))
    {
        rv::SmartPtr<IFwRule> rule;
        r = all->Next(rule.GetAddressOf());
        if (FW_FAILED(r) || r == FW_S_NO_MORE)
            break;
        RuleView view;
        r = ReadRule(rule.Get(), view);
        rules.push_back(view);
    }
    if (FW_FAILED(r))
    {
        SayFailure("cannot read the firewall rules", r);
        return false;
    }
    return true;
}

void Print(const std::vector<RuleView>& rules, const Enforcement& enforcement, bool json)
{
    if (json)
    {
        std::printf("{\"enforced\":%s,", enforcement.enforced ? "true" : "false");
        if (!enforcement.enforced)
            std::printf("\"reason\":%s,", qltools::JsonString(enforcement.reason).c_str());
        std::printf("\"rules\":[");
        for (size_t i = 0; i < rules.size(); ++i)
        {
            const RuleView& rule = rules[i];
            std::printf("%s{\"name\":%s,\"identifier\":%s,\"hidden\":%s,\"action\":%s,\"protocol\":%s,"
                        "\"direction\":%s,\"ports\":[",
                        i == 0 ? "" : ",", qltools::JsonString(rule.name).c_str(),
                        qltools::JsonString(rule.identifier).c_str(), rule.hidden ? "true" : "false",
                        qltools::JsonString(rule.action).c_str(), qltools::JsonString(rule.protocol).c_str(),
                        qltools::JsonString(rule.direction).c_str());
            for (size_t p = 0; p < rule.ports.size(); ++p)
                std::printf("%s%lu", p == 0 ? "" : ",", static_cast<unsigned long>(rule.ports[p]));
            std::printf("],\"addresses\":[");
            for (size_t a = 0; a < rule.addresses.size(); ++a)
                std::printf("%s%s", a == 0 ? "" : ",", qltools::JsonString(rule.addresses[a]).c_str());
            std::printf("]}");
        }
        std::printf("]}\n");
        return;
    }
    if (rules.empty())
        std::printf("no firewall rules\n");
    for (const RuleView& rule : rules)
    {
        std::printf("%s (%s%s): %s %s %s", rule.name.c_str(), rule.identifier.c_str(),
                    rule.hidden ? ", hidden" : "", rule.action.c_str(), rule.protocol.c_str(),
                    rule.direction.c_str());
        for (size_t p = 0; p < rule.ports.size(); ++p)
            std::printf("%s%lu", p == 0 ? ", port " : ",", static_cast<unsigned long>(rule.ports[p]));
        for (size_t a = 0; a < rule.addresses.size(); ++a)
            std::printf("%s%s", a == 0 ? ", from " : " ", rule.addresses[a].c_str());
        std::printf("\n");
    }
    if (enforcement.enforced)
        std::printf("enforced by the kernel's packet filter\n");
    else
        std::printf("recorded, not enforced: %s\n", enforcement.reason.c_str());
}
} // namespace

int ShowFirewall(bool json)
{
    std::vector<RuleView> rules;
    Enforcement enforcement;
    if (!ReadRules(rules, enforcement))
        return kExitFailed;
    Print(rules, enforcement, json);
    return kExitOk;
}
} // namespace qlctl
