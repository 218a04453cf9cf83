#include "core/base64.h"

namespace rv::utils
{
namespace
{
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The sextet of an alphabet character, -1 for anything else.
int SextetOf(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
} // namespace

bool Base64Decode(const char* text, size_t length, BYTE* out, size_t* outLength)
{
    if (text == nullptr || outLength == nullptr || (out == nullptr && *outLength != 0))
        return false;
    const size_t room = *outLength;
    size_t written = 0;
    uint32_t accumulator = 0;
    int pending = 0; // sextets in the accumulator
    bool padded = false;
    for (size_t i = 0; i < length && text[i] != '\0'; ++i)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=')
        {
            padded = true;
            continue;
        }
        const int sextet = SextetOf(c);
        if (sextet < 0)
            continue;
        if (padded)
            return false;
        accumulator = (accumulator << 6) | static_cast<uint32_t>(sextet);
        if (++pending == 4)
        {
            if (room - written < 3)
                return false;
            out[written++] = static_cast<BYTE>(accumulator >> 16);
            out[written++] = static_cast<BYTE>(accumulator >> 8);
            out[written++] = static_cast<BYTE>(accumulator);
            accumulator = 0;
            pending = 0;
        }
    }
    if (pending == 1)
        return false;
    if (pending > 1)
    {
        const size_t bytes = static_cast<size_t>(pending - 1);
        if (room - written < bytes)
            return false;
        accumulator <<= 6 * (4 - pending);
        out[written++] = static_cast<BYTE>(accumulator >> 16);
        if (bytes == 2)
            out[written++] = static_cast<BYTE>(accumulator >> 8);
    }
    *outLength = written;
    return true;
}

std::string Base64Encode(const BYTE* data, size_t size)
{
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3)
    {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
    }
    if (size - i == 1)
    {
        const uint32_t v = uint32_t{data[i]} << 16;
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += "==";
    }
    else if (size - i == 2)
    {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += '=';
    }
    return text;
}
} // namespace rv::utils
