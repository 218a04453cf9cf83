#include "core/brx_net_drv_helper.h"
#include "core/interface_loader.h"
#include "qlmod/smart_ptr.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/install_dir.h"
#include "platform/zblib/registry.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/brxneti.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
using rv::core::BrxNetDrvHelper;
using rv::core::kBrxNetiModule;

class NetDrvHelper : public qltest::CLiveObjectFixture
{
protected:
    std::wstring LibraryModule() const { return zbLib::JoinPath(zbLib::LibraryDirectory(), L"BrxNeti.dll"); }

    std::wstring Query(DWORD kind, DWORD* result)
    {
        DWORD cb = 0;
        *result = BrxNetDrvHelper(kind, nullptr, &cb);
        if (*result != ERROR_MORE_DATA)
            return std::wstring();
        std::vector<wchar_t> buffer(cb / sizeof(wchar_t), L'#');
        *result = BrxNetDrvHelper(kind, buffer.data(), &cb);
        return buffer.data();
    }
};

TEST_F(NetDrvHelper, SizeQueryGivesTheBytesWithTheTerminator)
{
    DWORD cb = 0;
    EXPECT_EQ(ERROR_MORE_DATA, BrxNetDrvHelper(kBrxNetiModule, nullptr, &cb));
    EXPECT_EQ((LibraryModule().size() + 1) * sizeof(wchar_t), cb);
}

TEST_F(NetDrvHelper, WithoutARegistryValueTheModuleBesideTheLibraryIsNamed)
{
    DWORD result = 0;
    EXPECT_EQ(LibraryModule(), Query(kBrxNetiModule, &result));
    EXPECT_EQ(ERROR_SUCCESS, result);
}

TEST_F(NetDrvHelper, RegistryDirectoryIsUsedWhenItHoldsTheModule)
{
    qltest::CTempDir dir;
    std::filesystem::copy_file(qltest::OutDir() + "/BrxNeti.dll", dir.File("BrxNeti.dll"));
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(zbLib::RegWriteString(zbLib::kInstalledAppsKey, L"BrxNetDrv",
                                                       zbLib::Utf8ToWide(dir.Path() + "/").c_str())));
    DWORD result = 0;
    EXPECT_EQ(zbLib::Utf8ToWide(dir.File("BrxNeti.dll")), Query(kBrxNetiModule, &result))
        << "one separator, the trailing one dropped";
    EXPECT_EQ(ERROR_SUCCESS, result);
}

TEST_F(NetDrvHelper, RegistryDirectoryWithoutTheModuleFallsBackToTheLibrarysOwn)
{
    qltest::CTempDir dir;
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(zbLib::RegWriteString(zbLib::kInstalledAppsKey, L"BrxNetDrv",
                                                       zbLib::Utf8ToWide(dir.Path()).c_str())));
    DWORD result = 0;
    EXPECT_EQ(LibraryModule(), Query(kBrxNetiModule, &result));
    EXPECT_EQ(ERROR_SUCCESS, result);
}

TEST_F(NetDrvHelper, RegistryValueThatDoesNotFitIsAFailureNotACutPath)
{
    const std::wstring longDir = L"/" + std::wstring(300, L'd');
    ASSERT_EQ(ERROR_SUCCESS, static_cast<DWORD>(zbLib::RegWriteString(zbLib::kInstalledAppsKey, L"BrxNetDrv",
                                                                      longDir.c_str())));
    DWORD cb = 0;
    const DWORD r = BrxNetDrvHelper(kBrxNetiModule, nullptr, &cb);
    EXPECT_NE(ERROR_SUCCESS, r);
    EXPECT_NE(ERROR_MORE_DATA, r) << "a size query must not promise a path";
    EXPECT_TRUE(m_trace->Contains("BrxNetDrvHelper: Unexpected error returned from RegQueryValueEx()",
                                  qltest::kError));
}

TEST_F(NetDrvHelper, BufferTooSmallIsNeverSuccessAndStaysTerminated)
{
    const DWORD needed = static_cast<DWORD>((LibraryModule().size() + 1) * sizeof(wchar_t));
    std::vector<wchar_t> buffer(LibraryModule().size() + 1, L'#');
    DWORD cb = needed - sizeof(wchar_t);
    EXPECT_EQ(ERROR_MORE_DATA, BrxNetDrvHelper(kBrxNetiModule, buffer.data(), &cb));
    EXPECT_EQ(needed, cb);
    EXPECT_EQ(L'\0', buffer[0]) << "nothing half-copied";
}

TEST_F(NetDrvHelper, BadArgumentsAreInvalidParameter)
{
    wchar_t buffer[8];
    DWORD cb = sizeof(buffer);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, BrxNetDrvHelper(kBrxNetiModule, buffer, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, BrxNetDrvHelper(kBrxNetiModule, nullptr, &cb));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, BrxNetDrvHelper(3, buffer, &cb));
}

TEST_F(NetDrvHelper, LoadBrxNetiModuleCreatesTheServices)
{
    rv::core::InterfaceLoader loader;
    rv::SmartPtr<IBrxNetServices> services;
    ASSERT_EQ(BRX_S_OK, loader.LoadBrxNetiModule(brxneti::CLSID_BrxNetServices, IBrxNetServices::IID,
                                                 services.GetVoidAddressOf()));
    EXPECT_EQ(brxneti::PLD_S_OK, services->Init(brxneti::PLD_CLIENT_BRXNET));
    services.SmartPtrRelease();
    EXPECT_EQ(0u, loader.ModuleObjectCount());
}
} // namespace
