#include "mac_text.h"

#include <cctype>

namespace qltools
{
namespace
{
constexpr size_t kOctets = 6;
constexpr size_t kTextLength = kOctets * 3 - 1;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f')
        return lower - 'a' + 10;
    return -1;
}
} // namespace

std::string FormatMac(QWORD mac)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < kOctets; ++i)
    {
        const unsigned octet = static_cast<unsigned>(mac >> (8 * (kOctets - 1 - i))) & 0xFFu;
        if (i > 0)
            text += ':';
        text += kDigits[octet >> 4];
        text += kDigits[octet & 0xF];
    }
    return text;
}

bool ParseMac(const std::string& text, QWORD& mac)
{
    if (text.size() != kTextLength)
        return false;
    const char separator = text[2];
    if (separator != ':' && separator != '-')
        return false;
    QWORD value = 0;
    for (size_t i = 0; i < kOctets; ++i)
    {
        const size_t at = i * 3;
        if (i > 0 && text[at - 1] != separator)
            return false;
        const int high = HexDigit(text[at]);
        const int low = HexDigit(text[at + 1]);
        if (high < 0 || low < 0)
            return false;
        value = (value << 8) | static_cast<QWORD>(high * 16 + low);
    }
    mac = value;
    return true;
}
} // namespace qltools
