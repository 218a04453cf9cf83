/*
 * Turns a printf-style format and an array of typed arguments into UTF-8 text. The scanner
 * collects literal text, parses each conversion into a Spec and hands it with the next argument to
 * AppendArgument, which chooses the output by the argument's kind first and the conversion letter
 * second. Arguments are taken strictly in order through one index, which '*' widths and precisions
 * advance as well. Numbers finally go through snprintf with a spec rebuilt to match the C type
 * really passed, so the caller's format never reaches it.
 */
#include "platform/zblib/trace_format.h"

#include "platform/zblib/text_convert.h"

#include <cstdio>

namespace zbLib
{
namespace
{
// The flags and numbers of one parsed conversion. A width or precision of -1 means not given,
// which differs from 0: "%.0f" asks for no decimals, "%f" for the default number.
struct Spec
{
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    int width = -1;
    int precision = -1;
    wchar_t conv = 0;
};

// Reads the low width bytes as signed, whatever the kind: an unsigned 32-bit 0xFFFFFFFF under %d
// gives -1.
int64_t SignedAtWidth(const TraceArg& a)
{
    switch (a.width)
    {
    case 1:
        return static_cast<int8_t>(a.bits);
    case 2:
        return static_cast<int16_t>(a.bits);
    case 4:
        return static_cast<int32_t>(a.bits);
    default:
        return static_cast<int64_t>(a.bits);
    }
}

// Drops the sign extension that MakeInteger put into bits. An int of -1 is stored as 64 one bits,
// and the cut to 4 bytes makes %X print FFFFFFFF instead of sixteen digits.
uint64_t UnsignedAtWidth(const TraceArg& a)
{
    switch (a.width)
    {
    case 1:
        return static_cast<uint8_t>(a.bits);
    case 2:
        return static_cast<uint16_t>(a.bits);
    case 4:
        return static_cast<uint32_t>(a.bits);
    default:
        return a.bits;
    }
}

// A narrow printf spec built from parsed flags; only ever used with the matching C type.
std::string CSpec(const Spec& s, const char* length, char conv)
{
    std::string f = "%";
    if (s.left)
        f += '-';
    if (s.plus)
        f += '+';
    if (s.space)
        f += ' ';
    if (s.alt)
        f += '#';
    if (s.zero)
        f += '0';
    if (s.width >= 0)
        f += std::to_string(s.width);
    if (s.precision >= 0)
        f += "." + std::to_string(s.precision);
    f += length;
    f += conv;
    return f;
}

// snprintf returns the full length without the terminator, even when the buffer was too small. A
// result of 127 still fits in buf; 200 leads to a second pass into 201 bytes, and the resize then
// drops the terminator.
template <class T> void AppendPrintf(std::string& out, const std::string& spec, T value)
{
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof buf)
    {
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), value);
    big.resize(static_cast<size_t>(n));
    out += big;
}

// visibleLength is passed separately because text is UTF-8: "é" takes two bytes but one column, so
// "%5s" needs four blanks. Padding is always blanks; the zero flag has no effect here.
void AppendPadded(std::string& out, const Spec& s, std::string text, size_t visibleLength)
{
    size_t pad = (s.width > 0 && static_cast<size_t>(s.width) > visibleLength) ? s.width - visibleLength : 0;
    if (!s.left)
        out.append(pad, ' ');
    out += text;
    if (s.left)
        out.append(pad, ' ');
}

// Works on wide text so that the precision counts characters and cannot cut a UTF-8 sequence in
// half: "%.2s" of "añb" gives "añ", three bytes with a visible length of 2.
void AppendText(std::string& out, const Spec& s, const TraceArg& a)
{
    std::wstring wide = a.kind == TraceArg::Kind::Wide ? std::wstring(a.wide) : Utf8ToWide(a.narrow);
    if (s.precision >= 0 && wide.size() > static_cast<size_t>(s.precision))
        wide.resize(static_cast<size_t>(s.precision));
    const size_t visible = wide.size();
    AppendPadded(out, s, WideToUtf8(wide), visible);
}

// Writes sixteen upper-case hex digits without a prefix, so 255 gives 00000000000000FF. Only the
// width and the '-' flag matter.
void AppendPointer(std::string& out, const Spec& s, uint64_t value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(value));
    AppendPadded(out, s, buf, 16);
}

// Values are first cut to their own width and then widened to 64 bits, so the one length "ll" is
// right for all of them.
void AppendInteger(std::string& out, const Spec& s, const TraceArg& a, char conv)
{
    if (conv == 'd' || conv == 'i')
        AppendPrintf(out, CSpec(s, "ll", 'd'), static_cast<long long>(SignedAtWidth(a)));
    else
        AppendPrintf(out, CSpec(s, "ll", conv), static_cast<unsigned long long>(UnsignedAtWidth(a)));
}

void AppendChar(std::string& out, const Spec& s, const TraceArg& a)
{
    // Reads the value as unsigned, so that a signed char of -23 becomes 0xE9 and not a negative
    // character code.
    const auto c = static_cast<wchar_t>(UnsignedAtWidth(a));
    AppendPadded(out, s, WideToUtf8(std::wstring_view(&c, 1)), 1);
}

// Formats one argument under the conversion; a type that does not fit prints naturally.
void AppendArgument(std::string& out, const Spec& s, const TraceArg& a)
{
    const wchar_t conv = s.conv;
    const bool isInteger = a.kind == TraceArg::Kind::Signed || a.kind == TraceArg::Kind::Unsigned;
    const bool isText = a.kind == TraceArg::Kind::Narrow || a.kind == TraceArg::Kind::Wide;

    if (isText)
    {
        AppendText(out, s, a);
        return;
    }
    if (a.kind == TraceArg::Kind::Pointer)
    {
        if (conv == L'x' || conv == L'X' || conv == L'u' || conv == L'd' || conv == L'i')
        {
            Spec copy = s;
            copy.conv = conv;
            TraceArg asInt = a;
            asInt.kind = TraceArg::Kind::Unsigned;
            // Pointer arguments keep the default width of 4, which would cut the address to its
            // low 32 bits.
            asInt.width = 8;
            AppendInteger(out, copy, asInt, static_cast<char>(conv == L'i' ? 'd' : conv));
        }
        else
            AppendPointer(out, s, a.bits);
        return;
    }
    if (a.kind == TraceArg::Kind::Double)
    {
        // Used when the conversion is not a floating-point one: 1.5 under %d prints as 1.5.
        char c = 'g';
        if (conv == L'f' || conv == L'F' || conv == L'e' || conv == L'E' || conv == L'g' || conv == L'G' ||
            conv == L'a' || conv == L'A')
            c = static_cast<char>(conv);
        AppendPrintf(out, CSpec(s, "", c), a.real);
        return;
    }
    if (isInteger)
    {
        switch (conv)
        {
        case L'd':
        case L'i':
        case L'u':
        case L'x':
        case L'X':
        case L'o':
            AppendInteger(out, s, a, static_cast<char>(conv == L'i' ? 'd' : conv));
            return;
        case L'c':
        case L'C':
            AppendChar(out, s, a);
            return;
        case L'p':
            AppendPointer(out, s, UnsignedAtWidth(a));
            return;
        case L'f':
        case L'F':
        case L'e':
        case L'E':
        case L'g':
        case L'G':
        {
            Spec copy = s;
            // For integers a precision means a minimum number of digits, so keeping it would print
            // 5 under "%.2f" as 05.
            copy.precision = -1;
            AppendInteger(out, copy, a, a.kind == TraceArg::Kind::Signed ? 'd' : 'u');
            return;
        }
        default: // %s and anything else: the number in decimal
            // Keeps only the '-' flag and the width, so 42 under "%-5s" is followed by three
            // blanks. The initialiser is positional and must follow the field order of Spec.
            AppendInteger(out, Spec{s.left, false, false, false, false, s.width, -1, L'd'}, a,
                          a.kind == TraceArg::Kind::Signed ? 'd' : 'u');
            return;
        }
    }
}

// A letter missing here makes the scanner keep the whole sequence as literal text. 'n' is listed
// so that it is recognised and then dropped.
bool IsConversion(wchar_t c)
{
    switch (c)
    {
    case L'd':
    case L'i':
    case L'u':
    case L'x':
    case L'X':
    case L'o':
    case L'c':
    case L'C':
    case L's':
    case L'S':
    case L'p':
    case L'f':
    case L'F':
    case L'e':
    case L'E':
    case L'g':
    case L'G':
    case L'a':
    case L'A':
    case L'n':
    case L'Z':
        return true;
    default:
        return false;
    }
}

// Widths and precisions are capped, so that a hostile format cannot ask for a huge line.
constexpr int kMaxWidth = 4096;

// Capping after each digit also rules out int overflow: "99999" goes 9, 99, 999, 4096, 4096, and
// the largest intermediate value is 40969.
int AccumulateDigit(int value, wchar_t digit)
{
    const int next = value * 10 + static_cast<int>(digit - L'0');
    return next > kMaxWidth ? kMaxWidth : next;
}

// Fetches the value for a '*'. No argument left, a non-integer or a negative value gives -1, the
// same as not given; an argument of the wrong kind is still used up.
int TakeIntArgument(const TraceArg* args, size_t count, size_t& next)
{
    if (next >= count)
        return -1;
    const TraceArg& a = args[next++];
    if (a.kind != TraceArg::Kind::Signed && a.kind != TraceArg::Kind::Unsigned)
        return -1;
    const int64_t v = SignedAtWidth(a);
    return v < 0 ? -1 : (v > kMaxWidth ? kMaxWidth : static_cast<int>(v));
}
} // namespace

std::string FormatTraceArgs(std::wstring_view fmt, const TraceArg* args, size_t count)
{
    std::string out;
    out.reserve(fmt.size() + 16 * count);
    std::wstring literal;
    size_t next = 0;
    // Must run before anything is appended to out directly, or the output would lose its order.
    auto flushLiteral = [&]
    {
        if (!literal.empty())
        {
            out += WideToUtf8(literal);
            literal.clear();
        }
    };

    // The header does not advance i; each path through the body moves it by at least one.
    for (size_t i = 0; i < fmt.size();)
    {
        const wchar_t c = fmt[i];
        if (c != L'%')
        {
            literal.push_back(c);
            ++i;
            continue;
        }
        const size_t start = i++;
        if (i < fmt.size() && fmt[i] == L'%')
        {
            literal.push_back(L'%');
            ++i;
            continue;
        }
        Spec s;
        // Flags may come in any order. A leading 0 is taken here, so "%08X" gives the zero flag
        // and width 8.
        for (; i < fmt.size(); ++i)
        {
            const wchar_t f = fmt[i];
            if (f == L'-')
                s.left = true;
            else if (f == L'+')
                s.plus = true;
            else if (f == L' ')
                s.space = true;
            else if (f == L'#')
                s.alt = true;
            else if (f == L'0')
                s.zero = true;
            else
                break;
        }
        if (i < fmt.size() && fmt[i] == L'*')
        {
            s.width = TakeIntArgument(args, count, next);
            ++i;
        }
        else
        {
            for (; i < fmt.size() && fmt[i] >= L'0' && fmt[i] <= L'9'; ++i)
                s.width = AccumulateDigit(s.width < 0 ? 0 : s.width, fmt[i]);
        }
        if (i < fmt.size() && fmt[i] == L'.')
        {
            ++i;
            // A '.' without digits means precision 0.
            s.precision = 0;
            if (i < fmt.size() && fmt[i] == L'*')
            {
                s.precision = TakeIntArgument(args, count, next);
                ++i;
            }
            else
            {
                for (; i < fmt.size() && fmt[i] >= L'0' && fmt[i] <= L'9'; ++i)
                    s.precision = AccumulateDigit(s.precision, fmt[i]);
            }
        }
        // Length modifiers say nothing here: the argument's own type decides.
        while (i < fmt.size())
        {
            const wchar_t m = fmt[i];
            if (m == L'h' || m == L'l' || m == L'L' || m == L'q' || m == L'j' || m == L'z' || m == L't' ||
                m == L'w')
                ++i;
            else if (m == L'I')
            {
                ++i;
                // After "I", i is at most fmt.size(), where substr yields an empty view rather
                // than throwing.
                if (fmt.substr(i, 2) == L"64" || fmt.substr(i, 2) == L"32")
                    i += 2;
            }
            else
                break;
        }
        if (i >= fmt.size() || !IsConversion(fmt[i]))
        {
            // Not a conversion: keep the text as written.
            literal.append(fmt.substr(start, i - start));
            continue;
        }
        s.conv = fmt[i++];
        // %n prints nothing, stores nothing and uses up no argument.
        if (s.conv == L'n')
            continue;
        flushLiteral();
        // Only a shortage shows in the output; surplus arguments are ignored.
        if (next >= count)
        {
            out += "(missing)";
            continue;
        }
        AppendArgument(out, s, args[next++]);
    }
    flushLiteral();
    return out;
}

std::string FormatTraceArgs(std::string_view fmt, const TraceArg* args, size_t count)
{
    // The temporary wide string lives until the end of the full expression, so the view stays
    // valid during the call.
    return FormatTraceArgs(std::wstring_view(Utf8ToWide(fmt)), args, count);
}
} // namespace zbLib
