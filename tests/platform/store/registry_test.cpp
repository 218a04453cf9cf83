/*
 * Exercises the registry calls both in their Win32 form and through the zbLib helpers, against a
 * store in a scoped state directory. Values are written with the one-call helpers and read back
 * through opened keys, which shows that both work on the same data. The rest covers what a caller
 * has to rely on when things go wrong: error codes, untouched buffers, reported sizes, access
 * rights and bad handles.
 */
#include "platform/win/win_errors.h"
#include "platform/zblib/registry.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
class Registry : public ::testing::Test
{
protected:
    qltest::CScopedStateDir m_state;
    qltest::CScopedTraceCapture m_trace;
};

TEST_F(Registry, OpeningAMissingKeyFails)
{
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Nothing", 0, KEY_QUERY_VALUE, &key));
    // The out parameter stays null on failure, so a caller cannot mistake it for an open key.
    EXPECT_EQ(nullptr, key);
}

TEST_F(Registry, WrittenValuesReadBackWithTheirTypeAndSize)
{
    ASSERT_EQ(ERROR_SUCCESS, zbLib::RegWriteString(L"Software\\Test", L"Dir", L"/opt/x"));
    ASSERT_EQ(ERROR_SUCCESS, zbLib::RegWriteDword(L"Software\\Test", L"Count", 42));

    HKEY key = nullptr;
    // The key is opened in another case than it was written in, since key names compare without
    // case.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\TEST", 0, KEY_QUERY_VALUE, &key));

    // Size query, then the value with its terminator.
    DWORD type = 0;
    DWORD size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, L"Dir", nullptr, &type, nullptr, &size));
    EXPECT_EQ(REG_SZ, type);
    // "/opt/x" has 6 characters, and the terminator makes 7.
    EXPECT_EQ(7 * sizeof(wchar_t), size);
    wchar_t text[16];
    std::wmemset(text, L'#', 16);
    // Room for the characters but not the terminator is still too little: the call reports 7
    // characters' worth and leaves the '#' fill alone.
    DWORD small = 6 * sizeof(wchar_t);
    EXPECT_EQ(ERROR_MORE_DATA,
              RegQueryValueExW(key, L"Dir", nullptr, &type, reinterpret_cast<BYTE*>(text), &small));
    EXPECT_EQ(7 * sizeof(wchar_t), small);
    EXPECT_EQ(L'#', text[0]);
    // The size is both input and output, so it has to be set to the full buffer before the call.
    DWORD room = sizeof(text);
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(key, L"Dir", nullptr, &type, reinterpret_cast<BYTE*>(text), &room));
    EXPECT_STREQ(L"/opt/x", text);

    DWORD count = 0;
    DWORD cb = sizeof(count);
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(key, L"Count", nullptr, &type, reinterpret_cast<BYTE*>(&count), &cb));
    EXPECT_EQ(REG_DWORD, type);
    EXPECT_EQ(42u, count);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key, L"Missing", nullptr, &type, nullptr, &cb));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
}

TEST_F(Registry, AccessRightsAreEnforced)
{
    ASSERT_EQ(ERROR_SUCCESS, zbLib::RegWriteDword(L"Software\\Test", L"Count", 1));
    zbLib::CRegKey reader;
    ASSERT_EQ(ERROR_SUCCESS, reader.Open(HKEY_LOCAL_MACHINE, L"Software\\Test", KEY_QUERY_VALUE));
    // Rights are fixed when the key is opened: a key opened for queries refuses writes, and one
    // opened for setting refuses reads.
    EXPECT_EQ(ERROR_ACCESS_DENIED, reader.SetDWORDValue(L"Count", 2));
    zbLib::CRegKey writer;
    ASSERT_EQ(ERROR_SUCCESS, writer.Open(HKEY_LOCAL_MACHINE, L"Software\\Test", KEY_SET_VALUE));
    DWORD v = 0;
    EXPECT_EQ(ERROR_ACCESS_DENIED, writer.QueryDWORDValue(L"Count", v));
}

TEST_F(Registry, SubKeysOpenRelativeToTheirParentAndTreesDelete)
{
    // Writing to A\B also creates A, which the next step opens by itself.
    ASSERT_EQ(ERROR_SUCCESS, zbLib::RegWriteString(L"Software\\A\\B", L"v", L"x"));
    zbLib::CRegKey parent;
    ASSERT_EQ(ERROR_SUCCESS, parent.Open(HKEY_LOCAL_MACHINE, L"Software\\A"));
    zbLib::CRegKey child;
    // The path is relative to the parent's handle, so "B" here means Software\A\B.
    ASSERT_EQ(ERROR_SUCCESS, child.Open(parent.Handle(), L"B"));
    std::wstring text;
    ASSERT_EQ(ERROR_SUCCESS, child.QueryStringValue(L"v", text));
    EXPECT_EQ(L"x", text);
    DWORD wrongType = 0;
    // A string is not converted to a number: asking for the wrong type is an error of its own,
    // distinct from a missing value.
    EXPECT_EQ(ERROR_INVALID_DATA, child.QueryDWORDValue(L"v", wrongType));

    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\A"));
    zbLib::CRegKey gone;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, gone.Open(HKEY_LOCAL_MACHINE, L"Software\\A\\B"));
}

TEST_F(Registry, BadHandlesAreRefused)
{
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(nullptr));
    DWORD size = 0;
    // A root such as HKEY_LOCAL_MACHINE serves for opening keys but holds no values to query.
    EXPECT_EQ(ERROR_INVALID_HANDLE,
              RegQueryValueExW(HKEY_LOCAL_MACHINE, L"x", nullptr, nullptr, nullptr, &size));
}
} // namespace
