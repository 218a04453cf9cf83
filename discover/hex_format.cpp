#include "discover/hex_format.h"

#include <cstdio>
#include <cstring>

namespace rv::discover
{
namespace
{
constexpr wchar_t kHexDigits[] = L"0123456789ABCDEF";
} // namespace

void FormatHexBytes(const BYTE* pBytes, DWORD cb, std::wstring& out, bool separate)
{
    out.clear();
    if (pBytes == nullptr || cb == 0)
        return;
    out.reserve(static_cast<size_t>(cb) * (separate ? 3 : 2));
    for (DWORD i = 0; i < cb; ++i)
    {
        if (separate && i != 0)
            out.push_back(L'-');
        out.push_back(kHexDigits[pBytes[i] >> 4]);
        out.push_back(kHexDigits[pBytes[i] & 0x0F]);
    }
}

std::wstring FormatGuidBytes(const BYTE (&bytes)[16])
{
    GUID g;
    static_assert(sizeof(GUID) == 16);
    std::memcpy(&g, bytes, sizeof g);
    wchar_t text[40];
    std::swprintf(text, sizeof text / sizeof text[0], L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}
} // namespace rv::discover
