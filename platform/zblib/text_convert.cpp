#include "platform/zblib/text_convert.h"

#include "platform/zblib/wiping_allocator.h"

namespace zbLib
{
namespace
{
constexpr char32_t kReplacement = 0xFFFD;

bool IsValidCodePoint(char32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80)
        out.push_back(static_cast<char>(c));
    else if (c < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    else if (c < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes one code point at s[i]; advances i; false for a malformed sequence (i moves by one).
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& c)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    char32_t min = 0;
    if (b0 < 0x80)
    {
        c = b0;
        ++i;
        return true;
    }
    if ((b0 & 0xE0) == 0xC0)
    {
        len = 2;
        c = b0 & 0x1F;
        min = 0x80;
    }
    else if ((b0 & 0xF0) == 0xE0)
    {
        len = 3;
        c = b0 & 0x0F;
        min = 0x800;
    }
    else if ((b0 & 0xF8) == 0xF0)
    {
        len = 4;
        c = b0 & 0x07;
        min = 0x10000;
    }
    else
    {
        ++i;
        return false;
    }
    if (i + len > s.size())
    {
        ++i;
        return false;
    }
    for (size_t k = 1; k < len; ++k)
    {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
        {
            ++i;
            return false;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || !IsValidCodePoint(c))
    {
        ++i;
        return false;
    }
    i += len;
    return true;
}
} // namespace

std::string WideToUtf8(std::wstring_view wide)
{
    std::string out;
    // Room for the longest encoding up front: text that may be a secret is never left
    // behind in a buffer freed by growth.
    out.reserve(wide.size() * 4);
    for (wchar_t w : wide)
    {
        const auto c = static_cast<char32_t>(w);
        AppendUtf8(out, IsValidCodePoint(c) ? c : kReplacement);
    }
    return out;
}

std::wstring Utf8ToWide(std::string_view narrow)
{
    std::wstring out;
    out.reserve(narrow.size());
    for (size_t i = 0; i < narrow.size();)
    {
        char32_t c = 0;
        out.push_back(static_cast<wchar_t>(DecodeUtf8(narrow, i, c) ? c : kReplacement));
    }
    return out;
}

// The strict forms convert text that may be a secret: the half-built result of a failed
// conversion, and what out held before a successful one, are wiped before they go.
BOOL WideToNarrow(std::wstring_view wide, std::string& out)
{
    std::string result;
    result.reserve(wide.size() * 4);
    for (wchar_t w : wide)
    {
        const auto c = static_cast<char32_t>(w);
        if (!IsValidCodePoint(c))
        {
            WipeInPlace(result);
            return FALSE;
        }
        AppendUtf8(result, c);
    }
    out.swap(result);
    WipeInPlace(result);
    return TRUE;
}

BOOL NarrowToWide(std::string_view narrow, std::wstring& out)
{
    std::wstring result;
    result.reserve(narrow.size());
    for (size_t i = 0; i < narrow.size();)
    {
        char32_t c = 0;
        if (!DecodeUtf8(narrow, i, c))
        {
            WipeInPlace(result);
            return FALSE;
        }
        result.push_back(static_cast<wchar_t>(c));
    }
    out.swap(result);
    WipeInPlace(result);
    return TRUE;
}
} // namespace zbLib
