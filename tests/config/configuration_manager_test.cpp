// The configuration manager over the real settings store: loading, creating, handing out
// and deleting configurations, what it does with stray and damaged stored data, and two
// processes sharing one state directory.
#include "config/configuration_manager.h"
#include "config/default_parameter.h"
#include "config/entry_factories.h"
#include "platform/zblib/data_blob.h"
#include "tests/config/config_test_support.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

namespace
{
using qltest::ConfigurationPath;
using qltest::CStoreAccess;
using qltest::DataOf;
using qltest::GetManager;
using qltest::kError;
using qltest::kWarning;
using qltest::NewCollection;
using rv::SmartPtr;
using rv::ql::HRESULT_CONFIG_DAMAGED;
using rv::ql::HRESULT_CONFIG_NOT_STORED;
using rv::ql::IConfiguration;
using rv::ql::IConfigurationManager;

// A collection with one marker value, so that each stored configuration is recognisable.
SmartPtr<zbLib::KVC> Marked(DWORD marker)
{
    SmartPtr<zbLib::KVC> kvc = NewCollection();
    // Key 100 is shared with MarkerOf and with the tests that set the value directly through
    // DataOf; all of them must use the same key.
    kvc->SetDWORD(100, marker);
    return kvc;
}

// Gives 0 for a missing collection and for a collection without the marker alike, so tests plant
// markers other than 0 and read 0 as "nothing there".
DWORD MarkerOf(IConfiguration* configuration)
{
    DWORD marker = 0;
    SmartPtr<zbLib::KVC> kvc = DataOf(configuration);
    if (!kvc || !kvc->GetDWORD(100, &marker))
        return 0;
    return marker;
}

std::vector<BYTE> ValidBlobOf(DWORD marker)
{
    std::vector<BYTE> bytes;
    // PutConfiguration serialises with the same SaveToBytes, so these bytes have the form of a
    // properly stored configuration. The damage cases start from them and spoil one thing.
    zbLib::SaveToBytes(Marked(marker).Get(), bytes);
    return bytes;
}

// The store access is a member, so each test plants and inspects values through a settings manager
// separate from the one inside the manager under test. What m_store reads is therefore what was
// stored, not what the tested manager holds in memory.
class ConfigurationManagerTest : public qltest::CLiveObjectFixture
{
protected:
    // Stores configuration 1 as the manager itself writes it, through a manager of its own.
    void StoreDefaultConfiguration()
    {
        // The load has to come first, because creating fails with E_FAIL before it. Its result is
        // not checked: on an empty store it is HRESULT_CONFIG_NOT_STORED, and creating works all
        // the same. The manager is let go of on return, so the test that follows starts with one
        // that has loaded nothing.
        SmartPtr<IConfigurationManager> manager = GetManager();
        ASSERT_TRUE(manager);
        manager->LoadConfiguration(rv::ql::eConfig_All);
        SmartPtr<IConfiguration> configuration;
        ASSERT_EQ(S_OK, manager->CreateConfiguration(rv::ql::eConfig_Default, configuration.GetAddressOf()));
    }

    // Key 3 gets marker 1003 and key 4 gets 1004, so data handed out under the wrong key is
    // noticed.
    void StoreMarked(DWORD key) { ASSERT_TRUE(m_store.PutConfiguration(key, Marked(1000 + key).Get())); }

    std::map<std::wstring, std::optional<std::vector<BYTE>>> Snapshot(const std::vector<std::wstring>& names)
    {
        std::map<std::wstring, std::optional<std::vector<BYTE>>> snapshot;
        // A name without a readable value is kept as nullopt instead of being left out. Comparing
        // two snapshots thus also shows a value that appeared or vanished, not just one whose
        // bytes changed.
        for (const auto& name : names)
            snapshot[name] = m_store.GetBinary(ConfigurationPath(name), L"Data");
        return snapshot;
    }

    CStoreAccess m_store;
};

TEST_F(ConfigurationManagerTest, FirstRunFindsNothingAndCreatesTheDefaultConfiguration)
{
    SmartPtr<IConfigurationManager> manager = GetManager();
    ASSERT_TRUE(manager);
    // The load fails because nothing is stored, yet it still prepares the manager: the creation
    // below succeeds, while without a load before it the same call gives E_FAIL.
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->LoadConfiguration(rv::ql::eConfig_All));
    EXPECT_TRUE(m_trace->Contains("Settings - GetCount returned no configurations", kWarning));
    EXPECT_TRUE(m_trace->Contains("Failed to load configurations: 0x80070490", kError));

    SmartPtr<IConfiguration> configuration;
    ASSERT_EQ(S_OK, manager->CreateConfiguration(rv::ql::eConfig_Default, configuration.GetAddressOf()));
    ASSERT_TRUE(configuration);
    SmartPtr<zbLib::KVC> stored = m_store.ConfigurationCollection(rv::ql::eConfig_Default);
    ASSERT_TRUE(stored) << "configuration 1 is written to the store at its creation";
    // The count covers the defaults written into configuration 1, so adding or removing a default
    // has to change it.
    EXPECT_EQ(14u, stored->GetCount());

    // Other configurations exist in memory only until their user saves them.
    SmartPtr<IConfiguration> trust;
    ASSERT_EQ(S_OK, manager->CreateConfiguration(rv::ql::eConfig_AuthWhiteList, trust.GetAddressOf()));
    EXPECT_FALSE(m_store.Exists(ConfigurationPath(rv::ql::eConfig_AuthWhiteList)));
    // DataOf hands out the configuration's own collection and not a copy, so the value set here is
    // what Save writes.
    DataOf(trust.Get())->SetDWORD(100, 77);
    ASSERT_EQ(0, trust->Save(0));
    // The value is read back through m_store, which proves that it reached the store. The local
    // starts at 0, so a missing marker fails the comparison too.
    EXPECT_EQ(77u,
              [&]
              {
                  DWORD v = 0;
                  m_store.ConfigurationCollection(rv::ql::eConfig_AuthWhiteList)->GetDWORD(100, &v);
                  return v;
              }());
}

// The key used is a valid one, so E_FAIL stands for the missing first load and not for a bad
// argument, which gives E_INVALIDARG. Loading a single key does not count as that first load: it
// fails as well, and the calls after it still fail.
TEST_F(ConfigurationManagerTest, OperationsBeforeTheFirstLoadFail)
{
    SmartPtr<IConfigurationManager> manager = GetManager();
    SmartPtr<IConfiguration> configuration;
    EXPECT_EQ(E_FAIL, manager->CreateConfiguration(rv::ql::eConfig_Credential, configuration.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Settings manager object is not initialized", kError));
    EXPECT_EQ(E_FAIL, manager->LoadConfiguration(rv::ql::eConfig_Credential));
    EXPECT_TRUE(m_trace->Contains("Invalid path for zbSettings key", kError));
    EXPECT_EQ(E_FAIL, manager->GetConfiguration(rv::ql::eConfig_Credential, configuration.GetAddressOf()));
    EXPECT_EQ(E_FAIL, manager->DeleteConfiguration(rv::ql::eConfig_Credential));
    EXPECT_FALSE(configuration);
}

TEST_F(ConfigurationManagerTest, InvalidKeysAndNullOutParameters)
{
    StoreDefaultConfiguration();
    SmartPtr<IConfigurationManager> manager = GetManager();
    // Everything is loaded before the bad keys are tried, since without a load valid keys fail too
    // and the E_INVALIDARG results would prove less.
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    SmartPtr<IConfiguration> configuration;
    // Key 1 is valid for creating and getting but is refused for deletion, so it appears in the
    // delete cases only. The calls are wrapped in lambdas so that each runs inside the loop and a
    // failure is reported with its name.
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> cases = {
        {"Load(0)", [&] { return manager->LoadConfiguration(0); }},
        {"Create(0)", [&] { return manager->CreateConfiguration(0, configuration.GetAddressOf()); }},
        {"Create(255)", [&] { return manager->CreateConfiguration(255, configuration.GetAddressOf()); }},
        {"Get(0)", [&] { return manager->GetConfiguration(0, configuration.GetAddressOf()); }},
        {"Delete(0)", [&] { return manager->DeleteConfiguration(0); }},
        {"Delete(1)", [&] { return manager->DeleteConfiguration(rv::ql::eConfig_Default); }},
        {"Delete(255)", [&] { return manager->DeleteConfiguration(255); }},
    };
    for (const auto& [name, call] : cases)
        EXPECT_EQ(E_INVALIDARG, call()) << name;
    EXPECT_TRUE(m_trace->Contains("Invalid configuration key passed", kError));
    EXPECT_TRUE(m_store.Exists(ConfigurationPath(rv::ql::eConfig_Default)))
        << "configuration 1 is never deleted";

    EXPECT_EQ(E_POINTER, manager->CreateConfiguration(rv::ql::eConfig_Default, nullptr));
    EXPECT_EQ(E_POINTER, manager->GetConfiguration(rv::ql::eConfig_Default, nullptr));
    ASSERT_EQ(S_OK, manager->GetConfiguration(rv::ql::eConfig_Default, configuration.GetAddressOf()));
    EXPECT_EQ(E_POINTER, configuration->GetData(nullptr));
}

TEST_F(ConfigurationManagerTest, CreateOfALoadedKeyHandsOutTheSameObjectAndWritesNothing)
{
    StoreDefaultConfiguration();
    StoreMarked(3);
    // Taken before the manager exists, so a write made while loading, getting or creating would
    // show in the comparison at the end.
    const auto before = Snapshot({L"1", L"3"});
    SmartPtr<IConfigurationManager> manager = GetManager();
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    SmartPtr<IConfiguration> first;
    SmartPtr<IConfiguration> second;
    ASSERT_EQ(S_OK, manager->GetConfiguration(3, first.GetAddressOf()));
    ASSERT_EQ(S_OK, manager->CreateConfiguration(3, second.GetAddressOf()));
    // The same pointer matters and not just equal content: holders share one collection, and two
    // objects for one key could save over each other's changes.
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(1003u, MarkerOf(second.Get()));
    // Configuration 1 is the one that is written to the store at its creation, so it is tried here
    // as well: when it is loaded already, creating it must not write again.
    ASSERT_EQ(S_OK, manager->CreateConfiguration(1, second.GetAddressOf()));
    EXPECT_EQ(before, Snapshot({L"1", L"3"}));
}

TEST_F(ConfigurationManagerTest, LoadAllLoadsOnlyWhileNothingIsLoaded)
{
    StoreDefaultConfiguration();
    SmartPtr<IConfigurationManager> manager = GetManager();
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    StoreMarked(4); // as another process would, after the first load
    // Succeeds without looking at the store again, because configuration 1 is loaded. The failing
    // Get that follows shows that key 4, stored in between, was not picked up.
    EXPECT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    SmartPtr<IConfiguration> configuration;
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->GetConfiguration(4, configuration.GetAddressOf()));

    // A single load does read the store.
    ASSERT_EQ(S_OK, manager->LoadConfiguration(4));
    ASSERT_EQ(S_OK, manager->GetConfiguration(4, configuration.GetAddressOf()));
    EXPECT_EQ(1004u, MarkerOf(configuration.Get()));
    // Cleared so that the next check can match only what the repeated load traces. That load
    // returns S_OK although its message is traced as an error.
    m_trace->Clear();
    EXPECT_EQ(S_OK, manager->LoadConfiguration(4));
    EXPECT_TRUE(m_trace->Contains("Configuration settings have already been loaded", kError));
    // Key 2 was never stored in this test, so a single load that finds nothing fails even though
    // other configurations are loaded.
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->LoadConfiguration(2));
}

// Another writer changes, removes and stores again a configuration that the manager holds:
// each load of the key hands out what is stored now, in the object the holders share, and a
// load when nothing changed reads nothing.
TEST_F(ConfigurationManagerTest, ALoadOfALoadedKeyReadsAgainWhatChangedInTheStore)
{
    StoreDefaultConfiguration();
    StoreMarked(3);
    SmartPtr<IConfigurationManager> manager = GetManager();
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    SmartPtr<IConfiguration> held;
    ASSERT_EQ(S_OK, manager->GetConfiguration(3, held.GetAddressOf()));

    // The write goes round the manager, which can learn of it only by looking at the store when
    // the key is loaded again.
    ASSERT_TRUE(m_store.PutConfiguration(3, Marked(2003).Get()));
    m_trace->Clear();
    ASSERT_EQ(S_OK, manager->LoadConfiguration(3));
    EXPECT_FALSE(m_trace->Contains("already been loaded"));
    // The pointer was handed out before the change and is not fetched again, so 2003 here means
    // that the load refilled the existing object instead of replacing it.
    EXPECT_EQ(2003u, MarkerOf(held.Get()));
    m_trace->Clear();
    ASSERT_EQ(S_OK, manager->LoadConfiguration(3));
    EXPECT_TRUE(m_trace->Contains("Configuration settings have already been loaded", kError));

    ASSERT_TRUE(m_store.Delete(ConfigurationPath(3)));
    // When the stored configuration is gone, the load fails and also empties the collection that
    // the holders share, so the marker reads 0. The object itself stays in use: once 1003 is
    // stored again, the same pointer shows it.
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->LoadConfiguration(3));
    EXPECT_EQ(0u, MarkerOf(held.Get()));
    StoreMarked(3);
    ASSERT_EQ(S_OK, manager->LoadConfiguration(3));
    EXPECT_EQ(1003u, MarkerOf(held.Get()));

    // A key that was not stored is found once it is.
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->LoadConfiguration(4));
    // Asked twice on purpose: a remembered "not stored" answer must not hide the key once it is
    // stored in the next step.
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->LoadConfiguration(4));
    StoreMarked(4);
    ASSERT_EQ(S_OK, manager->LoadConfiguration(4));
    SmartPtr<IConfiguration> four;
    ASSERT_EQ(S_OK, manager->GetConfiguration(4, four.GetAddressOf()));
    EXPECT_EQ(1004u, MarkerOf(four.Get()));
}

TEST_F(ConfigurationManagerTest, CreateUsesAConfigurationStoredAfterTheFirstLoad)
{
    StoreDefaultConfiguration();
    SmartPtr<IConfigurationManager> manager = GetManager();
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    // Stored after everything was loaded, so the manager has no object for key 2 and has to look
    // at the store when asked to create it. Handing out an empty collection instead would lose
    // marker 1002 at the Save below, which the second snapshot would show.
    StoreMarked(2);
    const auto before = Snapshot({L"2"});
    SmartPtr<IConfiguration> configuration;
    ASSERT_EQ(S_OK, manager->CreateConfiguration(2, configuration.GetAddressOf()));
    EXPECT_EQ(1002u, MarkerOf(configuration.Get())) << "the stored configuration, not an empty one";
    ASSERT_EQ(0, configuration->Save(0));
    EXPECT_EQ(before, Snapshot({L"2"}));
}

TEST_F(ConfigurationManagerTest, DeleteRemovesTheStoredConfiguration)
{
    StoreDefaultConfiguration();
    StoreMarked(3);
    SmartPtr<IConfigurationManager> manager = GetManager();
    EXPECT_EQ(E_FAIL, manager->DeleteConfiguration(3)) << "not loaded yet";
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    EXPECT_EQ(E_FAIL, manager->DeleteConfiguration(4)) << "neither loaded nor created";

    SmartPtr<IConfiguration> held;
    ASSERT_EQ(S_OK, manager->GetConfiguration(3, held.GetAddressOf()));
    ASSERT_EQ(S_OK, manager->DeleteConfiguration(3));
    EXPECT_FALSE(m_store.Exists(ConfigurationPath(3)));
    // Deleting through the manager leaves the holder's collection alone, so the marker is still
    // 1003. This differs from loading a key that another writer removed, which empties the shared
    // collection.
    EXPECT_EQ(1003u, MarkerOf(held.Get())) << "a holder keeps the collection in memory";
    SmartPtr<IConfiguration> configuration;
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->GetConfiguration(3, configuration.GetAddressOf()));

    // A configuration that was created but never saved is deleted without complaint.
    ASSERT_EQ(S_OK, manager->CreateConfiguration(4, configuration.GetAddressOf()));
    // Key 4 has no stored data to remove at this point; the deletion still has to drop it from the
    // manager, as the Get that follows checks.
    EXPECT_EQ(S_OK, manager->DeleteConfiguration(4));
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->GetConfiguration(4, configuration.GetAddressOf()));
}

TEST_F(ConfigurationManagerTest, StraySubKeysAreSkippedAndStoredDataIsNeverReplaced)
{
    StoreDefaultConfiguration();
    for (DWORD key = 2; key <= 4; ++key)
        StoreMarked(key);
    // Each name misses in its own way: "abc" is no number, "0" and "255" are not valid keys, "07"
    // is not how ConfigurationPath would write 7, and "4x" would pass for 4 if parsing stopped at
    // the first letter. Their data is a valid collection with marker 9, so they are skipped for
    // their names and not for their content. Were "4x" taken for key 4, marker 9 could turn up
    // instead of 1004.
    for (const wchar_t* stray : {L"abc", L"0", L"07", L"255", L"4x"})
        ASSERT_TRUE(m_store.PutBinary(ConfigurationPath(stray), L"Data", ValidBlobOf(9)));
    const std::vector<std::wstring> names = {L"1", L"2", L"3", L"4", L"abc", L"0", L"07", L"255", L"4x"};
    const auto before = Snapshot(names);

    {
        SmartPtr<IConfigurationManager> manager = GetManager();
        ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
        for (DWORD key = 2; key <= 4; ++key)
        {
            SmartPtr<IConfiguration> configuration;
            ASSERT_EQ(S_OK, manager->GetConfiguration(key, configuration.GetAddressOf())) << key;
            EXPECT_EQ(1000 + key, MarkerOf(configuration.Get()));
        }
        EXPECT_TRUE(m_trace->Contains("Settings sub-key abc is not a configuration: skipped", kWarning));
        EXPECT_TRUE(m_trace->Contains("Settings sub-key 07 is not a configuration: skipped", kWarning));
    }
    // What the users do on start-up: load all, then create what they do not get (and save
    // it); run twice, each time in a new manager.
    for (int round = 0; round < 2; ++round)
    {
        SmartPtr<IConfigurationManager> manager = GetManager();
        ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
        for (DWORD key = 1; key <= 4; ++key)
        {
            SmartPtr<IConfiguration> configuration;
            // All four keys are stored, so this branch is not expected to run. It stands for the
            // users' start-up code, where a key that was wrongly withheld would be created and
            // saved over the stored data.
            if (FAILED(manager->GetConfiguration(key, configuration.GetAddressOf())))
            {
                ASSERT_EQ(S_OK, manager->CreateConfiguration(key, configuration.GetAddressOf())) << key;
                ASSERT_EQ(0, configuration->Save(0));
            }
            ASSERT_EQ(S_OK, manager->CreateConfiguration(key, configuration.GetAddressOf())) << key;
            // Configuration 1 holds the defaults and no marker, so there is nothing to compare for
            // it.
            if (key > 1)
            {
                EXPECT_EQ(1000 + key, MarkerOf(configuration.Get()));
            }
        }
    }
    EXPECT_EQ(before, Snapshot(names));
}

// Stored values of configuration 2 that do not load as a collection.
struct DamageCase
{
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // or underscores.
    const char* name;
    // Writes the damaged value and returns whether the write succeeded; the test stops when it did
    // not, since it would otherwise check an undamaged store.
    std::function<bool(CStoreAccess&)> plant;
};

class DamagedConfiguration : public ConfigurationManagerTest, public ::testing::WithParamInterface<DamageCase>
{
};

// The damaged key 2 lies between the readable keys 1 and 3. Getting, loading and creating it must
// all give the same failure and leave the stored bytes as they were; only an explicit deletion
// makes room for a new configuration.
TEST_P(DamagedConfiguration, FailsWithAClearCodeAndIsNeverReplaced)
{
    StoreDefaultConfiguration();
    StoreMarked(3);
    ASSERT_TRUE(GetParam().plant(m_store));
    const std::vector<std::wstring> names = {L"1", L"2", L"3"};
    const auto before = Snapshot(names);

    SmartPtr<IConfigurationManager> manager = GetManager();
    EXPECT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All)) << "the others still load";
    SmartPtr<IConfiguration> configuration;
    EXPECT_EQ(S_OK, manager->GetConfiguration(3, configuration.GetAddressOf()));
    const HRESULT damaged = manager->GetConfiguration(2, configuration.GetAddressOf());
    // The exact code is left open for the various kinds of damage. What counts is that it is a
    // failure, that it differs from "not stored", and that the later calls repeat it.
    EXPECT_TRUE(FAILED(damaged));
    EXPECT_NE(HRESULT_CONFIG_NOT_STORED, damaged) << "stored but unreadable is not \"not stored\"";
    EXPECT_EQ(damaged, manager->LoadConfiguration(2));
    EXPECT_EQ(damaged, manager->CreateConfiguration(2, configuration.GetAddressOf()));
    // The pointer held configuration 3 a few steps earlier, so finding it empty shows that the
    // failed calls do not leave the previous object behind as if it were the answer.
    EXPECT_FALSE(configuration);
    EXPECT_TRUE(m_trace->Contains("could not be read and is not replaced", kError));
    // Compared after all the failed calls, so a write by any one of them would be caught.
    EXPECT_EQ(before, Snapshot(names));

    // Deleting it is the way to make it anew.
    ASSERT_EQ(S_OK, manager->DeleteConfiguration(2));
    EXPECT_FALSE(m_store.Exists(ConfigurationPath(2)));
    ASSERT_EQ(S_OK, manager->CreateConfiguration(2, configuration.GetAddressOf()));
    // The new collection is empty, so nothing of the damaged value was carried over.
    EXPECT_TRUE(DataOf(configuration.Get())->IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedConfiguration,
    ::testing::Values(
        DamageCase{"Garbage",
                   [](CStoreAccess& s) {
                       return s.PutBinary(ConfigurationPath(2), L"Data", {0xde, 0xad, 0xbe, 0xef, 0, 1, 2});
                   }},
        DamageCase{"Empty", [](CStoreAccess& s) { return s.PutBinary(ConfigurationPath(2), L"Data", {}); }},
        DamageCase{"Truncated",
                   [](CStoreAccess& s)
                   {
                       auto bytes = ValidBlobOf(2);
                       // Cutting the tail leaves a beginning that is still well formed, so the
                       // loader has to notice that the data ends too early.
                       bytes.resize(bytes.size() - 2);
                       return s.PutBinary(ConfigurationPath(2), L"Data", bytes);
                   }},
        DamageCase{"TrailingBytes",
                   [](CStoreAccess& s)
                   {
                       auto bytes = ValidBlobOf(2);
                       // The whole collection is there with one byte too many, so reading it
                       // successfully is not enough: the loader also has to check that nothing is
                       // left over.
                       bytes.push_back(0);
                       return s.PutBinary(ConfigurationPath(2), L"Data", bytes);
                   }},
        DamageCase{"NotBinary",
                   [](CStoreAccess& s) { return s.PutDword(ConfigurationPath(2), L"Data", 7); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixes the exact code for bytes that are no collection, which the parameterised test above leaves
// open.
TEST_F(ConfigurationManagerTest, DamagedDataGivesTheDamagedCode)
{
    StoreDefaultConfiguration();
    ASSERT_TRUE(m_store.PutBinary(ConfigurationPath(2), L"Data", {1, 2, 3}));
    SmartPtr<IConfigurationManager> manager = GetManager();
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    EXPECT_EQ(HRESULT_CONFIG_DAMAGED, manager->LoadConfiguration(2));
}

TEST_F(ConfigurationManagerTest, ASubKeyWithoutDataCountsAsNotStored)
{
    StoreDefaultConfiguration();
    // The sub-key exists but has no "Data" value. That counts as not stored and may be created,
    // whereas a "Data" value of zero bytes counts as damaged and blocks the creation.
    ASSERT_TRUE(m_store.PutDword(ConfigurationPath(2), L"Other", 1));
    SmartPtr<IConfigurationManager> manager = GetManager();
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    SmartPtr<IConfiguration> configuration;
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->GetConfiguration(2, configuration.GetAddressOf()));
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->LoadConfiguration(2));
    EXPECT_EQ(S_OK, manager->CreateConfiguration(2, configuration.GetAddressOf()));
}

TEST_F(ConfigurationManagerTest, OnlyDamagedDataIsNotReportedAsNothingStored)
{
    ASSERT_TRUE(m_store.PutBinary(ConfigurationPath(1), L"Data", {9, 9, 9}));
    const auto before = Snapshot({L"1"});
    SmartPtr<IConfigurationManager> manager = GetManager();
    // Loading everything gives S_OK when readable configurations lie beside a damaged one; here
    // nothing readable is left, so the damage itself is reported. "Not stored" would tell the
    // caller that it may create configuration 1 anew, over data that is still there.
    EXPECT_EQ(HRESULT_CONFIG_DAMAGED, manager->LoadConfiguration(rv::ql::eConfig_All));
    SmartPtr<IConfiguration> configuration;
    EXPECT_EQ(HRESULT_CONFIG_DAMAGED, manager->CreateConfiguration(1, configuration.GetAddressOf()));
    EXPECT_EQ(before, Snapshot({L"1"}));
}

TEST_F(ConfigurationManagerTest, OnlyStraySubKeysCountAsNothingStored)
{
    // The sub-key is passed over because of its name, so its single byte is not reported as damage
    // and the store counts as empty.
    ASSERT_TRUE(m_store.PutBinary(ConfigurationPath(L"abc"), L"Data", {1}));
    SmartPtr<IConfigurationManager> manager = GetManager();
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->LoadConfiguration(rv::ql::eConfig_All));
    SmartPtr<IConfiguration> configuration;
    EXPECT_EQ(S_OK, manager->CreateConfiguration(1, configuration.GetAddressOf()));
}

TEST_F(ConfigurationManagerTest, DefaultConfigurationThatDoesNotLoadFailsTheLoadAndIsKept)
{
    SmartPtr<zbLib::KVC> incomplete = NewCollection();
    // The value loads as a collection but lacks the default key size, so the failure comes from
    // the content and not from the format. Unlike damaged bytes in key 2, this fails the load as a
    // whole.
    incomplete->SetByte(rv::ql::eParam_KeyAlgorithmType, 1);
    ASSERT_TRUE(m_store.PutConfiguration(1, incomplete.Get()));
    StoreMarked(3);
    const auto before = Snapshot({L"1", L"3"});
    SmartPtr<IConfigurationManager> manager = GetManager();
    EXPECT_EQ(E_FAIL, manager->LoadConfiguration(rv::ql::eConfig_All));
    EXPECT_TRUE(m_trace->Contains("Failed to get the default key size", kError));
    SmartPtr<IConfiguration> configuration;
    // Configuration 3 is stored intact, yet it cannot be had: after the failed load the manager
    // answers as it does before a first load.
    EXPECT_EQ(E_FAIL, manager->GetConfiguration(3, configuration.GetAddressOf())) << "the whole load failed";
    // Creating configuration 1 normally writes its defaults at once, so this call has to fail to
    // keep the incomplete stored values.
    EXPECT_EQ(E_FAIL, manager->CreateConfiguration(1, configuration.GetAddressOf()));
    EXPECT_EQ(before, Snapshot({L"1", L"3"}));
}

TEST_F(ConfigurationManagerTest, AStoreThatCannotBeOpenedIsNeverReportedAsEmpty)
{
    qltest::CScopedStateDir unopened; // a state directory that no store connection has seen yet
    const std::string db = unopened.Path() + "/registry.db";
    {
        std::ofstream out(db, std::ios::binary | std::ios::trunc);
        // Plain text in place of a database, so opening the store fails instead of finding it
        // empty.
        out << "this is not a database file, and it must stay as it is";
    }
    SmartPtr<IConfigurationManager> manager = GetManager();
    const HRESULT hr = manager->LoadConfiguration(rv::ql::eConfig_All);
    EXPECT_TRUE(FAILED(hr));
    // "Not stored" would be taken as a first run, after which the caller creates and stores the
    // defaults.
    EXPECT_NE(HRESULT_CONFIG_NOT_STORED, hr);
    SmartPtr<IConfiguration> configuration;
    EXPECT_TRUE(FAILED(manager->CreateConfiguration(1, configuration.GetAddressOf())));
    // Read after the attempt to create configuration 1, the call that would write to the store at
    // once. Binary mode compares the bytes as they are on disk.
    std::ifstream in(db, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("this is not a database file, and it must stay as it is", content);
}

TEST_F(ConfigurationManagerTest, RegistersTheEntryFactoriesForItsLifetime)
{
    SmartPtr<zbLib::IFactoryRegistry> registry;
    ASSERT_EQ(BRX_S_OK, zbLib::GetFactoryRegistry(registry.GetAddressOf()));
    // Taken before the manager exists, so registrations made elsewhere do not disturb the
    // comparison.
    const DWORD trustBefore = registry->GetRegistrationCount(rv::ql::IID_AuthTrustEntry);
    const DWORD sessionBefore = registry->GetRegistrationCount(rv::ql::IID_SessionCacheEntry);
    {
        SmartPtr<IConfigurationManager> manager = GetManager();
        manager->LoadConfiguration(rv::ql::eConfig_All);
        // The second load must not register the factories again, so the counts below rise by one
        // and not by two.
        manager->LoadConfiguration(rv::ql::eConfig_All);
        EXPECT_EQ(trustBefore + 1, registry->GetRegistrationCount(rv::ql::IID_AuthTrustEntry));
        EXPECT_EQ(sessionBefore + 1, registry->GetRegistrationCount(rv::ql::IID_SessionCacheEntry));
    }
    // The manager went with the block above, and its registrations have to go with it.
    EXPECT_EQ(trustBefore, registry->GetRegistrationCount(rv::ql::IID_AuthTrustEntry));
    EXPECT_EQ(sessionBefore, registry->GetRegistrationCount(rv::ql::IID_SessionCacheEntry));
}

TEST_F(ConfigurationManagerTest, AConfigurationOutlivesItsManager)
{
    StoreDefaultConfiguration();
    SmartPtr<IConfiguration> configuration;
    {
        SmartPtr<IConfigurationManager> manager = GetManager();
        ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
        ASSERT_EQ(S_OK, manager->CreateConfiguration(4, configuration.GetAddressOf()));
    }
    // The manager is gone by now, so the configuration must hold by itself whatever changing and
    // saving its data needs.
    DataOf(configuration.Get())->SetDWORD(100, 44);
    EXPECT_EQ(0, configuration->Save(0));
    // Let go of before the new manager loads, so the 44 at the end comes from the store and not
    // from this object.
    configuration.SmartPtrRelease();
    SmartPtr<IConfigurationManager> manager = GetManager();
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    ASSERT_EQ(S_OK, manager->GetConfiguration(4, configuration.GetAddressOf()));
    EXPECT_EQ(44u, MarkerOf(configuration.Get()));
}

// ---- Two processes on one state directory ----

// Each child action checks what it sees with gtest assertions; its exit status says
// whether they held.
void ChildCreateAndSave(DWORD key, DWORD marker)
{
    SmartPtr<IConfigurationManager> manager = GetManager();
    // Both results are expected: the first child finds an empty store, later ones find what
    // earlier steps stored. Any other result ends the action and fails the child.
    const HRESULT loaded = manager->LoadConfiguration(rv::ql::eConfig_All);
    ASSERT_TRUE(loaded == S_OK || loaded == HRESULT_CONFIG_NOT_STORED);
    SmartPtr<IConfiguration> configuration;
    // Hands out the stored configuration if there is one. "change-3" relies on this: it gets the
    // configuration saved with 33, sets the marker to 35 and saves it again.
    ASSERT_EQ(S_OK, manager->CreateConfiguration(key, configuration.GetAddressOf()));
    // Configuration 1 is stored by its creation alone, so it needs neither a marker nor a Save;
    // the 0 passed for it goes unused.
    if (key != rv::ql::eConfig_Default)
    {
        DataOf(configuration.Get())->SetDWORD(100, marker);
        ASSERT_EQ(0, configuration->Save(0));
    }
}

void ChildExpect(DWORD key, DWORD marker)
{
    SmartPtr<IConfigurationManager> manager = GetManager();
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    SmartPtr<IConfiguration> configuration;
    ASSERT_EQ(S_OK, manager->GetConfiguration(key, configuration.GetAddressOf()));
    EXPECT_EQ(marker, MarkerOf(configuration.Get()));
}

void ChildExpectNotStored(DWORD key)
{
    SmartPtr<IConfigurationManager> manager = GetManager();
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    SmartPtr<IConfiguration> configuration;
    // Two different questions: the Get asks what loading everything found, while the single load
    // looks for the key in the store once more.
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->GetConfiguration(key, configuration.GetAddressOf()));
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->LoadConfiguration(key));
}

void ChildDelete(DWORD key)
{
    SmartPtr<IConfigurationManager> manager = GetManager();
    // Deleting fails before the first load, so even a child that only deletes has to load first.
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    ASSERT_EQ(S_OK, manager->DeleteConfiguration(key));
}

TEST(ConfigChild, Run)
{
    const std::string action = qltest::ChildAction();
    // In an ordinary run the variable is not set and the test is skipped. RunChild has
    // "ConfigChild.Run" as its default test name, so renaming this test means changing that
    // default as well.
    if (action.empty())
        GTEST_SKIP() << "runs only as the child process of the two-process tests";
    // The names have to match the strings given to RunChild, and the markers have to agree between
    // the pairs: "create-3" saves the 33 that "expect-3" looks for.
    const std::map<std::string, std::function<void()>> actions = {
        {"create-1", [] { ChildCreateAndSave(1, 0); }},
        {"create-3", [] { ChildCreateAndSave(3, 33); }},
        {"create-4", [] { ChildCreateAndSave(4, 44); }},
        {"change-3", [] { ChildCreateAndSave(3, 35); }},
        {"expect-3-gone", [] { ChildExpectNotStored(3); }},
        {"expect-4-gone", [] { ChildExpectNotStored(4); }},
        {"expect-3", [] { ChildExpect(3, 33); }},
        {"expect-4", [] { ChildExpect(4, 44); }},
        {"delete-3", [] { ChildDelete(3); }},
        {"delete-4", [] { ChildDelete(4); }},
    };
    const auto it = actions.find(action);
    // An unknown action fails here, so a mistyped name cannot pass as a child that checked
    // nothing.
    ASSERT_NE(actions.end(), it) << action;
    it->second();
}

// No store connection of this process stays open while a child runs.
class TwoProcesses : public qltest::CLiveObjectFixture
{
};

TEST_F(TwoProcesses, ShareTheStoredConfigurations)
{
    ASSERT_EQ(0, qltest::RunChild("create-1"));
    ASSERT_EQ(0, qltest::RunChild("create-3"));
    {
        // The block ends this manager before the next child starts, so that child and the manager
        // in the later block both begin from what is stored.
        SmartPtr<IConfigurationManager> manager = GetManager();
        ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
        SmartPtr<IConfiguration> configuration;
        ASSERT_EQ(S_OK, manager->GetConfiguration(1, configuration.GetAddressOf()));
        ASSERT_EQ(S_OK, manager->GetConfiguration(3, configuration.GetAddressOf()));
        EXPECT_EQ(33u, MarkerOf(configuration.Get()));
        ASSERT_EQ(S_OK, manager->CreateConfiguration(4, configuration.GetAddressOf()));
        DataOf(configuration.Get())->SetDWORD(100, 44);
        ASSERT_EQ(0, configuration->Save(0));
    }
    // The other direction: this process saved 44 under key 4, and a new process has to find it.
    EXPECT_EQ(0, qltest::RunChild("expect-4"));
    EXPECT_EQ(0, qltest::RunChild("delete-3"));
    {
        SmartPtr<IConfigurationManager> manager = GetManager();
        ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
        SmartPtr<IConfiguration> configuration;
        // Key 3 was readable in this process before the child deleted it, so the new manager must
        // not find it any more.
        EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->GetConfiguration(3, configuration.GetAddressOf()));
        ASSERT_EQ(S_OK, manager->GetConfiguration(4, configuration.GetAddressOf()));
        EXPECT_EQ(44u, MarkerOf(configuration.Get()));
        EXPECT_EQ(S_OK, manager->DeleteConfiguration(4));
    }
    EXPECT_EQ(0, qltest::RunChild("expect-4-gone"));
    EXPECT_EQ(0, qltest::RunChild("expect-3-gone"));
}

// A manager that stays loaded while another process stores and deletes: what it loads or
// creates afterwards comes from the store, never from its stale view.
TEST_F(TwoProcesses, ALoadedManagerReadsWhatAnotherProcessStored)
{
    ASSERT_EQ(0, qltest::RunChild("create-1"));
    SmartPtr<IConfigurationManager> manager = GetManager();
    ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
    ASSERT_EQ(0, qltest::RunChild("create-3"));
    // Loading the single key is needed here: loading everything again would not look at the store
    // while configuration 1 is loaded.
    ASSERT_EQ(S_OK, manager->LoadConfiguration(3));
    SmartPtr<IConfiguration> configuration;
    ASSERT_EQ(S_OK, manager->GetConfiguration(3, configuration.GetAddressOf()));
    EXPECT_EQ(33u, MarkerOf(configuration.Get()));

    ASSERT_EQ(0, qltest::RunChild("change-3"));
    // Loaded already, changed since: loading it again reads what the other process stored.
    ASSERT_EQ(S_OK, manager->LoadConfiguration(3));
    // The same pointer as before the change, so the reload reached the holder without a new Get.
    EXPECT_EQ(35u, MarkerOf(configuration.Get()));

    SmartPtr<IConfiguration> four;
    ASSERT_EQ(0, qltest::RunChild("create-4"));
    // Creating a key that another process stored meanwhile hands out the stored one.
    ASSERT_EQ(S_OK, manager->CreateConfiguration(4, four.GetAddressOf()));
    EXPECT_EQ(44u, MarkerOf(four.Get()));

    ASSERT_EQ(0, qltest::RunChild("delete-3"));
    EXPECT_EQ(HRESULT_CONFIG_NOT_STORED, manager->LoadConfiguration(3));
    EXPECT_EQ(0u, MarkerOf(configuration.Get())) << "nothing of the deleted one stays";
    // Gone from the store already: deleting it here succeeds.
    EXPECT_EQ(S_OK, manager->DeleteConfiguration(3));
    // A last look from another process: deleting a key that was already gone must not have put the
    // manager's old copy back into the store.
    EXPECT_EQ(0, qltest::RunChild("expect-3-gone"));
}
} // namespace
