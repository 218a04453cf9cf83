// The kernel's packet filter (nftables, through libnftables): makes it hold exactly the rules
// it is given, in a table of our own in the inet family ("inet qlmod") with one chain on the
// input hook, each rule one line of that chain in the order of the list. One script replaces
// the whole table, and the kernel takes a script as one transaction: it holds the old rules
// or the new ones, never a mix. No other table is touched; with no rules there is no table.
//
// Without the right to change the packet filter (root or CAP_NET_ADMIN), without nftables in
// the kernel, or with QLMOD_FIREWALL=record, the rules are only recorded: Enforce says so and
// why, and a warning is traced, but it does not fail, so that an unprivileged host keeps
// working with the rules as its record of whom to let in.
#pragma once

#include "modules/fwassist/fw_rule_list.h"

#include <string>

namespace fwassist
{
// What the kernel holds after a load or a commit.
struct CEnforcement
{
    bool enforced = false;
    // Why the rules are only recorded; empty while they are enforced.
    std::string reason;
};

class CPacketFilter
{
public:
    static constexpr const char* kTable = "qlmod";
    static constexpr const char* kChain = "input";
    // "record" keeps the rules out of the kernel (tests on a machine's own network).
    static constexpr const char* kModeVariable = "QLMOD_FIREWALL";

    // The nftables script that makes our table hold the rules: false, with what is wrong, for
    // a rule the packet filter cannot hold as it is written (an unknown action, protocol or
    // direction, no port, an address that is not a MAC). Rules that are not in use and allow
    // rules that name nobody have no line. Throws std::bad_alloc.
    static bool Script(const CFwRuleList& rules, std::string& script, std::string& problem);

    // FW_S_OK when the kernel holds the rules now, or when it cannot be asked to (outcome
    // tells which). A failure when the kernel refused them or Script did: the kernel then
    // holds what it held before.
    static FWRESULT Enforce(const CFwRuleList& rules, CEnforcement& outcome);
};
} // namespace fwassist
