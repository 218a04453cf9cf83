/*
 * Checks how an install directory is found and copied out, and how path parts are joined. The
 * fixture brings up a scoped state directory first, so a lookup falls back to the library's own
 * directory until the test writes a registry entry. Sizes follow one contract throughout: they
 * count bytes with the terminator, and a refused copy reports what it needs.
 */
#include "platform/win/win_errors.h"
#include "platform/zblib/install_dir.h"
#include "platform/zblib/registry.h"
#include "platform/zblib/text_convert.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <vector>

namespace
{
class InstallDir : public ::testing::Test
{
protected:
    qltest::CScopedStateDir m_state;
    qltest::CScopedTraceCapture m_trace;
};

TEST(CopyWithSize, ReportsTheSizeNeededWhenTheBufferIsTooSmall)
{
    const std::wstring text = L"/opt/dir";
    const DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));

    DWORD size = 0;
    EXPECT_FALSE(zbLib::CopyWithSize(text, nullptr, &size));
    EXPECT_EQ(needed, size);

    // The '#' fill shows that a refused copy writes nothing, even when it is just one byte short.
    std::vector<wchar_t> buffer(text.size() + 1, L'#');
    size = needed - 1;
    EXPECT_FALSE(zbLib::CopyWithSize(text, buffer.data(), &size));
    EXPECT_EQ(needed, size);
    EXPECT_EQ(ERROR_MORE_DATA, win::GetLastError());
    EXPECT_EQ(L'#', buffer[0]);

    size = needed;
    EXPECT_TRUE(zbLib::CopyWithSize(text, buffer.data(), &size));
    EXPECT_EQ(text, buffer.data());
    EXPECT_FALSE(zbLib::CopyWithSize(text, buffer.data(), nullptr));
}

TEST(LibraryDirectory, IsTheOutputDirectoryOfTheLibrary)
{
    const char* out = std::getenv("QLMOD_OUT_DIR");
    if (out == nullptr)
        GTEST_SKIP() << "QLMOD_OUT_DIR is not set";
    // Both sides go through realpath, so a symbolic link in either path does not make equal
    // directories differ.
    char resolved[4096];
    ASSERT_NE(nullptr, ::realpath(out, resolved));
    char lib[4096];
    ASSERT_NE(nullptr, ::realpath(zbLib::WideToUtf8(zbLib::LibraryDirectory()).c_str(), lib));
    EXPECT_STREQ(resolved, lib);
}

TEST_F(InstallDir, ComesFromTheRegistryElseTheLibraryDirectory)
{
    EXPECT_EQ(zbLib::LibraryDirectory(), zbLib::InstallDirectory(L"Ravelink"));
    ASSERT_EQ(ERROR_SUCCESS, zbLib::RegWriteString(zbLib::kInstalledAppsKey, L"Ravelink", L"/opt/ravelink/"));
    // The name is matched without regard to case, and the trailing slash of the stored path is
    // dropped.
    EXPECT_EQ(L"/opt/ravelink", zbLib::InstallDirectory(L"ravelink"));
    EXPECT_EQ(zbLib::LibraryDirectory(), zbLib::InstallDirectory(L"BrxNetDrv"));

    // The text is 13 characters and a terminator, so 14 wide characters are needed and 4 bytes are
    // too few.
    DWORD size = 4;
    wchar_t tiny[1];
    EXPECT_FALSE(zbLib::GetInstallDirectory(L"Ravelink", tiny, &size));
    EXPECT_EQ(sizeof(L"/opt/ravelink"), size);
    std::vector<wchar_t> buffer(size / sizeof(wchar_t));
    ASSERT_TRUE(zbLib::GetInstallDirectory(L"Ravelink", buffer.data(), &size));
    EXPECT_STREQ(L"/opt/ravelink", buffer.data());
}

TEST(PathAppend, JoinsWithOneSeparatorWithinTheBuffer)
{
    EXPECT_EQ(L"/a/b.dll", zbLib::JoinPath(L"/a", L"b.dll"));
    EXPECT_EQ(L"/a/b.dll", zbLib::JoinPath(L"/a/", L"b.dll"));

    wchar_t path[8] = L"/ab";
    EXPECT_TRUE(zbLib::PathAppendW(path, 8, L"cde")); // "/ab/cde" and its terminator: 8
    EXPECT_STREQ(L"/ab/cde", path);
    wchar_t full[8] = L"/ab";
    // "/ab/cdef" and its terminator need 9 characters, and a refused join must leave the path as
    // it was.
    EXPECT_FALSE(zbLib::PathAppendW(full, 8, L"cdef"));
    EXPECT_STREQ(L"/ab", full);
}
} // namespace
