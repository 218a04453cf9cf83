// Compile-time GUIDs from their registry text form ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX").
#pragma once

#include "qlmod/types.h"

namespace win
{
namespace detail
{
constexpr uint32_t HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<uint32_t>(c - 'A' + 10);
    throw "not a hex digit"; // only reachable in constant evaluation, where it fails the build
}
constexpr uint32_t HexField(const char* s, int digits)
{
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i)
        v = (v << 4) | HexDigit(s[i]);
    return v;
}
} // namespace detail

// MakeGuid("36A41398-3473-4340-B87D-223794839F6E"); use only in constant expressions.
consteval GUID MakeGuid(const char (&s)[37])
{
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
        throw "malformed GUID text";
    GUID g{};
    g.Data1 = detail::HexField(s, 8);
    g.Data2 = static_cast<uint16_t>(detail::HexField(s + 9, 4));
    g.Data3 = static_cast<uint16_t>(detail::HexField(s + 14, 4));
    g.Data4[0] = static_cast<uint8_t>(detail::HexField(s + 19, 2));
    g.Data4[1] = static_cast<uint8_t>(detail::HexField(s + 21, 2));
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<uint8_t>(detail::HexField(s + 24 + 2 * i, 2));
    return g;
}
} // namespace win
