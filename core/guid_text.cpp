#include "core/guid_text.h"

#include "core/zbcatch.h"
#include "platform/win/win_errors.h"

#include <cwchar>
#include <string>

namespace rv::utils
{
namespace
{
constexpr size_t kGuidTextLength = 38;

bool HexValue(wchar_t c, uint32_t& v)
{
    if (c >= L'0' && c <= L'9')
        v = static_cast<uint32_t>(c - L'0');
    else if (c >= L'a' && c <= L'f')
        v = static_cast<uint32_t>(c - L'a' + 10);
    else if (c >= L'A' && c <= L'F')
        v = static_cast<uint32_t>(c - L'A' + 10);
    else
        return false;
    return true;
}

bool HexField(const wchar_t* s, int digits, uint32_t& out)
{
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i)
    {
        uint32_t d = 0;
        if (!HexValue(s[i], d))
            return false;
        v = (v << 4) | d;
    }
    out = v;
    return true;
}
} // namespace

HRESULT StringToGUID(const wchar_t* text, GUID* out)
{
    if (text == nullptr || text[0] == L'\0')
    {
        TraceError(L"buf empty");
        return E_POINTER;
    }
    if (out == nullptr)
    {
        TraceError(L"out == NULL");
        return E_POINTER;
    }
    const size_t length = std::wcslen(text);
    if (length != kGuidTextLength || text[0] != L'{' || text[37] != L'}' || text[9] != L'-' ||
        text[14] != L'-' || text[19] != L'-' || text[24] != L'-')
    {
        TraceError(L"Malformed GUID text");
        return E_INVALIDARG;
    }
    GUID g{};
    uint32_t v = 0;
    bool ok = HexField(text + 1, 8, v);
    g.Data1 = v;
    ok = ok && HexField(text + 10, 4, v);
    g.Data2 = static_cast<uint16_t>(v);
    ok = ok && HexField(text + 15, 4, v);
    g.Data3 = static_cast<uint16_t>(v);
    for (int i = 0; ok && i < 2; ++i)
    {
        ok = HexField(text + 20 + 2 * i, 2, v);
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    for (int i = 0; ok && i < 6; ++i)
    {
        ok = HexField(text + 25 + 2 * i, 2, v);
        g.Data4[2 + i] = static_cast<uint8_t>(v);
    }
    if (!ok)
    {
        TraceError(L"Malformed GUID text");
        return E_INVALIDARG;
    }
    *out = g;
    return S_OK;
}

HRESULT GUIDToString(const GUID& guid, std::wstring& out)
{
    ZBTRY
    {
        std::wstring text;
        text.reserve(kGuidTextLength);
        auto hex = [&text](uint32_t value, int digits)
        {
            static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
            for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
                text.push_back(kDigits[(value >> shift) & 0xF]);
        };
        text.push_back(L'{');
        hex(guid.Data1, 8);
        text.push_back(L'-');
        hex(guid.Data2, 4);
        text.push_back(L'-');
        hex(guid.Data3, 4);
        text.push_back(L'-');
        hex(guid.Data4[0], 2);
        hex(guid.Data4[1], 2);
        text.push_back(L'-');
        for (int i = 2; i < 8; ++i)
            hex(guid.Data4[i], 2);
        text.push_back(L'}');
        out.swap(text);
    }
    ZBCATCH
    if (ZBCAUGHT())
        return E_OUTOFMEMORY;
    return S_OK;
}
} // namespace rv::utils
