// The trust list: adding, finding, listing and deleting paired machines, what is stored as
// configuration 3, stored entries that do not load, failed saves, and two processes.
#include "config/configuration_manager.h"
#include "cred/auth_trust_check.h"
#include "cred/auth_trust_entry.h"
#include "cred/auth_trust_store.h"
#include "platform/zblib/data_blob.h"
#include "tests/cred/cred_test_support.h"
#include "tests/cred/store_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace
{
using credtest::MakeMemory;
using qltest::kError;
using qltest::kInfo;
using qltest::kWarning;
using rv::SmartPtr;
using rv::ql::IConfiguration;
using rv::ql::IConfigurationManager;
using rv::ql::cred::CAuthTrustEntry;
using rv::ql::cred::CAuthTrustStore;
using rv::ql::cred::IAuthTrustStore;

constexpr QWORD kMac1 = 0x0000001122334455ull;
constexpr QWORD kMac2 = 0x00000011223344AAull;
constexpr QWORD kMac3 = 0x00000011223344BBull;

SmartPtr<CAuthTrustStore> NewStore(IConfigurationManager* manager, HRESULT* loaded = nullptr)
{
    SmartPtr<IAuthTrustStore> itf;
    EXPECT_TRUE(CAuthTrustStore::CreateInstance(itf.GetAddressOf()));
    SmartPtr<CAuthTrustStore> store(static_cast<CAuthTrustStore*>(itf.Get()));
    EXPECT_EQ(S_OK, store->Initialize(manager));
    const HRESULT hr = store->Load();
    if (loaded != nullptr)
        *loaded = hr;
    return store;
}

// The store over the real configuration manager and settings store.
class AuthTrustStoreTest : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        OpenManager();
    }
    void TearDown() override
    {
        m_manager.SmartPtrRelease();
        CLiveObjectFixture::TearDown();
    }
    // A new manager, as after a restart; configuration 1 is created on the first run.
    void OpenManager()
    {
        m_manager.SmartPtrRelease();
        m_manager = qltest::GetManager();
        ASSERT_TRUE(m_manager);
        m_manager->LoadConfiguration(rv::ql::eConfig_All);
        SmartPtr<IConfiguration> defaults;
        ASSERT_EQ(S_OK, m_manager->CreateConfiguration(rv::ql::eConfig_Default, defaults.GetAddressOf()));
    }
    std::optional<std::vector<BYTE>> StoredList()
    {
        return m_store.ConfigurationData(rv::ql::eConfig_AuthWhiteList);
    }

    SmartPtr<IConfigurationManager> m_manager;
    qltest::CStoreAccess m_store;
};

TEST_F(AuthTrustStoreTest, AddFindGetAndDelete)
{
    HRESULT loaded = S_OK;
    SmartPtr<CAuthTrustStore> store = NewStore(m_manager.Get(), &loaded);
    EXPECT_EQ(rv::ql::HRESULT_CONFIG_NOT_STORED, loaded) << "nothing stored yet";
    auto id = MakeMemory("machine-1");
    auto hash = MakeMemory("hash-1");
    ASSERT_EQ(S_OK, store->Add(kMac1, id.Get(), hash.Get()));
    EXPECT_TRUE(StoredList()) << "configuration 3 is written by the first Add";
    EXPECT_EQ(S_OK, store->Find(MakeMemory("machine-1").Get(), MakeMemory("hash-1").Get()));
    EXPECT_EQ(E_FAIL, store->Find(MakeMemory("machine-1").Get(), MakeMemory("hash-1x").Get()))
        << "a hash of another length";
    EXPECT_EQ(E_FAIL, store->Find(MakeMemory("machine-2").Get(), MakeMemory("hash-1").Get()));

    SmartPtr<zbLib::IMemory> gotId;
    SmartPtr<zbLib::IMemory> gotHash;
    ASSERT_EQ(S_OK, store->Get(kMac1, gotId.GetAddressOf(), gotHash.GetAddressOf()));
    EXPECT_EQ(id.Get(), gotId.Get()) << "the entry's own object";
    EXPECT_EQ(credtest::ToBytes(hash.Get()), credtest::ToBytes(gotHash.Get()));
    EXPECT_EQ(E_FAIL, store->Get(kMac2, gotId.GetAddressOf(), gotHash.GetAddressOf()));
    EXPECT_FALSE(gotId);
    EXPECT_FALSE(gotHash);

    // After a restart the entry is still there.
    store.SmartPtrRelease();
    OpenManager();
    store = NewStore(m_manager.Get(), &loaded);
    ASSERT_EQ(S_OK, loaded);
    EXPECT_EQ(S_OK, store->Find(id.Get(), hash.Get()));

    ASSERT_EQ(S_OK, store->Delete(kMac1));
    EXPECT_FALSE(StoredList()) << "deleting the last entry deletes configuration 3";
    EXPECT_EQ(E_FAIL, store->Find(id.Get(), hash.Get()));
    EXPECT_TRUE(m_trace->Contains("Failed to find entry in Entry List.", kError));
    EXPECT_EQ(E_FAIL, store->Delete(kMac1));
    EXPECT_EQ(S_OK, store->DeleteAll()) << "no configuration 3: nothing to delete";
}

TEST_F(AuthTrustStoreTest, AddOfAKnownMacUpdatesDuplicatesOrAppends)
{
    struct Case
    {
        const char* name;
        const char* id2;
        const char* hash2;
        DWORD entries;
        bool writes;
    };
    const Case cases[] = {
        {"same id and hash", "id-1", "hash-1", 1, false},
        {"same id, new hash", "id-1", "hash-2", 1, true},
        {"new id, same hash", "id-2", "hash-1", 1, true},
        {"new id and hash", "id-2", "hash-2", 2, true},
    };
    for (const Case& c : cases)
    {
        SmartPtr<CAuthTrustStore> store = NewStore(m_manager.Get());
        ASSERT_EQ(S_OK, store->DeleteAll());
        ASSERT_EQ(S_OK, store->Add(kMac1, MakeMemory("id-1").Get(), MakeMemory("hash-1").Get()));
        const auto before = StoredList();
        m_trace->Clear();
        ASSERT_EQ(S_OK, store->Add(kMac1, MakeMemory(c.id2).Get(), MakeMemory(c.hash2).Get())) << c.name;
        EXPECT_EQ(!c.writes, before == StoredList()) << c.name;
        EXPECT_EQ(!c.writes, m_trace->Contains("Duplicate cert hash entry", kInfo)) << c.name;
        SmartPtr<zbLib::IVC> all;
        ASSERT_EQ(S_OK, store->GetAll(all.GetAddressOf()));
        EXPECT_EQ(c.entries, all->GetCount()) << c.name;
        EXPECT_EQ(S_OK, store->Find(MakeMemory(c.id2).Get(), MakeMemory(c.hash2).Get())) << c.name;
        if (c.entries == 2)
        {
            // Get and Delete take the first entry of the MAC.
            SmartPtr<zbLib::IMemory> id;
            SmartPtr<zbLib::IMemory> hash;
            ASSERT_EQ(S_OK, store->Get(kMac1, id.GetAddressOf(), hash.GetAddressOf()));
            EXPECT_EQ(credtest::ToBytes(MakeMemory("id-1").Get()), credtest::ToBytes(id.Get()));
            ASSERT_EQ(S_OK, store->Delete(kMac1));
            EXPECT_EQ(E_FAIL, store->Find(MakeMemory("id-1").Get(), MakeMemory("hash-1").Get()));
            EXPECT_EQ(S_OK, store->Find(MakeMemory("id-2").Get(), MakeMemory("hash-2").Get()));
        }
        else if (c.writes)
        {
            EXPECT_EQ(E_FAIL, store->Find(MakeMemory("id-1").Get(), MakeMemory("hash-1").Get())) << c.name;
        }
    }
}

TEST_F(AuthTrustStoreTest, RefusesBadArgumentsAndChangesNothing)
{
    SmartPtr<CAuthTrustStore> store = NewStore(m_manager.Get());
    auto id = MakeMemory("id");
    auto hash = MakeMemory("hash");
    auto empty = MakeMemory(credtest::Bytes{});
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> cases = {
        {"MAC 0", [&] { return store->Add(0, id.Get(), hash.Get()); }},
        {"no ID", [&] { return store->Add(kMac1, nullptr, hash.Get()); }},
        {"no hash", [&] { return store->Add(kMac1, id.Get(), nullptr); }},
        {"empty ID", [&] { return store->Add(kMac1, empty.Get(), hash.Get()); }},
        {"empty hash", [&] { return store->Add(kMac1, id.Get(), empty.Get()); }},
        {"Find empty ID", [&] { return store->Find(empty.Get(), hash.Get()); }},
        {"Find no hash", [&] { return store->Find(id.Get(), nullptr); }},
        {"Delete MAC 0", [&] { return store->Delete(0); }},
    };
    for (const auto& [name, call] : cases)
        EXPECT_EQ(E_INVALIDARG, call()) << name;
    EXPECT_TRUE(m_trace->Contains("Input MAC address is invalid .", kError));
    EXPECT_FALSE(StoredList());

    // Get with MAC 0 leaves the out-pointers alone.
    zbLib::IMemory* outId = id.Get();
    zbLib::IMemory* outHash = hash.Get();
    EXPECT_EQ(E_INVALIDARG, store->Get(0, &outId, &outHash));
    EXPECT_EQ(id.Get(), outId);
    EXPECT_EQ(hash.Get(), outHash);

    // A store without Initialize.
    SmartPtr<IAuthTrustStore> bare;
    ASSERT_TRUE(CAuthTrustStore::CreateInstance(bare.GetAddressOf()));
    EXPECT_EQ(E_FAIL, bare->Add(kMac1, id.Get(), hash.Get()));
    EXPECT_TRUE(m_trace->Contains("Entry List not initialized.", kError));
    SmartPtr<zbLib::IVC> all;
    EXPECT_EQ(E_POINTER, bare->GetAll(all.GetAddressOf()));
}

TEST_F(AuthTrustStoreTest, GetAllHandsOutOneCollectionPerEntry)
{
    SmartPtr<CAuthTrustStore> store = NewStore(m_manager.Get());
    SmartPtr<zbLib::IVC> all;
    ASSERT_EQ(S_OK, store->GetAll(all.GetAddressOf()));
    EXPECT_EQ(0u, all->GetCount());
    ASSERT_EQ(S_OK, store->Add(kMac1, MakeMemory("id-1").Get(), MakeMemory("hash-1").Get()));
    ASSERT_EQ(S_OK, store->Add(kMac2, MakeMemory("id-2").Get(), MakeMemory("hash-2").Get()));
    ASSERT_EQ(S_OK, store->GetAll(all.GetAddressOf()));
    ASSERT_EQ(2u, all->GetCount());
    SmartPtr<zbLib::KVC> second;
    ASSERT_TRUE(all->GetObjectAs(1, zbLib::KVC::IID, second.GetVoidAddressOf()));
    QWORD mac = 0;
    EXPECT_TRUE(second->GetQword(rv::ql::cred::eTrustEntry_MAC, &mac));
    EXPECT_EQ(kMac2, mac);
    SmartPtr<zbLib::IMemory> id;
    SmartPtr<zbLib::IMemory> hash;
    ASSERT_TRUE(
        second->GetObjectAs(rv::ql::cred::eTrustEntry_ID, zbLib::IMemory::IID, id.GetVoidAddressOf()));
    ASSERT_TRUE(second->GetObjectAs(rv::ql::cred::eTrustEntry_CertHash, zbLib::IMemory::IID,
                                    hash.GetVoidAddressOf()));
    EXPECT_EQ(credtest::ToBytes(MakeMemory("id-2").Get()), credtest::ToBytes(id.Get()));
    EXPECT_EQ(credtest::ToBytes(MakeMemory("hash-2").Get()), credtest::ToBytes(hash.Get()));
}

// ---- Stored lists with an entry that does not load ----

SmartPtr<IBrxBase> MakeEntry(QWORD mac, const std::string& id, const std::string& hash)
{
    SmartPtr<rv::ql::cred::IAuthTrustEntry> entry;
    EXPECT_TRUE(CAuthTrustEntry::CreateInstance(entry.GetAddressOf()));
    static_cast<CAuthTrustEntry*>(entry.Get())->Initialize();
    entry->SetMAC(mac);
    if (!id.empty())
        entry->SetID(MakeMemory(id).Get());
    if (!hash.empty())
        entry->SetCertHash(MakeMemory(hash).Get());
    SmartPtr<IBrxBase> base;
    base.QueryFrom(entry.Get());
    return base;
}

// Configuration 3 as bytes: three entries under key 3, and a value of another key.
std::vector<BYTE> ListBlob(const std::string& middleId)
{
    SmartPtr<zbLib::IVC> list;
    zbLib::CreateIVC(list.GetAddressOf());
    list->Add(MakeEntry(kMac1, "id-1", "hash-1").Get(), nullptr);
    list->Add(MakeEntry(kMac2, middleId, "hash-2").Get(), nullptr);
    list->Add(MakeEntry(kMac3, "id-3", "hash-3").Get(), nullptr);
    SmartPtr<zbLib::KVC> kvc = qltest::NewCollection();
    kvc->SetObject(CAuthTrustStore::kListKey, list.Get());
    kvc->SetDWORD(9, 99);
    std::vector<BYTE> bytes;
    EXPECT_TRUE(zbLib::SaveToBytes(kvc.Get(), bytes));
    return bytes;
}

// Turns the middle entry's record version into 2: its frame stays intact.
std::vector<BYTE> WithMiddleVersion2()
{
    std::vector<BYTE> bytes = ListBlob("id-2");
    BYTE mac[8];
    for (int i = 0; i < 8; ++i)
        mac[i] = static_cast<BYTE>(kMac2 >> (8 * i));
    for (size_t i = 4; i + 8 <= bytes.size(); ++i)
    {
        if (std::memcmp(&bytes[i], mac, 8) == 0 && bytes[i - 4] == 1)
        {
            bytes[i - 4] = 2;
            return bytes;
        }
    }
    ADD_FAILURE() << "the middle record was not found";
    return bytes;
}

struct MiddleDamage
{
    const char* name;
    std::function<std::vector<BYTE>()> blob;
    const char* trace;
};

class DamagedTrustList : public AuthTrustStoreTest, public ::testing::WithParamInterface<MiddleDamage>
{
};

TEST_P(DamagedTrustList, TheOthersAreFoundAndWrittenBack)
{
    ASSERT_TRUE(m_store.PutBinary(qltest::ConfigurationPath(rv::ql::eConfig_AuthWhiteList), L"Data",
                                  GetParam().blob()));
    OpenManager();
    HRESULT loaded = E_FAIL;
    SmartPtr<CAuthTrustStore> store = NewStore(m_manager.Get(), &loaded);
    ASSERT_EQ(S_OK, loaded);
    EXPECT_TRUE(m_trace->Contains(GetParam().trace));
    EXPECT_EQ(S_OK, store->Find(MakeMemory("id-1").Get(), MakeMemory("hash-1").Get()));
    EXPECT_EQ(S_OK, store->Find(MakeMemory("id-3").Get(), MakeMemory("hash-3").Get()));
    EXPECT_EQ(E_FAIL, store->Find(MakeMemory("id-2").Get(), MakeMemory("hash-2").Get()));

    // The next change writes the two good entries back, with everything else of configuration 3.
    ASSERT_EQ(S_OK, store->Add(0x0000001122334499ull, MakeMemory("id-4").Get(), MakeMemory("hash-4").Get()));
    SmartPtr<zbLib::KVC> stored = m_store.ConfigurationCollection(rv::ql::eConfig_AuthWhiteList);
    ASSERT_TRUE(stored);
    DWORD other = 0;
    EXPECT_TRUE(stored->GetDWORD(9, &other));
    EXPECT_EQ(99u, other);
    SmartPtr<zbLib::IVC> list;
    ASSERT_TRUE(stored->GetObjectAs(CAuthTrustStore::kListKey, zbLib::IVC::IID, list.GetVoidAddressOf()));
    EXPECT_EQ(3u, list->GetCount());
    store.SmartPtrRelease();
    OpenManager();
    store = NewStore(m_manager.Get());
    for (const char* n : {"1", "3", "4"})
        EXPECT_EQ(S_OK, store->Find(MakeMemory(std::string("id-") + n).Get(),
                                    MakeMemory(std::string("hash-") + n).Get()))
            << n;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedTrustList,
                         ::testing::Values(MiddleDamage{"Version2", WithMiddleVersion2,
                                                        "Version mismatch: Current:(1), Passed:2 "},
                                           MiddleDamage{"NoId", [] { return ListBlob(""); },
                                                        "Trust entry record without its ID or cert hash"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthTrustStoreTest, ADamagedStoredListIsNeverReplaced)
{
    ASSERT_TRUE(
        m_store.PutBinary(qltest::ConfigurationPath(rv::ql::eConfig_AuthWhiteList), L"Data", {7, 7, 7}));
    OpenManager();
    HRESULT loaded = S_OK;
    SmartPtr<CAuthTrustStore> store = NewStore(m_manager.Get(), &loaded);
    EXPECT_EQ(rv::ql::HRESULT_CONFIG_DAMAGED, loaded);
    EXPECT_TRUE(FAILED(store->Add(kMac1, MakeMemory("id-1").Get(), MakeMemory("hash-1").Get())));
    EXPECT_EQ(rv::ql::HRESULT_CONFIG_DAMAGED,
              store->Find(MakeMemory("id-1").Get(), MakeMemory("hash-1").Get()))
        << "a list that does not read trusts nobody, and says why";
    EXPECT_EQ((std::vector<BYTE>{7, 7, 7}), StoredList().value());
    // Emptying the list on purpose removes it, so that pairing can start afresh.
    EXPECT_EQ(S_OK, store->DeleteAll());
    EXPECT_FALSE(StoredList());
}

// ---- Failed saves ----

class AuthTrustStoreSaveFailure : public qltest::CLiveObjectFixture
{
};

TEST_F(AuthTrustStoreSaveFailure, AFailedChangeIsUndoneInMemory)
{
    auto manager = storetest::NewMemoryManager();
    SmartPtr<CAuthTrustStore> store = NewStore(manager.Get());
    ASSERT_EQ(S_OK, store->Add(kMac1, MakeMemory("id-1").Get(), MakeMemory("hash-1").Get()));
    manager->failing = true;

    EXPECT_EQ(E_FAIL, store->Add(kMac2, MakeMemory("id-2").Get(), MakeMemory("hash-2").Get()));
    EXPECT_EQ(E_FAIL, store->Find(MakeMemory("id-2").Get(), MakeMemory("hash-2").Get())) << "not trusted";
    EXPECT_EQ(E_FAIL, store->Add(kMac1, MakeMemory("id-1").Get(), MakeMemory("hash-9").Get()));
    EXPECT_EQ(E_FAIL, store->Add(kMac1, MakeMemory("id-9").Get(), MakeMemory("hash-1").Get()));
    EXPECT_EQ(E_FAIL, store->Find(MakeMemory("id-1").Get(), MakeMemory("hash-9").Get()));
    EXPECT_EQ(E_FAIL, store->Find(MakeMemory("id-9").Get(), MakeMemory("hash-1").Get()));
    EXPECT_TRUE(FAILED(store->Delete(kMac1)));
    EXPECT_TRUE(FAILED(store->DeleteAll()));
    EXPECT_EQ(S_OK, store->Find(MakeMemory("id-1").Get(), MakeMemory("hash-1").Get()));
    SmartPtr<zbLib::IVC> all;
    ASSERT_EQ(S_OK, store->GetAll(all.GetAddressOf()));
    EXPECT_EQ(1u, all->GetCount());

    manager->failing = false;
    ASSERT_EQ(S_OK, store->Add(kMac2, MakeMemory("id-2").Get(), MakeMemory("hash-2").Get()));
    EXPECT_EQ(S_OK, store->Find(MakeMemory("id-2").Get(), MakeMemory("hash-2").Get()));
}

// ---- Two processes ----

int RunTrustChild(const std::string& action)
{
    return qltest::RunChild(action, "AuthTrustStoreChild.Run");
}

// Entry i of the tests of several processes.
QWORD MacOf(int i)
{
    return 0x0000021100000000ull + static_cast<QWORD>(i);
}
SmartPtr<zbLib::IMemory> IdOf(int i)
{
    return MakeMemory("id-" + std::to_string(i));
}
SmartPtr<zbLib::IMemory> HashOf(int i)
{
    return MakeMemory("hash-" + std::to_string(i));
}

TEST(AuthTrustStoreChild, Run)
{
    const std::string action = qltest::ChildAction();
    if (action.rfind("trust-", 0) != 0)
        GTEST_SKIP() << "runs only as the child process of the two-process tests";
    SmartPtr<IConfigurationManager> manager = qltest::GetManager();
    manager->LoadConfiguration(rv::ql::eConfig_All);
    SmartPtr<CAuthTrustStore> store = NewStore(manager.Get());
    int first = 0;
    int count = 0;
    if (storetest::ParseRange(action, "trust-add-range", &first, &count))
    {
        // Loaded before the others start, like a host that runs on.
        ASSERT_TRUE(storetest::WaitForGo());
        for (int i = first; i < first + count; ++i)
            EXPECT_EQ(S_OK, store->Add(MacOf(i), IdOf(i).Get(), HashOf(i).Get())) << i;
    }
    else if (storetest::ParseRange(action, "trust-delete-range", &first, &count))
    {
        ASSERT_TRUE(storetest::WaitForGo());
        for (int i = first; i < first + count; ++i)
            EXPECT_EQ(S_OK, store->Delete(MacOf(i))) << i;
    }
    else if (storetest::ParseRange(action, "trust-add-one", &first, &count))
        EXPECT_EQ(S_OK, store->Add(MacOf(first), IdOf(first).Get(), HashOf(first).Get()));
    else if (storetest::ParseRange(action, "trust-delete-one", &first, &count))
        EXPECT_EQ(S_OK, store->Delete(MacOf(first)));
    else if (action == "trust-add")
        EXPECT_EQ(S_OK, store->Add(kMac2, MakeMemory("child-id").Get(), MakeMemory("child-hash").Get()));
    else if (action == "trust-expect-parent")
        EXPECT_EQ(S_OK, store->Find(MakeMemory("id-1").Get(), MakeMemory("hash-1").Get()));
    else if (action == "trust-expect-empty")
    {
        SmartPtr<zbLib::IVC> all;
        ASSERT_EQ(S_OK, store->GetAll(all.GetAddressOf()));
        EXPECT_EQ(0u, all->GetCount());
    }
    else
        ADD_FAILURE() << action;
}

// No store connection of this process stays open while a child runs.
class AuthTrustStoreTwoProcesses : public qltest::CLiveObjectFixture
{
};

TEST_F(AuthTrustStoreTwoProcesses, EntriesPersistAcrossProcesses)
{
    auto inParent = [](const std::function<void(CAuthTrustStore*)>& body)
    {
        SmartPtr<IConfigurationManager> manager = qltest::GetManager();
        manager->LoadConfiguration(rv::ql::eConfig_All);
        SmartPtr<IConfiguration> defaults;
        manager->CreateConfiguration(rv::ql::eConfig_Default, defaults.GetAddressOf());
        SmartPtr<CAuthTrustStore> store = NewStore(manager.Get());
        body(store.Get());
    };
    inParent([](CAuthTrustStore* store)
             { ASSERT_EQ(S_OK, store->Add(kMac1, MakeMemory("id-1").Get(), MakeMemory("hash-1").Get())); });
    EXPECT_EQ(0, RunTrustChild("trust-expect-parent"));
    EXPECT_EQ(0, RunTrustChild("trust-add"));
    inParent(
        [](CAuthTrustStore* store)
        {
            EXPECT_EQ(S_OK, store->Find(MakeMemory("child-id").Get(), MakeMemory("child-hash").Get()));
            EXPECT_EQ(S_OK, store->Find(MakeMemory("id-1").Get(), MakeMemory("hash-1").Get()));
            EXPECT_EQ(S_OK, store->DeleteAll());
        });
    EXPECT_EQ(0, RunTrustChild("trust-expect-empty"));
}

// ---- Several processes changing one trust list ----

class AuthTrustStoreProcesses : public AuthTrustStoreTest
{
protected:
    // The entries of the stored list, by number, read past the store.
    std::set<int> StoredEntries()
    {
        std::set<int> entries;
        SmartPtr<zbLib::KVC> stored = m_store.ConfigurationCollection(rv::ql::eConfig_AuthWhiteList);
        SmartPtr<zbLib::IVC> list;
        if (!stored ||
            !stored->GetObjectAs(CAuthTrustStore::kListKey, zbLib::IVC::IID, list.GetVoidAddressOf()))
            return entries;
        for (DWORD i = 0; i < list->GetCount(); ++i)
        {
            SmartPtr<rv::ql::cred::IAuthTrustEntry> entry;
            QWORD mac = 0;
            if (list->GetObjectAs(i, rv::ql::cred::IAuthTrustEntry::IID, entry.GetVoidAddressOf()) &&
                SUCCEEDED(entry->GetMAC(&mac)))
                entries.insert(static_cast<int>(mac - MacOf(0)));
        }
        return entries;
    }
    static std::set<int> Range(int first, int count, std::set<int> into = {})
    {
        for (int i = first; i < first + count; ++i)
            into.insert(i);
        return into;
    }
    static int RunChild(const std::string& action)
    {
        return qltest::RunChild(action, "AuthTrustStoreChild.Run");
    }
};

// Three hosts pair at once while qlctl untrusts: every change is kept.
TEST_F(AuthTrustStoreProcesses, ChangesMadeAtOnceByManyProcessesAreAllKept)
{
    SmartPtr<CAuthTrustStore> store = NewStore(m_manager.Get());
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ(S_OK, store->Add(MacOf(i), IdOf(i).Get(), HashOf(i).Get()));

    const std::vector<int> statuses =
        storetest::RunAtOnce({"trust-add-range:100:15", "trust-add-range:200:15", "trust-add-range:300:15",
                              "trust-delete-range:0:15"},
                             "AuthTrustStoreChild.Run");
    EXPECT_EQ(std::vector<int>(4, 0), statuses);
    const std::set<int> expected = Range(300, 15, Range(200, 15, Range(100, 15)));
    EXPECT_EQ(expected, StoredEntries());

    // The parent's store, loaded before all of it, answers from what is stored now.
    SmartPtr<zbLib::IVC> all;
    ASSERT_EQ(S_OK, store->GetAll(all.GetAddressOf()));
    EXPECT_EQ(expected.size(), all->GetCount());
    EXPECT_EQ(S_OK, store->Find(IdOf(214).Get(), HashOf(214).Get()));
    EXPECT_EQ(E_FAIL, store->Find(IdOf(3).Get(), HashOf(3).Get()));
}

// A host that runs on (a server verifying peers) while qlctl untrusts and another host pairs.
TEST_F(AuthTrustStoreProcesses, ALoadedStoreSeesAnotherProcesssChangesAtOnce)
{
    SmartPtr<CAuthTrustStore> store = NewStore(m_manager.Get());
    ASSERT_EQ(S_OK, store->Add(MacOf(1), IdOf(1).Get(), HashOf(1).Get()));
    ASSERT_EQ(S_OK, store->Add(MacOf(2), IdOf(2).Get(), HashOf(2).Get()));
    SmartPtr<rv::ql::cred::IAuthTrustCheck> check;
    ASSERT_EQ(BRX_S_OK, check.QueryFrom(static_cast<IAuthTrustStore*>(store.Get())));
    QWORD version = 0;
    QWORD again = 0;
    ASSERT_EQ(S_OK, check->GetListVersion(&version));
    ASSERT_EQ(S_OK, check->GetListVersion(&again));
    EXPECT_EQ(version, again) << "nothing changed";
    EXPECT_EQ(S_OK, check->IsStillTrusted(IdOf(1).Get(), HashOf(1).Get(), &again));
    EXPECT_EQ(version, again);

    ASSERT_EQ(0, RunChild("trust-delete-one:1:1"));
    EXPECT_EQ(E_FAIL, store->Find(IdOf(1).Get(), HashOf(1).Get())) << "untrusted elsewhere, refused at once";
    EXPECT_EQ(S_FALSE, check->IsStillTrusted(IdOf(1).Get(), HashOf(1).Get(), &again));
    EXPECT_NE(version, again);
    QWORD afterDelete = 0;
    EXPECT_EQ(S_OK, check->IsStillTrusted(IdOf(2).Get(), HashOf(2).Get(), &afterDelete));
    EXPECT_EQ(again, afterDelete);
    SmartPtr<zbLib::IMemory> id;
    SmartPtr<zbLib::IMemory> hash;
    EXPECT_EQ(E_FAIL, store->Get(MacOf(1), id.GetAddressOf(), hash.GetAddressOf()));

    ASSERT_EQ(0, RunChild("trust-add-one:3:1"));
    EXPECT_EQ(S_OK, store->Get(MacOf(3), id.GetAddressOf(), hash.GetAddressOf()));
    EXPECT_EQ(credtest::ToBytes(IdOf(3).Get()), credtest::ToBytes(id.Get()));
    EXPECT_EQ(E_INVALIDARG, check->IsStillTrusted(nullptr, HashOf(3).Get(), &again));
}

// A host that pairs long after it loaded the list writes back only its own change.
TEST_F(AuthTrustStoreProcesses, AChangeNeverWritesBackWhatAnotherProcessRemoved)
{
    SmartPtr<CAuthTrustStore> store = NewStore(m_manager.Get());
    ASSERT_EQ(S_OK, store->Add(MacOf(1), IdOf(1).Get(), HashOf(1).Get()));
    ASSERT_EQ(S_OK, store->Add(MacOf(2), IdOf(2).Get(), HashOf(2).Get()));

    ASSERT_EQ(0, RunChild("trust-delete-one:1:1"));
    ASSERT_EQ(S_OK, store->Add(MacOf(3), IdOf(3).Get(), HashOf(3).Get()));
    EXPECT_EQ((std::set<int>{2, 3}), StoredEntries());

    ASSERT_EQ(0, RunChild("trust-add-one:4:1"));
    ASSERT_EQ(S_OK, store->Delete(MacOf(2)));
    EXPECT_EQ((std::set<int>{3, 4}), StoredEntries());
    EXPECT_EQ(E_FAIL, store->Delete(MacOf(1))) << "removed elsewhere already";

    ASSERT_EQ(0, RunChild("trust-delete-one:3:1"));
    ASSERT_EQ(0, RunChild("trust-delete-one:4:1"));
    EXPECT_FALSE(StoredList()) << "the last entry went elsewhere";
    ASSERT_EQ(0, RunChild("trust-add-one:5:1"));
    ASSERT_EQ(S_OK, store->DeleteAll());
    EXPECT_FALSE(StoredList());
    ASSERT_EQ(S_OK, store->Add(MacOf(6), IdOf(6).Get(), HashOf(6).Get()));
    EXPECT_EQ((std::set<int>{6}), StoredEntries());
}
} // namespace
