#include "platform/zblib/text_convert.h"

#include <gtest/gtest.h>

namespace
{
TEST(TextConvert, RoundTripsEveryPlane)
{
    const std::wstring wide = L"A\u00e9\u4e2d\U0001F600";
    const std::string narrow = zbLib::WideToUtf8(wide);
    EXPECT_EQ("A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", narrow);
    EXPECT_EQ(wide, zbLib::Utf8ToWide(narrow));
}

TEST(TextConvert, StrictFormsRefuseInvalidInput)
{
    std::string narrow = "kept";
    std::wstring wide = L"kept";
    const wchar_t surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(FALSE, zbLib::WideToNarrow(surrogate, narrow));
    EXPECT_EQ("kept", narrow);
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF5\x80\x80\x80", "\x80"})
    {
        EXPECT_EQ(FALSE, zbLib::NarrowToWide(bad, wide)) << bad;
        EXPECT_EQ(L"kept", wide);
    }
    EXPECT_EQ(TRUE, zbLib::NarrowToWide("ok", wide));
    EXPECT_EQ(L"ok", wide);
}

TEST(TextConvert, LenientFormsReplaceWhatTheyCannotRead)
{
    EXPECT_EQ(L"a\uFFFDb", zbLib::Utf8ToWide("a\xFF"
                                             "b"));
    const wchar_t surrogate[] = {static_cast<wchar_t>(0xDC00), 0};
    EXPECT_EQ("\xEF\xBF\xBD", zbLib::WideToUtf8(surrogate));
}
} // namespace
