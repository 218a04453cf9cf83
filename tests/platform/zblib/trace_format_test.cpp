#include "platform/win/win_types.h"
#include "platform/zblib/trace_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace
{
using zbLib::FormatTrace;

TEST(TraceFormat, StringsPrintByTheirOwnTypeUnderEverySpecifier)
{
    const std::string narrow = "narrow";
    const std::wstring wide = L"wide";
    EXPECT_EQ("narrow|wide", FormatTrace(L"%s|%s", narrow, wide));
    EXPECT_EQ("narrow|wide", FormatTrace(L"%hs|%hs", narrow.c_str(), wide.c_str()));
    EXPECT_EQ("narrow|wide", FormatTrace(L"%ls|%ls", "narrow", L"wide"));
    EXPECT_EQ("(null)", FormatTrace(L"%s", static_cast<const char*>(nullptr)));
    EXPECT_EQ("\xC3\xA9t\xC3\xA9", FormatTrace(L"%s", L"\u00e9t\u00e9")); // wide text becomes UTF-8
}

TEST(TraceFormat, IntegersPrintAtTheirOwnWidth)
{
    const size_t size = 1234567890123ull;
    const uint64_t big = 0xFFFFFFFFFFFFFFFFull;
    const DWORD dword = 4000000000u;
    const int32_t negative = -2147467259; // E_FAIL as an HRESULT
    EXPECT_EQ("1234567890123", FormatTrace(L"%Iu", size));
    EXPECT_EQ("18446744073709551615", FormatTrace(L"%I64u", big));
    EXPECT_EQ("FFFFFFFFFFFFFFFF", FormatTrace(L"%I64X", big));
    EXPECT_EQ("4000000000", FormatTrace(L"%lu", dword));
    EXPECT_EQ("80004005", FormatTrace(L"%08X", negative));
    EXPECT_EQ("0x80004005", FormatTrace(L"0x%08X", negative));
    EXPECT_EQ("-2147467259", FormatTrace(L"%d", negative));
    EXPECT_EQ("0000002A", FormatTrace(L"%08X", 42));
    EXPECT_EQ("   42|42   ", FormatTrace(L"%5d|%-5d", 42, 42));
    EXPECT_EQ("FF", FormatTrace(L"%X", static_cast<uint8_t>(0xFF)));
    EXPECT_EQ("-1", FormatTrace(L"%d", static_cast<int8_t>(-1)));
    EXPECT_EQ("1", FormatTrace(L"%d", true));
}

TEST(TraceFormat, PointersAndOddArguments)
{
    const void* p = reinterpret_cast<const void*>(uintptr_t{0x1234ABCD});
    EXPECT_EQ("000000001234ABCD", FormatTrace(L"%p", p));
    EXPECT_EQ("0000000000000000", FormatTrace(L"%p", nullptr));
    EXPECT_EQ("100%", FormatTrace(L"%d%%", 100));
    EXPECT_EQ("a=(missing)", FormatTrace(L"a=%d"));
    EXPECT_EQ("7", FormatTrace(L"%s", 7)); // a number under %s prints as a number
    EXPECT_EQ("x", FormatTrace(L"%c", L'x'));
    EXPECT_EQ("1.50", FormatTrace(L"%.2f", 1.5));
    EXPECT_EQ("abc", FormatTrace(L"%.3s", "abcdef"));
    EXPECT_EQ("  ab", FormatTrace(L"%*s", 4, "ab"));
    EXPECT_EQ("%y", FormatTrace(L"%y", 1)); // not a conversion: kept as written
    EXPECT_EQ("done\n", FormatTrace(L"done\n"));
}

TEST(TraceFormat, HugeWidthsAreCapped)
{
    const std::string s = FormatTrace(L"%99999999999d", 1);
    EXPECT_LE(s.size(), 4096u);
    EXPECT_EQ('1', s.back());
}

TEST(TraceFormat, NarrowFormatsWorkToo)
{
    EXPECT_EQ("n=5 w", FormatTrace("n=%d %s", 5, L"w"));
}
} // namespace
