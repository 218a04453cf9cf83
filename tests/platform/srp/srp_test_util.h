// Helpers shared by the SRP tests.
#pragma once

#include "platform/srp/srp_result.h"

#include <cctype>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace srp
{
// Results print by name in failure messages.
inline void PrintTo(SrpResult result, std::ostream* out)
{
    *out << ToString(result);
}
} // namespace srp

namespace srp::test
{
// Hex digits to bytes; blanks between digit groups are skipped so that values can be typed in
// the grouping the RFCs print them in.
inline std::vector<uint8_t> FromHex(std::string_view hex)
{
    std::vector<uint8_t> bytes;
    int high = -1;
    for (char c : hex)
    {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        if (high < 0)
        {
            high = digit;
        }
        else
        {
            bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

inline std::string ToHex(std::span<const uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t byte : bytes)
    {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    return hex;
}
} // namespace srp::test
