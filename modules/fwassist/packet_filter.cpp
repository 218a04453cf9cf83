/*
 * Turns a rule list into one nftables script and runs it through libnftables. Script asks Line for
 * the text of each rule, and Line gathers the ports and senders from Ports and Macs; the first
 * rule that cannot be written stops the script with a problem text naming it. Enforce looks at the
 * mode variable, builds the script, looks at the process's rights, and then runs the script under
 * a process-wide lock. Cases where the rules are recorded without being enforced end in
 * NotEnforced, which fills the outcome and returns success.
 */
#include "modules/fwassist/packet_filter.h"

#include "core/trace.h"
#include "platform/zblib/text_convert.h"

#include <nftables/libnftables.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace fwassist
{
namespace
{
constexpr DWORD kProtocolUdp = 17;
// The low 48 bits, six bytes of address. A value with a bit above them is refused in Macs, not cut
// down.
constexpr QWORD kMacMask = 0x0000FFFFFFFFFFFFull;

constexpr const char* kNoRights =
    "this process may not change the kernel's packet filter (that needs root or "
    "CAP_NET_ADMIN)";
constexpr const char* kNoNftables = "the kernel has no nftables";
constexpr const char* kTurnedOff = "the packet filter is turned off for this process (QLMOD_FIREWALL=record)";

// One library context at a time in the process: the library keeps some state of its own.
std::mutex& LibraryLock()
{
    static std::mutex lock;
    return lock;
}

std::string RuleName(const CFwRule& rule)
{
    return "rule " + zbLib::WideToUtf8(rule.Identifier());
}

// Leaves value untouched when the property is missing, so a caller can preload a default and
// ignore the result, as is done for the item types and the in-use flag.
bool Property(const CFwProperties& properties, DWORD number, QWORD& value)
{
    const auto it = properties.All().find(number);
    if (it == properties.All().end())
        return false;
    value = it->second.value;
    return true;
}

// Looks the list up without making it, unlike CFwRule::List. Building a script therefore adds no
// empty lists to the rule.
const CFwItemList* ListOf(const CFwRule& rule, DWORD number)
{
    const auto it = rule.Lists().find(number);
    return it == rule.Lists().end() ? nullptr : it->second.Get();
}

std::string MacText(QWORD mac)
{
    // Six pairs of digits and five colons are 17 characters, plus the terminating zero.
    // 0x0000AABBCCDDEEFF becomes "aa:bb:cc:dd:ee:ff", highest byte first.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x",
                  static_cast<unsigned>((mac >> 40) & 0xFF), static_cast<unsigned>((mac >> 32) & 0xFF),
                  static_cast<unsigned>((mac >> 24) & 0xFF), static_cast<unsigned>((mac >> 16) & 0xFF),
                  static_cast<unsigned>((mac >> 8) & 0xFF), static_cast<unsigned>(mac & 0xFF));
    return text;
}

// "a" or "{ a, b }".
std::string Set(const std::vector<std::string>& members)
{
    // One member needs no braces: {"80"} gives "80", while {"80", "443"} gives "{ 80, 443 }".
    // Callers pass at least one member.
    if (members.size() == 1)
        return members[0];
    std::string text = "{ ";
    for (size_t i = 0; i < members.size(); ++i)
        text += (i == 0 ? "" : ", ") + members[i];
    return text + " }";
}

// The ports of the rule's list of incoming traffic, each once, in order.
bool Ports(const CFwRule& rule, std::vector<std::string>& ports, std::string& problem)
{
    const CFwItemList* list = ListOf(rule, FW_LIST_LOCAL_PORTS);
    std::vector<QWORD> seen;
    if (list != nullptr)
        for (const auto& item : list->Items().All())
        {
            // An item without a type counts as a single port. The port starts at 0, which the
            // range check refuses.
            QWORD type = FW_PORT_SINGLE;
            QWORD port = 0;
            Property(item->Properties(), FW_ITEM_TYPE, type);
            if (type != FW_PORT_SINGLE || !Property(item->Properties(), FW_ITEM_SINGLE_PORT, port) ||
                port == 0 || port > 65535)
            {
                problem = RuleName(rule) + " has a port that is not a single port from 1 to 65535";
                return false;
            }
            // Repeats are dropped without an error: 443, 80, 443 gives "443", "80".
            if (std::find(seen.begin(), seen.end(), port) == seen.end())
            {
                seen.push_back(port);
                ports.push_back(std::to_string(port));
            }
        }
    // A missing list and an empty one both end here. Without a port the line would have nothing to
    // put after dport.
    if (ports.empty())
    {
        problem = RuleName(rule) + " has no port";
        return false;
    }
    return true;
}

// The MACs of the rule's remote addresses, each once, in order. An item without an address
// names nobody and is left out.
bool Macs(const CFwRule& rule, std::vector<std::string>& macs, std::string& problem)
{
    const CFwItemList* list = ListOf(rule, FW_LIST_REMOTE_ADDRESSES);
    if (list == nullptr)
        return true;
    std::vector<QWORD> seen;
    for (const auto& item : list->Items().All())
    {
        QWORD address = 0;
        // This comes before the type check, so an item without an address is skipped whatever its
        // type.
        if (!Property(item->Properties(), FW_ITEM_ADDRESS, address))
            continue;
        // An address without a type is taken as a MAC; one with another type fails the whole rule.
        QWORD type = FW_ADDRESS_MAC;
        Property(item->Properties(), FW_ITEM_TYPE, type);
        if (type != FW_ADDRESS_MAC || (address & ~kMacMask) != 0)
        {
            problem = RuleName(rule) + " has a remote address that is not a MAC";
            return false;
        }
        if (std::find(seen.begin(), seen.end(), address) == seen.end())
        {
            seen.push_back(address);
            macs.push_back(MacText(address));
        }
    }
    return true;
}

// The chain's line for the rule; empty for a rule that has none.
bool Line(const CFwRule& rule, std::string& line, std::string& problem)
{
    const CFwProperties& properties = rule.Properties();
    // A rule without this property counts as in use. One that is switched off returns before the
    // checks below, so its other properties may be incomplete without stopping the script.
    QWORD inUse = 1;
    Property(properties, FW_RULE_IN_USE, inUse);
    if (inUse == 0)
        return true;
    QWORD action = 0;
    QWORD protocol = 0;
    QWORD direction = 0;
    // A missing property fails like an unknown value: no default is assumed for action, protocol
    // or direction.
    if (!Property(properties, FW_RULE_ACTION, action) ||
        (action != FW_ACTION_ALLOW && action != FW_ACTION_BLOCK))
    {
        problem = RuleName(rule) + " neither allows nor blocks";
        return false;
    }
    if (!Property(properties, FW_RULE_PROTOCOL, protocol) ||
        (protocol != FW_PROTOCOL_TCP && protocol != kProtocolUdp))
    {
        problem = RuleName(rule) + " is for neither TCP nor UDP";
        return false;
    }
    if (!Property(properties, FW_RULE_DIRECTION, direction) || direction != FW_DIRECTION_IN)
    {
        problem = RuleName(rule) + " is not for incoming traffic";
        return false;
    }
    std::vector<std::string> ports;
    std::vector<std::string> macs;
    if (!Ports(rule, ports, problem) || !Macs(rule, macs, problem))
        return false;
    const bool allow = action == FW_ACTION_ALLOW;
    // Without this return the line would carry no ether saddr match and would accept the port from
    // every sender. The ports were already checked, so an allow rule that names nobody still fails
    // for a bad port.
    if (allow && macs.empty())
        return true; // lets nobody in
    // What comes over loopback comes from this machine itself.
    line = allow ? std::string() : std::string("iif != \"lo\" ");
    // Allowing TCP port 80 for one MAC gives "tcp dport 80 ether saddr aa:bb:cc:dd:ee:ff accept".
    line += protocol == FW_PROTOCOL_TCP ? "tcp" : "udp";
    line += " dport " + Set(ports);
    // A block rule without MACs keeps no sender match and so drops the port for all traffic that
    // does not come in over loopback.
    if (!macs.empty())
        line += " ether saddr " + Set(macs);
    line += allow ? " accept" : " drop";
    return true;
}

bool HasNetAdmin()
{
    // Pid 0 asks about the calling thread. Version 3 of the call fills two 32-bit words per set,
    // hence the array.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return true; // the kernel decides
    // The capability number picks the word and the bit: 12 is word 0, bit 12.
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

bool Says(const std::string& text, const char* what)
{
    return text.find(what) != std::string::npos;
}

// The library's report without its line ends, for one trace line.
std::string OneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

struct CContextFree
{
    void operator()(nft_ctx* context) const { nft_ctx_free(context); }
};

// Returns success on purpose: the caller learns from the outcome, not the result code, that the
// kernel was left alone.
FWRESULT NotEnforced(const char* reason, CEnforcement& outcome)
{
    outcome.enforced = false;
    outcome.reason = reason;
    TraceWarning(L"The firewall rules are recorded, not enforced: %hs", reason);
    return FW_S_OK;
}
} // namespace

bool CPacketFilter::Script(const CFwRuleList& rules, std::string& script, std::string& problem)
{
    // The lines are gathered first, so a rule that fails leaves script as the caller passed it.
    std::string lines;
    for (const auto& rule : rules.Rules().All())
    {
        std::string line;
        if (!Line(*rule.Get(), line, problem))
            return false;
        if (!line.empty())
            lines += "\t\t" + line + "\n";
    }
    const std::string table = std::string("inet ") + kTable;
    // Adding the table first makes the delete valid whether or not it exists.
    script = "table " + table + "\ndelete table " + table + "\n";
    // An accept or drop ends this chain for a packet, so the first matching line wins and the
    // order of the list matters. The accept policy lets through what no line matches.
    if (!lines.empty())
        script += "table " + table + " {\n\tchain " + kChain +
                  " {\n\t\ttype filter hook input priority filter; policy accept;\n" + lines + "\t}\n}\n";
    return true;
}

FWRESULT CPacketFilter::Enforce(const CFwRuleList& rules, CEnforcement& outcome)
{
    try
    {
        const char* mode = std::getenv(kModeVariable);
        // Record mode returns before the script is built, so in this mode the rules are not
        // checked either.
        if (mode != nullptr && std::strcmp(mode, "record") == 0)
            return NotEnforced(kTurnedOff, outcome);
        if (mode != nullptr && *mode != '\0' && std::strcmp(mode, "kernel") != 0)
            TraceWarning(L"%hs=%hs is neither \"kernel\" nor \"record\": the rules go to the kernel",
                         kModeVariable, mode);

        std::string script;
        std::string problem;
        // Built before the rights are looked at, so a rule that cannot be written fails even in a
        // process that could not have enforced it.
        if (!Script(rules, script, problem))
        {
            TraceError(L"The packet filter cannot hold the rules: %hs", problem);
            return FW_E_KERNEL;
        }
        if (!HasNetAdmin())
            return NotEnforced(kNoRights, outcome);

        // Taken before the context is made and, as locals are destroyed in reverse, released after
        // the context is freed.
        std::lock_guard<std::mutex> library(LibraryLock());
        std::unique_ptr<nft_ctx, CContextFree> context(nft_ctx_new(NFT_CTX_DEFAULT));
        // Both streams are buffered in the context, so the error text can be read back below
        // instead of going to the process's own output.
        if (!context || nft_ctx_buffer_output(context.get()) != 0 || nft_ctx_buffer_error(context.get()) != 0)
        {
            TraceError(L"Failed to make a packet filter context");
            return FW_E_OUTOFMEMORY;
        }
        if (nft_run_cmd_from_buffer(context.get(), script.c_str()) == 0)
        {
            outcome.enforced = true;
            outcome.reason.clear();
            TraceInfo(L"The kernel's packet filter holds the firewall rules (table inet %hs)", kTable);
            return FW_S_OK;
        }
        const char* report = nft_ctx_get_error_buffer(context.get());
        const std::string error = report != nullptr ? OneLine(report) : std::string();
        // The library reports the cause as text, so the wording decides between rules that are
        // merely recorded and a failure. A refusal for lack of rights can still arrive here, for
        // example when capget failed and HasNetAdmin left the decision to the kernel.
        if (Says(error, "Operation not permitted") || Says(error, "Permission denied"))
            return NotEnforced(kNoRights, outcome);
        if (Says(error, "Protocol not supported") || Says(error, "Operation not supported") ||
            Says(error, "Address family not supported"))
            return NotEnforced(kNoNftables, outcome);
        TraceError(L"The kernel's packet filter refused the firewall rules: %hs", error);
        return FW_E_KERNEL;
    }
    catch (const std::bad_alloc&)
    {
        return FW_E_OUTOFMEMORY;
    }
}
} // namespace fwassist
