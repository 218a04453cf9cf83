#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using rv::utils::Base64Decode;
using rv::utils::Base64Encode;

// Decodes text as DecryptA does: room for the whole text.
bool Decode(const std::string& text, std::string& out)
{
    std::vector<BYTE> buffer(rv::utils::Base64DecodedSizeBound(text.size()));
    size_t size = buffer.size();
    if (!Base64Decode(text.c_str(), text.size(), buffer.data(), &size))
        return false;
    out.assign(buffer.begin(), buffer.begin() + static_cast<long>(size));
    return true;
}

TEST(Base64, EncodesTheStandardVectors)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : cases)
    {
        EXPECT_EQ(text,
                  Base64Encode(reinterpret_cast<const BYTE*>(plain), std::char_traits<char>::length(plain)));
        std::string back;
        ASSERT_TRUE(Decode(text, back)) << text;
        EXPECT_EQ(plain, back);
    }
}

TEST(Base64, RoundTripsEveryByteValue)
{
    std::vector<BYTE> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<BYTE>(i);
    for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{256}})
    {
        const std::string text = Base64Encode(all.data(), size);
        std::string back;
        ASSERT_TRUE(Decode(text, back));
        EXPECT_EQ(std::string(all.begin(), all.begin() + static_cast<long>(size)), back);
    }
}

TEST(Base64, SkipsCharactersOutsideTheAlphabet)
{
    std::string clean;
    ASSERT_TRUE(Decode("Zm9vYmFy", clean));
    const char* const noisy[] = {"Zm9v\r\nYmFy", " Zm 9v\tYm*Fy ", "Zm9v\nYmFy\n", "Z-m.9v!Y\xc3\xa9mFy",
                                 "Zm9vYmFy\n\n"};
    for (const char* text : noisy)
    {
        std::string out;
        ASSERT_TRUE(Decode(text, out)) << text;
        EXPECT_EQ(clean, out) << text;
    }
    // Unpadded text decodes too.
    std::string unpadded;
    ASSERT_TRUE(Decode("Zm8", unpadded));
    EXPECT_EQ("fo", unpadded);
}

TEST(Base64, StopsAtNulOrTheGivenLength)
{
    const char text[] = "Zm9v\0YmFy";
    std::vector<BYTE> buffer(16);
    size_t size = buffer.size();
    ASSERT_TRUE(Base64Decode(text, sizeof(text) - 1, buffer.data(), &size));
    EXPECT_EQ(3u, size);
    size = buffer.size();
    ASSERT_TRUE(Base64Decode("Zm9vYmFy", 4, buffer.data(), &size));
    EXPECT_EQ(3u, size);
}

TEST(Base64, RefusesWhatCannotBeDecoded)
{
    std::string out;
    EXPECT_FALSE(Decode("Zm9vY", out));    // a lone trailing character
    EXPECT_FALSE(Decode("Zg==Zm9v", out)); // data after padding
    std::vector<BYTE> small(2);
    size_t size = small.size();
    EXPECT_FALSE(Base64Decode("Zm9v", 4, small.data(), &size));
    EXPECT_FALSE(Base64Decode(nullptr, 4, small.data(), &size));
}
} // namespace
