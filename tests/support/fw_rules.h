// The committed firewall rules of the current state directory as plain values, read through
// a new firewall object of FwAssist.dll from the output directory, for tests to compare. Like
// every load of the module, the read hands the recorded rules to the packet filter unless
// QLMOD_FIREWALL=record (which the tests' scoped state directory sets).
#pragma once

#include "qlmod/fwassist.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace qltest
{
struct FwItemView
{
    std::map<DWORD, QWORD> properties;
    bool operator==(const FwItemView&) const = default;
};

struct FwRuleView
{
    std::wstring name;
    std::wstring identifier;
    bool hidden = false;
    std::map<DWORD, DWORD> properties;
    // Only lists that hold items.
    std::map<DWORD, std::vector<FwItemView>> lists;
    bool operator==(const FwRuleView&) const = default;

    // The 64-bit values of property 7 of the items of a list, in order.
    std::vector<QWORD> Addresses(DWORD list = fwassist::FW_LIST_REMOTE_ADDRESSES) const;
};

using FwRules = std::vector<FwRuleView>;

// The committed rules; the firewall's result of the read (FW_S_OK when they read).
fwassist::FWRESULT ReadCommittedRules(FwRules& rules);
// The same, failing the test when they do not read.
FwRules CommittedRules();

void PrintTo(const FwRuleView& rule, std::ostream* out);
} // namespace qltest
