// The bytes of the rule file, all numbers little-endian:
//
//     "QLFW" | version u32 = 1 | generation u64 | payload size u32 | payload | SHA-256 of all before it
//
//     payload:    rule count u32, then per rule: name, identifier (each u32 byte count and
//                 UTF-8), hidden u8 (0/1), properties, list count u32, and per list: its
//                 number u32, item count u32 and the properties of each item
//     properties: count u32, then per property: number u32, wide u8 (0/1), value u64
//
// The generation counts the commits, so that a commit can tell whether somebody else
// committed since its working copy was read.
#pragma once

#include "modules/fwassist/fw_rule_list.h"

#include <vector>

namespace fwassist
{
constexpr size_t kRuleFileMaxSize = 16u << 20;

// Throws std::bad_alloc.
std::vector<BYTE> EncodeRules(const CFwRuleList& list, QWORD generation);

// A new working copy (one reference in *list) with the rules and generation of the bytes;
// FW_E_DAMAGED for anything but a whole, intact rule file.
FWRESULT DecodeRules(const BYTE* data, size_t size, CFwRuleList** list);
} // namespace fwassist
