/*
 * Builds and parses the frames of asynchronous requests and their answers: a header line with a
 * mark and a number, for answers also a status, followed by the data bytes unchanged. The parsers
 * give data as a view into the caller's bytes, which must outlive it. Outputs count only when a
 * parser returns true, as some are written before a later check fails.
 */
#include "async_request.h"

#include "qlmod/result_codes.h"

#include <cstdio>
#include <cstdlib>

namespace qlhost
{
namespace
{
constexpr std::string_view kRequestMark = "qlhost-async ";
constexpr std::string_view kAnswerMark = "qlhost-answer ";

// The first line after the mark, and the bytes after that line.
bool SplitMarked(std::string_view bytes, std::string_view mark, std::string_view& line,
                 std::string_view& rest)
{
    if (bytes.substr(0, mark.size()) != mark)
        return false;
    const size_t end = bytes.find('\n');
    // The limit covers the whole header, mark included. The marks hold no newline, so end is never
    // less than mark.size() and the subtraction below cannot wrap.
    if (end == std::string_view::npos || end > 64)
        return false;
    line = bytes.substr(mark.size(), end - mark.size());
    // Only the first newline splits, so the data may be empty or hold newlines itself.
    rest = bytes.substr(end + 1);
    return true;
}

bool ParseNumber(std::string_view text, uint64_t& number)
{
    // Nineteen digits fit in 64 bits whatever they are, so the loop needs no overflow check.
    // Numbers of 20 digits are refused.
    if (text.empty() || text.size() > 19)
        return false;
    number = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}
} // namespace

std::string AsyncRequest(uint64_t number, std::string_view data)
{
    std::string out(kRequestMark);
    out += std::to_string(number);
    out += '\n';
    out.append(data);
    return out;
}

bool ParseAsyncRequest(std::string_view bytes, uint64_t& number, std::string_view& data)
{
    std::string_view line;
    return SplitMarked(bytes, kRequestMark, line, data) && ParseNumber(line, number);
}

std::string AsyncAnswer(uint64_t number, HRESULT result, std::string_view data)
{
    std::string out(kAnswerMark);
    out += std::to_string(number);
    // The success code itself is not sent: S_FALSE also becomes "ok" and is parsed as S_OK.
    if (SUCCEEDED(result))
        out += " ok";
    else
    {
        char code[24];
        // E_FAIL gives " failed 0x80004005", 18 characters and a terminator, which fits the
        // buffer.
        std::snprintf(code, sizeof code, " failed 0x%08X", static_cast<unsigned>(result));
        out += code;
    }
    out += '\n';
    out.append(data);
    return out;
}

bool ParseAsyncAnswer(std::string_view bytes, uint64_t& number, HRESULT& result, std::string_view& data)
{
    std::string_view line;
    if (!SplitMarked(bytes, kAnswerMark, line, data))
        return false;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || !ParseNumber(line.substr(0, space), number))
        return false;
    const std::string_view status = line.substr(space + 1);
    if (status == "ok")
    {
        result = S_OK;
        return true;
    }
    constexpr std::string_view kFailed = "failed 0x";
    // Exactly eight digits must follow, as "%08X" writes them.
    if (status.substr(0, kFailed.size()) != kFailed || status.size() != kFailed.size() + 8)
        return false;
    // strtoul needs a terminated string, which a view into the frame is not.
    const std::string hex(status.substr(kFailed.size()));
    char* end = nullptr;
    const unsigned long code = std::strtoul(hex.c_str(), &end, 16);
    if (end == nullptr || *end != '\0')
        return false;
    result = static_cast<HRESULT>(static_cast<uint32_t>(code));
    // A success code behind "failed", such as 0x00000000, contradicts itself and is refused.
    return FAILED(result);
}
} // namespace qlhost
