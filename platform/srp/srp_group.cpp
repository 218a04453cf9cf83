/*
 * Looks up a group in a table compiled into the program and gives its modulus as big-endian bytes.
 * The hex text goes through a CBigInt, which parses it and yields the bytes, and the caller's
 * SrpGroup is filled only after the last step that can fail.
 */
#include "platform/srp/srp_group.h"

#include "platform/srp/big_int.h"

#include <iterator>

namespace srp
{
namespace
{
struct SGroupEntry
{
    std::size_t index;
    int bits;
    uint32_t generator;
    const char* modulusHex;
};

// Generated from srp-groups.txt by gen_groups.py; the values are fixed by the wire protocol.
constexpr SGroupEntry kGroups[] = {
#include "platform/srp/srp_groups.inc"
};
// The group cache sizes its array and checks its index by kGroupCount, so a table of another
// length must stop the build.
static_assert(std::size(kGroups) == kGroupCount);
} // namespace

std::size_t GroupCount() noexcept
{
    return std::size(kGroups);
}

SrpResult GetGroup(std::size_t index, SrpGroup& group) noexcept
{
    if (index >= std::size(kGroups))
        return SrpResult::UnknownGroup;
    const SGroupEntry& entry = kGroups[index];
    CBigInt modulus;
    if (!modulus.IsValid())
        return SrpResult::OutOfMemory;
    SrpResult result = modulus.SetHex(entry.modulusHex);
    if (result != SrpResult::Ok)
        return result;
    std::vector<uint8_t> bytes;
    result = modulus.ToBytes(bytes);
    if (result != SrpResult::Ok)
        return result;
    group.index = entry.index;
    group.bits = entry.bits;
    group.generator = entry.generator;
    group.modulus.swap(bytes);
    return SrpResult::Ok;
}
} // namespace srp
