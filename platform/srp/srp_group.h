// The table of SRP-6a groups, by group index.
#pragma once

#include "platform/srp/srp_result.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace srp
{
struct SrpGroup
{
    std::size_t index = 0;
    int bits = 0;                 // bit length of N
    uint32_t generator = 0;       // g
    std::vector<uint8_t> modulus; // N, big-endian, bits / 8 bytes
};

// Number of groups; valid indices are 0 .. GroupCount() - 1.
inline constexpr std::size_t kGroupCount = 13;
std::size_t GroupCount() noexcept;

// UnknownGroup for an index outside the table.
SrpResult GetGroup(std::size_t index, SrpGroup& group) noexcept;
} // namespace srp
