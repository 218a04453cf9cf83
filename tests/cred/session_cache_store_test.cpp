// The TLS session cache: add, get and delete by address and side, the size bound, what is
// stored as configuration 4 (never the session in the clear), failed saves, and two
// processes.
#include "config/default_parameter.h"
#include "cred/session_cache_entry.h"
#include "cred/session_cache_store.h"
#include "platform/zblib/data_blob.h"
#include "platform/zblib/serializable.h"
#include "tests/cred/cred_test_support.h"
#include "tests/cred/store_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace
{
using credtest::Bytes;
using credtest::MakeMemory;
using qltest::kError;
using rv::SmartPtr;
using rv::ql::IConfiguration;
using rv::ql::IConfigurationManager;
using rv::ql::cred::CSessionCacheStore;
using rv::ql::cred::ISessionCacheStore;

SmartPtr<zbLib::IString> Ip(const wchar_t* text)
{
    SmartPtr<zbLib::IString> ip;
    zbLib::CreateString(text, ip.GetAddressOf());
    return ip;
}

SmartPtr<CSessionCacheStore> NewStore(IConfigurationManager* manager, HRESULT* loaded = nullptr)
{
    SmartPtr<ISessionCacheStore> itf;
    EXPECT_TRUE(CSessionCacheStore::CreateInstance(itf.GetAddressOf()));
    SmartPtr<CSessionCacheStore> store(static_cast<CSessionCacheStore*>(itf.Get()));
    EXPECT_EQ(S_OK, store->Initialize(manager));
    const HRESULT hr = store->Load();
    if (loaded != nullptr)
        *loaded = hr;
    return store;
}

Bytes SessionOf(CSessionCacheStore* store, const wchar_t* ip, DWORD port, BYTE server = 0)
{
    SmartPtr<zbLib::IMemory> session;
    if (FAILED(store->Get(Ip(ip).Get(), port, server, session.GetAddressOf())))
        return {};
    return credtest::ToBytes(session.Get());
}

class SessionCacheStoreTest : public qltest::CLiveObjectFixture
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
    // A new manager, as after a restart; configuration 1 holds the cache size asked for.
    void OpenManager(INT cacheSize = rv::ql::kDefaultSessionCacheSize)
    {
        m_manager.SmartPtrRelease();
        {
            SmartPtr<IConfigurationManager> first = qltest::GetManager();
            first->LoadConfiguration(rv::ql::eConfig_All);
            SmartPtr<IConfiguration> defaults;
            ASSERT_EQ(S_OK, first->CreateConfiguration(rv::ql::eConfig_Default, defaults.GetAddressOf()));
        }
        SmartPtr<zbLib::KVC> defaults = m_store.ConfigurationCollection(rv::ql::eConfig_Default);
        ASSERT_TRUE(defaults);
        defaults->SetInt(rv::ql::eParam_SSLSessionCacheSize, cacheSize);
        ASSERT_TRUE(m_store.PutConfiguration(rv::ql::eConfig_Default, defaults.Get()));
        m_manager = qltest::GetManager();
        ASSERT_EQ(S_OK, m_manager->LoadConfiguration(rv::ql::eConfig_All));
    }
    std::optional<std::vector<BYTE>> StoredList()
    {
        return m_store.ConfigurationData(rv::ql::eConfig_SessionCache);
    }

    qltest::CStoreAccess m_store;
    SmartPtr<IConfigurationManager> m_manager;
};

TEST_F(SessionCacheStoreTest, AddGetDeleteAndPersistence)
{
    HRESULT loaded = S_OK;
    SmartPtr<CSessionCacheStore> store = NewStore(m_manager.Get(), &loaded);
    EXPECT_EQ(rv::ql::HRESULT_CONFIG_NOT_STORED, loaded);
    ASSERT_EQ(S_OK, store->Add(Ip(L"10.0.0.1").Get(), 31078, MakeMemory("session-a").Get(), 0));
    ASSERT_TRUE(StoredList());
    EXPECT_EQ(credtest::ToBytes(MakeMemory("session-a").Get()), SessionOf(store.Get(), L"10.0.0.1", 31078));

    store.SmartPtrRelease();
    OpenManager();
    store = NewStore(m_manager.Get(), &loaded);
    ASSERT_EQ(S_OK, loaded);
    EXPECT_EQ(credtest::ToBytes(MakeMemory("session-a").Get()), SessionOf(store.Get(), L"10.0.0.1", 31078))
        << "the session comes back unprotected after a restart";

    ASSERT_EQ(S_OK, store->Delete(Ip(L"10.0.0.1").Get(), 31078, 0));
    EXPECT_FALSE(StoredList()) << "deleting the only entry deletes configuration 4";
    EXPECT_TRUE(SessionOf(store.Get(), L"10.0.0.1", 31078).empty());
    EXPECT_TRUE(m_trace->Contains("Failed to find entry in Session cache.", kError));
    EXPECT_EQ(E_FAIL, store->Delete(Ip(L"10.0.0.1").Get(), 31078, 0));
    EXPECT_EQ(S_OK, store->DeleteAll()) << "no configuration 4: nothing to delete";
}

TEST_F(SessionCacheStoreTest, AddMatchesOnAddressAndSide)
{
    struct Case
    {
        const char* name;
        const wchar_t* ip;
        DWORD port;
        const char* session;
        BYTE server;
        bool writes;
        bool originalKept; // s1 still cached for 10.0.0.1:100, client side
    };
    const Case cases[] = {
        {"the same again", L"10.0.0.1", 100, "s1", 0, false, true},
        {"new session", L"10.0.0.1", 100, "s2", 0, true, false},
        {"new port", L"10.0.0.1", 200, "s1", 0, true, false},
        {"new port and session", L"10.0.0.1", 200, "s2", 0, true, true},
        {"server side", L"10.0.0.1", 100, "s1", 1, true, true},
        {"longer address", L"10.0.0.12", 100, "s1", 0, true, true},
    };
    for (const Case& c : cases)
    {
        SmartPtr<CSessionCacheStore> store = NewStore(m_manager.Get());
        ASSERT_EQ(S_OK, store->DeleteAll());
        ASSERT_EQ(S_OK, store->Add(Ip(L"10.0.0.1").Get(), 100, MakeMemory("s1").Get(), 0));
        const auto before = StoredList();
        ASSERT_EQ(S_OK, store->Add(Ip(c.ip).Get(), c.port, MakeMemory(c.session).Get(), c.server)) << c.name;
        EXPECT_EQ(!c.writes, before == StoredList()) << c.name;
        EXPECT_EQ(credtest::ToBytes(MakeMemory(c.session).Get()),
                  SessionOf(store.Get(), c.ip, c.port, c.server))
            << c.name;
        EXPECT_EQ(c.originalKept,
                  credtest::ToBytes(MakeMemory("s1").Get()) == SessionOf(store.Get(), L"10.0.0.1", 100, 0))
            << c.name;
    }
    SmartPtr<CSessionCacheStore> store = NewStore(m_manager.Get());
    EXPECT_TRUE(SessionOf(store.Get(), L"10.0.0.1", 100, 1).empty())
        << "only the client-side entry is stored";
}

TEST_F(SessionCacheStoreTest, TheSizeBoundDropsTheOldest)
{
    OpenManager(3);
    SmartPtr<CSessionCacheStore> store = NewStore(m_manager.Get());
    for (int i = 1; i <= 4; ++i)
    {
        const std::wstring ip = L"10.0.0." + std::to_wstring(i);
        ASSERT_EQ(S_OK, store->Add(Ip(ip.c_str()).Get(), 100, MakeMemory("s").Get(), 0));
    }
    EXPECT_TRUE(SessionOf(store.Get(), L"10.0.0.1", 100).empty()) << "the oldest went";
    for (const wchar_t* ip : {L"10.0.0.2", L"10.0.0.3", L"10.0.0.4"})
        EXPECT_FALSE(SessionOf(store.Get(), ip, 100).empty()) << ip;

    // A full cache drops its oldest even when the new session only updates an entry.
    ASSERT_EQ(S_OK, store->Add(Ip(L"10.0.0.4").Get(), 100, MakeMemory("s-new").Get(), 0));
    EXPECT_TRUE(SessionOf(store.Get(), L"10.0.0.2", 100).empty());
    EXPECT_EQ(credtest::ToBytes(MakeMemory("s-new").Get()), SessionOf(store.Get(), L"10.0.0.4", 100));

    // The bound lowered below what is stored: the next Add brings the list within it.
    for (int i = 5; i <= 6; ++i)
    {
        const std::wstring ip = L"10.0.0." + std::to_wstring(i);
        ASSERT_EQ(S_OK, store->Add(Ip(ip.c_str()).Get(), 100, MakeMemory("s").Get(), 0));
    }
    store.SmartPtrRelease();
    OpenManager(2);
    store = NewStore(m_manager.Get());
    ASSERT_EQ(S_OK, store->Add(Ip(L"10.0.0.7").Get(), 100, MakeMemory("s").Get(), 0));
    int held = 0;
    for (int i = 1; i <= 7; ++i)
        held += SessionOf(store.Get(), (L"10.0.0." + std::to_wstring(i)).c_str(), 100).empty() ? 0 : 1;
    EXPECT_EQ(2, held);
    EXPECT_FALSE(SessionOf(store.Get(), L"10.0.0.6", 100).empty());
    EXPECT_FALSE(SessionOf(store.Get(), L"10.0.0.7", 100).empty());
}

TEST_F(SessionCacheStoreTest, RefusesBadArguments)
{
    SmartPtr<CSessionCacheStore> store = NewStore(m_manager.Get());
    auto session = MakeMemory("s");
    auto empty = MakeMemory(Bytes{});
    SmartPtr<zbLib::IMemory> out;
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> cases = {
        {"Add no IP", [&] { return store->Add(nullptr, 1, session.Get(), 0); }},
        {"Add port 0", [&] { return store->Add(Ip(L"a").Get(), 0, session.Get(), 0); }},
        {"Add no session", [&] { return store->Add(Ip(L"a").Get(), 1, nullptr, 0); }},
        {"Add empty session", [&] { return store->Add(Ip(L"a").Get(), 1, empty.Get(), 0); }},
        {"Get no IP", [&] { return store->Get(nullptr, 1, 0, out.GetAddressOf()); }},
        {"Get port 0", [&] { return store->Get(Ip(L"a").Get(), 0, 0, out.GetAddressOf()); }},
        {"Delete no IP", [&] { return store->Delete(nullptr, 1, 0); }},
        {"Delete port 0", [&] { return store->Delete(Ip(L"a").Get(), 0, 0); }},
    };
    for (const auto& [name, call] : cases)
        EXPECT_EQ(E_INVALIDARG, call()) << name;
    EXPECT_FALSE(StoredList());
}

TEST_F(SessionCacheStoreTest, NoSessionIsStoredInTheClear)
{
    Bytes secret(48);
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<BYTE>(0xA5 ^ (i * 37));
    SmartPtr<CSessionCacheStore> store = NewStore(m_manager.Get());
    ASSERT_EQ(S_OK, store->Add(Ip(L"10.0.0.9").Get(), 100, MakeMemory(secret).Get(), 0));
    store.SmartPtrRelease();
    m_manager.SmartPtrRelease();
    for (const auto& file : std::filesystem::directory_iterator(m_stateDir.Path()))
    {
        std::ifstream in(file.path(), std::ios::binary);
        const Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.end(), std::search(content.begin(), content.end(), secret.begin(), secret.end()))
            << file.path();
    }
    // And it still comes back.
    OpenManager();
    store = NewStore(m_manager.Get());
    EXPECT_EQ(secret, SessionOf(store.Get(), L"10.0.0.9", 100));
}

// A record in the entry's layout whose session was written as it stands, not protected.
class CPlainSessionRecord final : public rv::CObjectImpl<rv::CObjectBase, zbLib::ISerializable>,
                                  public zbLib::CSerializable
{
public:
    ZB_SERIALIZABLE_FORWARDS()
    bool GetClassID(GUID* out) override
    {
        *out = rv::ql::IID_SessionCacheEntry;
        return true;
    }
    bool Save(zbLib::CArchive& archive) override
    {
        archive.WriteDword(1);
        if (!archive.WriteObject(Ip(L"10.0.0.66").Get()))
            return false;
        archive.WriteDword(100);
        if (!archive.WriteObject(MakeMemory("plain-session").Get()))
            return false;
        archive.WriteByte(0);
        return true;
    }
    bool Load(zbLib::CArchive&) override { return false; }
};

TEST_F(SessionCacheStoreTest, AnUnprotectedStoredSessionIsRefused)
{
    SmartPtr<CSessionCacheStore> store = NewStore(m_manager.Get());
    ASSERT_EQ(S_OK, store->Add(Ip(L"10.0.0.1").Get(), 100, MakeMemory("good").Get(), 0));
    store.SmartPtrRelease();

    // Plant the unprotected record beside the good one (while the manager lives, its entry
    // factories rebuild the good one).
    SmartPtr<zbLib::KVC> stored = m_store.ConfigurationCollection(rv::ql::eConfig_SessionCache);
    ASSERT_TRUE(stored);
    SmartPtr<zbLib::IVC> list;
    ASSERT_TRUE(stored->GetObjectAs(CSessionCacheStore::kListKey, zbLib::IVC::IID, list.GetVoidAddressOf()));
    SmartPtr<CPlainSessionRecord> planted(std::make_unique<CPlainSessionRecord>().release());
    ASSERT_TRUE(list->Add(static_cast<zbLib::ISerializable*>(planted.Get()), nullptr));
    ASSERT_TRUE(m_store.PutConfiguration(rv::ql::eConfig_SessionCache, stored.Get()));

    OpenManager();
    store = NewStore(m_manager.Get());
    EXPECT_TRUE(m_trace->Contains("The stored session does not unprotect: the entry is discarded", kError));
    EXPECT_TRUE(SessionOf(store.Get(), L"10.0.0.66", 100).empty());
    EXPECT_EQ(credtest::ToBytes(MakeMemory("good").Get()), SessionOf(store.Get(), L"10.0.0.1", 100));
}

class SessionCacheSaveFailure : public qltest::CLiveObjectFixture
{
};

TEST_F(SessionCacheSaveFailure, AFailedChangeIsUndoneInMemory)
{
    auto manager = storetest::NewMemoryManager();
    SmartPtr<CSessionCacheStore> store = NewStore(manager.Get());
    ASSERT_EQ(S_OK, store->Add(Ip(L"10.0.0.1").Get(), 100, MakeMemory("s1").Get(), 0));
    manager->failing = true;
    EXPECT_EQ(E_FAIL, store->Add(Ip(L"10.0.0.2").Get(), 100, MakeMemory("s2").Get(), 0));
    EXPECT_TRUE(SessionOf(store.Get(), L"10.0.0.2", 100).empty());
    EXPECT_EQ(E_FAIL, store->Add(Ip(L"10.0.0.1").Get(), 100, MakeMemory("s9").Get(), 0));
    EXPECT_EQ(E_FAIL, store->Add(Ip(L"10.0.0.1").Get(), 200, MakeMemory("s1").Get(), 0));
    EXPECT_TRUE(FAILED(store->Delete(Ip(L"10.0.0.1").Get(), 100, 0)));
    EXPECT_TRUE(FAILED(store->DeleteAll()));
    EXPECT_EQ(credtest::ToBytes(MakeMemory("s1").Get()), SessionOf(store.Get(), L"10.0.0.1", 100));
    EXPECT_TRUE(SessionOf(store.Get(), L"10.0.0.1", 200).empty());
}

// ---- Two processes ----

TEST(SessionCacheChild, Run)
{
    const std::string action = qltest::ChildAction();
    if (action.rfind("session-", 0) != 0)
        GTEST_SKIP() << "runs only as the child process of the two-process tests";
    SmartPtr<IConfigurationManager> manager = qltest::GetManager();
    manager->LoadConfiguration(rv::ql::eConfig_All);
    SmartPtr<CSessionCacheStore> store = NewStore(manager.Get());
    int first = 0;
    int count = 0;
    if (storetest::ParseRange(action, "session-add-range", &first, &count))
    {
        ASSERT_TRUE(storetest::WaitForGo());
        for (int i = first; i < first + count; ++i)
            EXPECT_EQ(S_OK, store->Add(Ip(L"10.0.1.1").Get(), static_cast<DWORD>(i),
                                       MakeMemory("session-" + std::to_string(i)).Get(), 0))
                << i;
    }
    else if (storetest::ParseRange(action, "session-delete-one", &first, &count))
        EXPECT_EQ(S_OK, store->Delete(Ip(L"10.0.1.1").Get(), static_cast<DWORD>(first), 0));
    else if (action == "session-add")
        EXPECT_EQ(S_OK, store->Add(Ip(L"10.0.0.2").Get(), 200, MakeMemory("child").Get(), 0));
    else if (action == "session-expect-parent")
        EXPECT_EQ(credtest::ToBytes(MakeMemory("parent").Get()), SessionOf(store.Get(), L"10.0.0.1", 100));
    else if (action == "session-expect-none")
        EXPECT_TRUE(SessionOf(store.Get(), L"10.0.0.2", 200).empty());
    else
        ADD_FAILURE() << action;
}

class SessionCacheTwoProcesses : public qltest::CLiveObjectFixture
{
};

TEST_F(SessionCacheTwoProcesses, SessionsPersistAcrossProcesses)
{
    auto inParent = [](const std::function<void(CSessionCacheStore*)>& body)
    {
        SmartPtr<IConfigurationManager> manager = qltest::GetManager();
        manager->LoadConfiguration(rv::ql::eConfig_All);
        SmartPtr<IConfiguration> defaults;
        manager->CreateConfiguration(rv::ql::eConfig_Default, defaults.GetAddressOf());
        SmartPtr<CSessionCacheStore> store = NewStore(manager.Get());
        body(store.Get());
    };
    auto child = [](const char* action) { return qltest::RunChild(action, "SessionCacheChild.Run"); };
    inParent([](CSessionCacheStore* store)
             { ASSERT_EQ(S_OK, store->Add(Ip(L"10.0.0.1").Get(), 100, MakeMemory("parent").Get(), 0)); });
    EXPECT_EQ(0, child("session-expect-parent"));
    EXPECT_EQ(0, child("session-add"));
    inParent(
        [](CSessionCacheStore* store)
        {
            EXPECT_EQ(credtest::ToBytes(MakeMemory("child").Get()), SessionOf(store, L"10.0.0.2", 200));
            EXPECT_EQ(S_OK, store->Delete(Ip(L"10.0.0.2").Get(), 200, 0));
        });
    EXPECT_EQ(0, child("session-expect-none"));
}

// Connections of several hosts cache their sessions at the same moment, and a host that runs
// on sees what the others changed.
TEST_F(SessionCacheStoreTest, SeveralProcessesChangeTheCacheAtOnceAndEachSeesTheOthers)
{
    SmartPtr<CSessionCacheStore> store = NewStore(m_manager.Get());
    ASSERT_EQ(S_OK, store->Add(Ip(L"10.0.1.1").Get(), 1, MakeMemory("session-1").Get(), 0));
    EXPECT_EQ(std::vector<int>(2, 0),
              storetest::RunAtOnce({"session-add-range:100:10", "session-add-range:200:10"},
                                   "SessionCacheChild.Run"));
    for (DWORD port : {1u, 100u, 109u, 200u, 209u})
        EXPECT_EQ(credtest::ToBytes(MakeMemory("session-" + std::to_string(port)).Get()),
                  SessionOf(store.Get(), L"10.0.1.1", port))
            << port;

    ASSERT_EQ(0, qltest::RunChild("session-delete-one:100:1", "SessionCacheChild.Run"));
    EXPECT_TRUE(SessionOf(store.Get(), L"10.0.1.1", 100).empty()) << "deleted elsewhere";
    // This host's next change keeps every other process's change.
    ASSERT_EQ(S_OK, store->Add(Ip(L"10.0.1.1").Get(), 2, MakeMemory("session-2").Get(), 0));
    SmartPtr<CSessionCacheStore> fresh = NewStore(m_manager.Get());
    EXPECT_TRUE(SessionOf(fresh.Get(), L"10.0.1.1", 100).empty());
    EXPECT_FALSE(SessionOf(fresh.Get(), L"10.0.1.1", 209).empty());
    EXPECT_FALSE(SessionOf(fresh.Get(), L"10.0.1.1", 2).empty());
}

// The bound holds for the cache as stored: what another process added counts, and the oldest
// stored entry is the one that goes.
TEST_F(SessionCacheStoreTest, TheBoundCountsWhatOtherProcessesAdded)
{
    OpenManager(3);
    SmartPtr<CSessionCacheStore> store = NewStore(m_manager.Get());
    ASSERT_EQ(S_OK, store->Add(Ip(L"10.0.1.1").Get(), 1, MakeMemory("session-1").Get(), 0));
    EXPECT_EQ(std::vector<int>(1, 0),
              storetest::RunAtOnce({"session-add-range:100:2"}, "SessionCacheChild.Run"));
    ASSERT_EQ(S_OK, store->Add(Ip(L"10.0.1.1").Get(), 2, MakeMemory("session-2").Get(), 0));
    EXPECT_TRUE(SessionOf(store.Get(), L"10.0.1.1", 1).empty()) << "the oldest went";
    for (DWORD port : {100u, 101u, 2u})
        EXPECT_FALSE(SessionOf(store.Get(), L"10.0.1.1", port).empty()) << port;
}
} // namespace
