#include "core/guid_text.h"
#include "core/kvc_access.h"
#include "core/utils.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
using rv::SmartPtr;

class GuidText : public qltest::CLiveObjectFixture
{
};

TEST_F(GuidText, RoundTripInUpperCaseAndLowerCaseInput)
{
    const GUID g = win::MakeGuid("9958D891-C319-4C6C-BEB9-F9BFB37EA493");
    std::wstring text;
    ASSERT_EQ(S_OK, rv::utils::GUIDToString(g, text));
    EXPECT_EQ(L"{9958D891-C319-4C6C-BEB9-F9BFB37EA493}", text);
    GUID back{};
    ASSERT_EQ(S_OK, rv::utils::StringToGUID(text.c_str(), &back));
    EXPECT_EQ(g, back);
    ASSERT_EQ(S_OK, rv::utils::StringToGUID(L"{9958d891-c319-4c6c-beb9-f9bfb37ea493}", &back));
    EXPECT_EQ(g, back);
    ASSERT_EQ(S_OK, rv::utils::GUIDToString(GUID{}, text));
    EXPECT_EQ(L"{00000000-0000-0000-0000-000000000000}", text);
}

TEST_F(GuidText, MalformedTextIsRefusedAndLeavesTheGuidAlone)
{
    const wchar_t* const kMalformed[] = {
        L"9958D891-C319-4C6C-BEB9-F9BFB37EA493",    // no braces
        L"{9958D891-C319-4C6C-BEB9-F9BFB37EA49}",   // short
        L"{9958D891-C319-4C6C-BEB9-F9BFB37EA4930}", // long
        L"{9958D891-C319-4C6C-BEB9_F9BFB37EA493}",  // separator
        L"{9958D89G-C319-4C6C-BEB9-F9BFB37EA493}",  // not hex
        L"{9958D891-C319-4C6C-BEB9-F9BFB37EA493 ",  // closing brace
        L"{ 958D891-C319-4C6C-BEB9-F9BFB37EA493}",  // blank
    };
    for (const wchar_t* text : kMalformed)
    {
        GUID g{0x11111111, 0, 0, {}};
        EXPECT_EQ(E_INVALIDARG, rv::utils::StringToGUID(text, &g)) << text;
        EXPECT_EQ(0x11111111u, g.Data1);
    }
    GUID g{};
    EXPECT_EQ(E_POINTER, rv::utils::StringToGUID(nullptr, &g));
    EXPECT_EQ(E_POINTER, rv::utils::StringToGUID(L"", &g));
    EXPECT_TRUE(m_trace->Contains("rv::utils::StringToGUID(", qltest::kError));
    EXPECT_TRUE(m_trace->Contains(") : buf empty", qltest::kError));
}

TEST(ReverseBytes, MacBytesReadBackAsTheCanonicalValue)
{
    BYTE mac[8] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0, 0};
    rv::utils::ReverseBytes(mac, 6);
    QWORD value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | mac[i]; // little-endian read
    EXPECT_EQ(0x001A2B3C4D5Eull, value);
}

TEST(ReverseBytes, ShortLengthsChangeNothingAndOddLengthsKeepTheMiddle)
{
    BYTE b[5] = {1, 2, 3, 4, 5};
    rv::utils::ReverseBytes(b, 0);
    rv::utils::ReverseBytes(b, 1);
    rv::utils::ReverseBytes(b, -3);
    rv::utils::ReverseBytes(nullptr, 4);
    EXPECT_EQ(0, std::memcmp(b, "\x01\x02\x03\x04\x05", 5));
    rv::utils::ReverseBytes(b, 5);
    EXPECT_EQ(0, std::memcmp(b, "\x05\x04\x03\x02\x01", 5));
    rv::utils::ReverseBytes(b, 2);
    EXPECT_EQ(0, std::memcmp(b, "\x04\x05\x03\x02\x01", 5));
}

TEST(ConvertIPType, Table)
{
    const struct
    {
        DWORD in;
        HRESULT hr;
        DWORD out;
    } kCases[] = {{1, S_OK, 2}, {2, S_OK, 3}, {0, E_FAIL, 77}, {3, E_FAIL, 77}, {0xFFFFFFFFu, E_FAIL, 77}};
    for (const auto& c : kCases)
    {
        DWORD out = 77;
        EXPECT_EQ(c.hr, rv::utils::ConvertIPType(c.in, &out)) << c.in;
        EXPECT_EQ(c.out, out) << c.in;
    }
}

class SetPointer : public qltest::CLiveObjectFixture
{
};

TEST_F(SetPointer, HandsOverItsOwnReferenceAndSurvivesTheSamePointer)
{
    SmartPtr<zbLib::IMemory> a, b;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateMemory(1, a.GetAddressOf()));
    ASSERT_EQ(BRX_S_OK, zbLib::CreateMemory(2, b.GetAddressOf()));
    zbLib::IMemory* out = nullptr;
    ASSERT_EQ(S_OK, rv::utils::SetPointer(a.Get(), &out));
    EXPECT_EQ(a.Get(), out);
    // The destination already holds its only other reference: releasing first would free it.
    a.SmartPtrRelease();
    ASSERT_EQ(S_OK, rv::utils::SetPointer(out, &out));
    EXPECT_EQ(1u, out->GetSize());
    ASSERT_EQ(S_OK, rv::utils::SetPointer(b, &out)); // the smart-pointer form
    EXPECT_EQ(b.Get(), out);
    out->Release();
}

TEST_F(SetPointer, NullSourceOrDestinationIsAPointerError)
{
    SmartPtr<zbLib::IMemory> a;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateMemory(1, a.GetAddressOf()));
    zbLib::IMemory* out = a.Get();
    EXPECT_EQ(E_POINTER, rv::utils::SetPointer(static_cast<zbLib::IMemory*>(nullptr), &out));
    EXPECT_EQ(a.Get(), out) << "left alone";
    EXPECT_TRUE(m_trace->Contains(") : pSrc == NULL", qltest::kError));
    EXPECT_EQ(E_POINTER, rv::utils::SetPointer(a.Get(), static_cast<zbLib::IMemory**>(nullptr)));
    EXPECT_TRUE(m_trace->Contains(") : ppDst == NULL", qltest::kError));
}

class FillErrorInfo : public qltest::CLiveObjectFixture
{
};

TEST_F(FillErrorInfo, KeysAndTypes)
{
    SmartPtr<zbLib::KVC> info;
    ASSERT_EQ(S_OK, rv::utils::FillErrorInfo(0x80004005u, 0x800704C7u, L"first", nullptr, true, 6,
                                             info.GetAddressOf()));
    DWORD v = 0;
    EXPECT_TRUE(rv::KvcGetDword(info.Get(), 0, &v));
    EXPECT_EQ(0x80004005u, v);
    EXPECT_TRUE(rv::KvcGetDword(info.Get(), 1, &v));
    EXPECT_EQ(0x800704C7u, v);
    EXPECT_TRUE(rv::KvcGetDword(info.Get(), 6, &v));
    EXPECT_EQ(6u, v);
    bool flag = false;
    EXPECT_TRUE(rv::KvcGetBool(info.Get(), 5, &flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(info->Exists(3));
    SmartPtr<zbLib::IString> text;
    ASSERT_TRUE(rv::KvcGetString(info.Get(), 2, text.GetAddressOf()));
    EXPECT_STREQ(L"first", text->GetStringW());
    ASSERT_TRUE(rv::KvcGetString(info.Get(), 4, text.GetAddressOf()));
    EXPECT_STREQ(L"", text->GetStringW());
    EXPECT_EQ(6u, info->GetCount());
}

TEST_F(FillErrorInfo, NullOutIsInvalidArgument)
{
    EXPECT_EQ(E_INVALIDARG, rv::utils::FillErrorInfo(0, 0, L"a", L"b", false, 0, nullptr));
    EXPECT_TRUE(m_trace->Contains("rv::utils::FillErrorInfo(", qltest::kError));
    EXPECT_TRUE(m_trace->Contains(") : ppErrorInfo: ", qltest::kError));
}
} // namespace
