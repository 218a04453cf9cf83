// One configuration over the real settings store: its path, its collection, save, load
// and delete, and what a failed load leaves.
#include "config/configuration.h"
#include "tests/config/config_test_support.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

namespace
{
using qltest::ConfigurationPath;
using qltest::kError;
using qltest::NewCollection;
using rv::SmartPtr;
using rv::ql::CConfiguration;

class ConfigurationTest : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        ASSERT_EQ(BRX_S_OK, m_loader.CreateZbSettingsManager(m_manager.GetAddressOf()));
    }
    void TearDown() override
    {
        m_manager.SmartPtrRelease();
        CLiveObjectFixture::TearDown();
    }

    SmartPtr<CConfiguration> Make(DWORD key)
    {
        SmartPtr<CConfiguration> configuration;
        EXPECT_TRUE(CConfiguration::CreateInstance(configuration.GetAddressOf()));
        EXPECT_EQ(S_OK, configuration->Initialize(rv::ql::kConfigurationBasePath, key, m_manager.Get()));
        return configuration;
    }

    rv::core::ZbSettingsLoader m_loader;
    SmartPtr<IZbSettingsManager> m_manager;
    qltest::CStoreAccess m_store;
};

TEST_F(ConfigurationTest, InitializeChecksItsArguments)
{
    SmartPtr<CConfiguration> configuration;
    ASSERT_TRUE(CConfiguration::CreateInstance(configuration.GetAddressOf()));
    EXPECT_EQ(E_INVALIDARG, configuration->Initialize(rv::ql::kConfigurationBasePath, 2, nullptr));
    EXPECT_TRUE(m_trace->Contains("Settings Manager pointer is NULL", kError));
    EXPECT_EQ(E_INVALIDARG, configuration->Initialize(rv::ql::kConfigurationBasePath, 0, m_manager.Get()));
    EXPECT_EQ(E_INVALIDARG, configuration->Initialize(L"", 2, m_manager.Get()));
    EXPECT_EQ(E_INVALIDARG, configuration->Initialize(nullptr, 2, m_manager.Get()));
    EXPECT_TRUE(m_trace->Contains("Invalid arguments passed", kError));
    SmartPtr<zbLib::KVC> kvc;
    EXPECT_EQ(E_POINTER, configuration->GetData(kvc.GetAddressOf())) << "no collection before Initialize";

    ASSERT_EQ(S_OK, configuration->Initialize(rv::ql::kConfigurationBasePath, 4000000000u, m_manager.Get()));
    EXPECT_EQ(L"Ravexa\\Quillon\\Configuration\\4000000000", configuration->GetPath());
    // A second Initialize changes nothing.
    ASSERT_EQ(S_OK, configuration->Initialize(L"Elsewhere", 5, m_manager.Get()));
    EXPECT_EQ(4000000000u, configuration->GetKey());
}

TEST_F(ConfigurationTest, SaveAndLoadRoundTripTheSharedCollection)
{
    SmartPtr<CConfiguration> writer = Make(2);
    SmartPtr<zbLib::KVC> data = qltest::DataOf(writer.Get());
    ASSERT_TRUE(data);
    data->SetStringW(7, L"seven");
    data->SetQword(8, 0x0102030405060708ull);
    EXPECT_FALSE(m_store.Exists(ConfigurationPath(2)));
    ASSERT_EQ(0, writer->Save(0));
    ASSERT_TRUE(m_store.Exists(ConfigurationPath(2)));

    SmartPtr<CConfiguration> reader = Make(2);
    SmartPtr<zbLib::KVC> held = qltest::DataOf(reader.Get());
    ASSERT_EQ(0, reader->Load(0));
    // Load fills the configuration's own collection, which holders share.
    QWORD q = 0;
    EXPECT_TRUE(held->GetQword(8, &q));
    EXPECT_EQ(0x0102030405060708ull, q);
    wchar_t text[16] = {};
    DWORD length = 0;
    EXPECT_TRUE(held->GetStringW(7, text, 16, &length));
    EXPECT_STREQ(L"seven", text);
}

TEST_F(ConfigurationTest, SetDataReplacesTheCollectionThatSaveWrites)
{
    SmartPtr<CConfiguration> configuration = Make(3);
    EXPECT_EQ(E_INVALIDARG, configuration->SetData(nullptr));
    SmartPtr<zbLib::KVC> mine = NewCollection();
    mine->SetDWORD(1, 11);
    ASSERT_EQ(S_OK, configuration->SetData(mine.Get()));
    EXPECT_EQ(mine.Get(), qltest::DataOf(configuration.Get()).Get());
    ASSERT_EQ(0, configuration->Save(0));
    DWORD v = 0;
    ASSERT_TRUE(m_store.ConfigurationCollection(3));
    EXPECT_TRUE(m_store.ConfigurationCollection(3)->GetDWORD(1, &v));
    EXPECT_EQ(11u, v);
}

TEST_F(ConfigurationTest, FailedLoadsReportTheirStepAndDropTheCollection)
{
    struct Case
    {
        const char* name;
        bool plantDamaged;
        HRESULT load;
        HRESULT readStored;
    };
    const Case cases[] = {
        {"not stored", false, CConfiguration::kSettingsFailed, rv::ql::HRESULT_CONFIG_NOT_STORED},
        {"damaged", true, CConfiguration::kDataFailed, rv::ql::HRESULT_CONFIG_DAMAGED},
    };
    DWORD key = 10;
    for (const Case& c : cases)
    {
        ++key;
        if (c.plantDamaged)
        {
            ASSERT_TRUE(m_store.PutBinary(ConfigurationPath(key), L"Data", {1, 2, 3, 4}));
        }
        SmartPtr<CConfiguration> probe = Make(key);
        EXPECT_EQ(c.readStored, probe->ReadStored()) << c.name;
        EXPECT_TRUE(qltest::DataOf(probe.Get())) << c.name << ": ReadStored keeps the collection";

        SmartPtr<CConfiguration> configuration = Make(key);
        EXPECT_EQ(c.load, configuration->Load(0)) << c.name;
        m_trace->Clear();
        SmartPtr<zbLib::KVC> kvc;
        EXPECT_EQ(E_POINTER, configuration->GetData(kvc.GetAddressOf())) << c.name;
        EXPECT_TRUE(m_trace->Contains("Internal KVC is NULL and not initialized", kError));
        // Without a collection nothing can be written over what is stored.
        EXPECT_NE(0, configuration->Save(0)) << c.name;
    }
    EXPECT_EQ((std::vector<BYTE>{1, 2, 3, 4}), m_store.GetBinary(ConfigurationPath(12), L"Data").value());
    EXPECT_FALSE(m_store.Exists(ConfigurationPath(11)));
}

TEST_F(ConfigurationTest, DeleteRemovesTheSubKeyAndKeepsTheCollection)
{
    SmartPtr<CConfiguration> configuration = Make(4);
    EXPECT_EQ(S_OK, configuration->Delete()) << "nothing stored: nothing to delete";
    qltest::DataOf(configuration.Get())->SetDWORD(1, 1);
    ASSERT_EQ(0, configuration->Save(0));
    ASSERT_EQ(S_OK, configuration->Delete());
    EXPECT_FALSE(m_store.Exists(ConfigurationPath(4)));
    DWORD v = 0;
    EXPECT_TRUE(qltest::DataOf(configuration.Get())->GetDWORD(1, &v));
}

TEST_F(ConfigurationTest, AnswersItsInterfaces)
{
    SmartPtr<CConfiguration> configuration = Make(2);
    for (const GUID& iid : {rv::ql::IConfiguration::IID, rv::ql::IID_ConfigurationCompat, IBrxBase::IID})
    {
        SmartPtr<IBrxBase> itf;
        EXPECT_EQ(BRX_S_OK, configuration->QueryInterface(iid, itf.GetVoidAddressOf()));
        EXPECT_TRUE(itf);
    }
    SmartPtr<IBrxBase> none;
    EXPECT_EQ(BRX_E_NOINTERFACE, configuration->QueryInterface(zbLib::KVC::IID, none.GetVoidAddressOf()));
    EXPECT_EQ(0, configuration->Reserved5());
}

// ---- What is stored now ----

// The value of key 1 of the collection; 0 when it has none.
DWORD ValueOf(zbLib::KVC* kvc)
{
    DWORD v = 0;
    return kvc != nullptr && kvc->GetDWORD(1, &v) ? v : 0;
}

DWORD ValueOf(CConfiguration* configuration)
{
    return ValueOf(qltest::DataOf(configuration).Get());
}

SmartPtr<zbLib::KVC> WithValue(DWORD value)
{
    SmartPtr<zbLib::KVC> kvc = NewCollection();
    kvc->SetDWORD(1, value);
    return kvc;
}

TEST_F(ConfigurationTest, RefreshReadsAgainOnlyWhatChangedInTheStore)
{
    ASSERT_TRUE(m_store.PutConfiguration(4, WithValue(1).Get()));
    SmartPtr<CConfiguration> configuration = Make(4);
    ASSERT_EQ(S_OK, configuration->ReadStored());
    EXPECT_EQ(S_FALSE, configuration->Refresh()) << "nothing changed";

    // Another writer (qlctl, another host) changes, removes and stores it again.
    ASSERT_TRUE(m_store.PutConfiguration(4, WithValue(2).Get()));
    EXPECT_EQ(S_OK, configuration->Refresh());
    EXPECT_EQ(2u, ValueOf(configuration.Get()));
    EXPECT_EQ(S_FALSE, configuration->Refresh());
    ASSERT_TRUE(m_store.Delete(ConfigurationPath(4)));
    EXPECT_EQ(rv::ql::HRESULT_CONFIG_NOT_STORED, configuration->Refresh());
    EXPECT_TRUE(qltest::DataOf(configuration.Get())->IsEmpty()) << "nothing of the removed one stays";
    EXPECT_EQ(rv::ql::HRESULT_CONFIG_NOT_STORED, configuration->Refresh());
    ASSERT_TRUE(m_store.PutConfiguration(4, WithValue(3).Get()));
    EXPECT_EQ(S_OK, configuration->Refresh());
    EXPECT_EQ(3u, ValueOf(configuration.Get()));

    // What does not load is reported, keeps the last good collection and is tried again.
    ASSERT_TRUE(m_store.PutBinary(ConfigurationPath(4), L"Data", {1, 2, 3}));
    EXPECT_EQ(rv::ql::HRESULT_CONFIG_DAMAGED, configuration->Refresh());
    EXPECT_EQ(3u, ValueOf(configuration.Get()));
    EXPECT_EQ(rv::ql::HRESULT_CONFIG_DAMAGED, configuration->Refresh());
}

TEST_F(ConfigurationTest, AChangeIsStoredOnlyWhenItsTransactionCommits)
{
    ASSERT_TRUE(m_store.PutConfiguration(4, WithValue(1).Get()));
    SmartPtr<CConfiguration> configuration = Make(4);
    ASSERT_EQ(S_OK, configuration->ReadStored());

    // Rolled back: the store keeps what it had, and memory follows it again.
    ASSERT_EQ(S_OK, configuration->BeginChange());
    EXPECT_EQ(S_FALSE, configuration->Refresh());
    qltest::DataOf(configuration.Get())->SetDWORD(1, 2);
    ASSERT_EQ(0, configuration->Save(0));
    ASSERT_EQ(S_OK, configuration->EndChange(false));
    EXPECT_EQ(1u, ValueOf(m_store.ConfigurationCollection(4).Get()));
    EXPECT_EQ(S_OK, configuration->Refresh());
    EXPECT_EQ(1u, ValueOf(configuration.Get()));

    // Committed: stored, and its own write is not read back again.
    ASSERT_EQ(S_OK, configuration->BeginChange());
    EXPECT_EQ(S_FALSE, configuration->Refresh());
    qltest::DataOf(configuration.Get())->SetDWORD(1, 5);
    ASSERT_EQ(0, configuration->Save(0));
    ASSERT_EQ(S_OK, configuration->EndChange(true));
    EXPECT_EQ(5u, ValueOf(m_store.ConfigurationCollection(4).Get()));
    EXPECT_EQ(S_FALSE, configuration->Refresh());

    // Removed inside a transaction.
    ASSERT_EQ(S_OK, configuration->BeginChange());
    ASSERT_EQ(S_OK, configuration->Remove());
    ASSERT_EQ(S_OK, configuration->EndChange(true));
    EXPECT_FALSE(m_store.Exists(ConfigurationPath(4)));
    EXPECT_EQ(rv::ql::HRESULT_CONFIG_NOT_STORED, configuration->Refresh());
}

// Ending a transaction that is not there is refused, and a second configuration of the same
// store writes into the transaction of the thread that began it.
TEST_F(ConfigurationTest, OneTransactionSpansTheWholeStore)
{
    SmartPtr<CConfiguration> three = Make(3);
    SmartPtr<CConfiguration> four = Make(4);
    EXPECT_EQ(E_INVALIDARG, four->EndChange(true));
    ASSERT_EQ(S_OK, three->BeginChange());
    qltest::DataOf(three.Get())->SetDWORD(1, 3);
    qltest::DataOf(four.Get())->SetDWORD(1, 4);
    ASSERT_EQ(0, three->Save(0));
    ASSERT_EQ(0, four->Save(0));
    ASSERT_EQ(S_OK, three->EndChange(false));
    EXPECT_FALSE(m_store.Exists(ConfigurationPath(3)));
    EXPECT_FALSE(m_store.Exists(ConfigurationPath(4)));
}
} // namespace
