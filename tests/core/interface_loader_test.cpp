#include "core/interface_loader.h"
#include "core/trusted_interface_loader.h"
#include "core/zb_settings_loader.h"
#include "platform/zblib/text_convert.h"
#include "tests/core/modules/test_module_api.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using rv::core::InterfaceLoader;
using rv::core::TrustedInterfaceLoader;

std::wstring OutFile(const char* name)
{
    return zbLib::Utf8ToWide(qltest::OutDir() + "/" + name);
}

// A trusted loader that asks another verifier module (or one that does not exist).
class CLoaderWithVerifier : public TrustedInterfaceLoader
{
public:
    explicit CLoaderWithVerifier(const wchar_t* verifier) : TrustedInterfaceLoader(verifier) {}
};

// Sets an environment variable for the object's lifetime.
class CScopedEnv
{
public:
    CScopedEnv(const char* name, const std::string& value) : m_name(name) { setenv(name, value.c_str(), 1); }
    ~CScopedEnv() { unsetenv(m_name); }

private:
    const char* m_name;
};

class InterfaceLoaders : public qltest::CLiveObjectFixture
{
};

struct LoadCase
{
    const char* what;
    bool trusted;
    const char* file;
    BRXRESULT expected;
};

class LoadTable : public InterfaceLoaders, public ::testing::WithParamInterface<LoadCase>
{
};

TEST_P(LoadTable, LoadGivesTheExpectedResultAndLoadsOnlyOnSuccess)
{
    const LoadCase& c = GetParam();
    TrustedInterfaceLoader trusted;
    InterfaceLoader plain;
    InterfaceLoader& loader = c.trusted ? static_cast<InterfaceLoader&>(trusted) : plain;
    EXPECT_EQ(c.expected, loader.Load(OutFile(c.file).c_str())) << c.what;
    EXPECT_EQ(BRX_SUCCEEDED(c.expected), loader.IsLoaded()) << c.what;
    if (BRX_FAILED(c.expected))
    {
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(BRX_E_INVALIDARG, loader.CreateObject(qltest::kTestThingClsid, ITestThing::IID, &out))
            << "nothing may be called in a module that is not loaded";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, LoadTable,
    ::testing::Values(LoadCase{"good module", false, "test_module_good.dll", BRX_S_OK},
                      LoadCase{"good module, trusted", true, "test_module_good.dll", BRX_S_OK},
                      LoadCase{"no GetObjectCount", false, "test_module_no_count.dll", BRX_E_ENTRY_NOT_FOUND},
                      LoadCase{"no GetObjectCount, trusted", true, "test_module_no_count.dll",
                               BRX_E_ENTRY_NOT_FOUND},
                      LoadCase{"missing file", false, "no_such_module.dll", BRX_E_MODULE_NOT_FOUND},
                      LoadCase{"missing file, trusted", true, "no_such_module.dll", BRX_E_MODULE_NOT_FOUND},
                      LoadCase{"library without the exports", false, "libzbL70U.so", BRX_E_ENTRY_NOT_FOUND}));

TEST_F(InterfaceLoaders, CreateObjectReleasesTheFactoryAndTheModuleCountsOnlyTheObject)
{
    InterfaceLoader loader;
    ASSERT_EQ(BRX_S_OK, loader.Load(OutFile("test_module_good.dll").c_str()));
    EXPECT_EQ(0u, loader.ModuleObjectCount());
    rv::SmartPtr<ITestThing> thing;
    ASSERT_EQ(BRX_S_OK,
              loader.CreateObject(qltest::kTestThingClsid, ITestThing::IID, thing.GetVoidAddressOf()));
    EXPECT_EQ(42u, thing->GetValue());
    EXPECT_EQ(1u, loader.ModuleObjectCount()) << "the factory must be released after CreateObject";
    thing.SmartPtrRelease();
    EXPECT_EQ(0u, loader.ModuleObjectCount());
}

TEST_F(InterfaceLoaders, CreateObjectPassesOnTheModulesRefusalAndClearsTheOutParameter)
{
    InterfaceLoader loader;
    ASSERT_EQ(BRX_S_OK, loader.Load(OutFile("test_module_good.dll").c_str()));
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(BRX_E_INVALIDARG, loader.CreateObject(ITestThing::IID, ITestThing::IID, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(BRX_E_NOINTERFACE, loader.CreateObject(qltest::kTestThingClsid, ITrustVerifier::IID, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(BRX_E_INVALIDARG, loader.CreateObject(qltest::kTestThingClsid, ITestThing::IID, nullptr));
    EXPECT_EQ(0u, loader.ModuleObjectCount());
}

TEST_F(InterfaceLoaders, SecondLoadKeepsTheLoadedModuleWhateverThePath)
{
    InterfaceLoader loader;
    ASSERT_EQ(BRX_S_OK, loader.Load(OutFile("test_module_good.dll").c_str()));
    const HMODULE first = loader.ModuleHandle();
    EXPECT_EQ(BRX_S_OK, loader.Load(OutFile("no_such_module.dll").c_str()));
    EXPECT_EQ(BRX_S_OK, loader.Load(nullptr)) << "a loaded loader does not look at the path";
    EXPECT_EQ(first, loader.ModuleHandle());
    loader.Unload();
    EXPECT_FALSE(loader.IsLoaded());
    EXPECT_EQ(BRX_E_INVALIDARG, loader.Load(nullptr));
    EXPECT_EQ(BRX_E_MODULE_NOT_FOUND, loader.Load(L""));
}

TEST_F(InterfaceLoaders, LoadFromCommonDirectoryFindsModulesBesideTheLibrary)
{
    InterfaceLoader loader;
    EXPECT_EQ(BRX_E_INVALIDARG, loader.LoadFromCommonDirectory(nullptr));
    EXPECT_EQ(BRX_E_MODULE_NOT_FOUND, loader.LoadFromCommonDirectory(L"no_such_module.dll"));
    EXPECT_EQ(BRX_S_OK, loader.LoadFromCommonDirectory(L"test_module_good.dll"));
}

TEST_F(InterfaceLoaders, SettingsManagerComesThroughItsTrustedLoader)
{
    rv::core::ZbSettingsLoader loader;
    rv::SmartPtr<IZbSettingsManager> manager;
    ASSERT_EQ(BRX_S_OK, loader.CreateZbSettingsManager(manager.GetAddressOf()));
    EXPECT_TRUE(loader.HasVerifier());
    EXPECT_EQ(BRX_S_FALSE, manager->Exists(L"Ravexa\\Quillon\\Nothing"));
    EXPECT_EQ(BRX_E_INVALIDARG, loader.CreateZbSettingsManager(nullptr));
}

// The module file under test, copied into a directory of the test's own.
class TrustedFiles : public InterfaceLoaders
{
protected:
    void SetUp() override
    {
        InterfaceLoaders::SetUp();
        m_file = m_dir.File("module.dll");
        std::filesystem::copy_file(qltest::OutDir() + "/test_module_good.dll", m_file);
        ASSERT_EQ(0, chmod(m_file.c_str(), 0755));
    }
    std::wstring Path() const { return zbLib::Utf8ToWide(m_file); }

    qltest::CTempDir m_dir;
    std::string m_file;
};

TEST_F(TrustedFiles, SafeFileInSafeDirectoryIsAccepted)
{
    TrustedInterfaceLoader loader;
    EXPECT_EQ(BRX_S_OK, loader.Load(Path().c_str()));
}

struct UnsafeCase
{
    const char* what;
    mode_t fileMode;
    mode_t dirMode;
    bool otherOwner;
};

class UnsafeFiles : public TrustedFiles, public ::testing::WithParamInterface<UnsafeCase>
{
};

TEST_P(UnsafeFiles, AreRefusedByTheTrustedLoaderOnly)
{
    const UnsafeCase& c = GetParam();
    if (c.otherOwner && geteuid() != 0)
    {
        GTEST_SKIP() << "giving the file to another user needs root";
    }
    ASSERT_EQ(0, chmod(m_file.c_str(), c.fileMode));
    ASSERT_EQ(0, chmod(m_dir.Path().c_str(), c.dirMode));
    if (c.otherOwner)
    {
        ASSERT_EQ(0, chown(m_file.c_str(), 65534, 65534));
    }
    TrustedInterfaceLoader trusted;
    EXPECT_EQ(BRX_E_NOT_TRUSTED, trusted.Load(Path().c_str())) << c.what;
    EXPECT_FALSE(trusted.IsLoaded());
    InterfaceLoader plain;
    EXPECT_EQ(BRX_S_OK, plain.Load(Path().c_str())) << "the plain loader checks nothing";
    chmod(m_dir.Path().c_str(), 0700);
}

INSTANTIATE_TEST_SUITE_P(Files, UnsafeFiles,
                         ::testing::Values(UnsafeCase{"group-writable file", 0775, 0700, false},
                                           UnsafeCase{"world-writable file", 0757, 0700, false},
                                           UnsafeCase{"world-writable directory", 0755, 0777, false},
                                           UnsafeCase{"file of another user", 0755, 0700, true}));

TEST_F(TrustedFiles, WithoutAVerifierEveryExistingFileIsRefused)
{
    CLoaderWithVerifier loader(L"no_such_verifier.dll");
    EXPECT_EQ(BRX_E_NOT_TRUSTED, loader.Load(Path().c_str()));
    EXPECT_FALSE(loader.HasVerifier());
    EXPECT_EQ(BRX_E_MODULE_NOT_FOUND, loader.Load(OutFile("no_such_module.dll").c_str()))
        << "a missing file is reported as missing, verifier or not";
}

struct VerifierCase
{
    const char* what;
    const char* version;
    const char* verdict;
    BRXRESULT expected;
};

class VerifierAnswers : public TrustedFiles, public ::testing::WithParamInterface<VerifierCase>
{
};

TEST_P(VerifierAnswers, OnlyAPlainAcceptLoads)
{
    const VerifierCase& c = GetParam();
    CScopedEnv version("QLTEST_VERIFIER_VERSION", c.version);
    CScopedEnv verdict("QLTEST_VERIFIER_VERDICT", c.verdict);
    CLoaderWithVerifier loader(L"test_verifier.dll");
    EXPECT_EQ(c.expected, loader.Load(Path().c_str())) << c.what;
    EXPECT_EQ(BRX_SUCCEEDED(c.expected), loader.IsLoaded());
}

INSTANTIATE_TEST_SUITE_P(Answers, VerifierAnswers,
                         ::testing::Values(VerifierCase{"accepted", "1", "1", BRX_S_OK},
                                           VerifierCase{"refused", "1", "3", BRX_E_NOT_TRUSTED},
                                           VerifierCase{"unverifiable", "1", "2", BRX_E_NOT_TRUSTED},
                                           VerifierCase{"zero", "1", "0", BRX_E_NOT_TRUSTED},
                                           VerifierCase{"unknown answer", "1", "4", BRX_E_NOT_TRUSTED},
                                           VerifierCase{"other version", "2", "1", BRX_E_NOT_TRUSTED}));

TEST_F(TrustedFiles, TheRealVerifierRefusesAfterTheFileTurnsUnsafe)
{
    TrustedInterfaceLoader loader;
    ASSERT_EQ(BRX_S_OK, loader.Load(Path().c_str()));
    loader.Unload();
    ASSERT_EQ(0, chmod(m_file.c_str(), 0775));
    EXPECT_EQ(BRX_E_NOT_TRUSTED, loader.Load(Path().c_str())) << "each load is checked again";
}
} // namespace
