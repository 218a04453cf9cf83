#include "platform/win/win_errors.h"
#include "platform/zblib/settings_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using zbLib::CSettingsDb;
using zbLib::CStoredValue;
using zbLib::StoreRoot;

class SettingsDb : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(ERROR_SUCCESS, CSettingsDb::Open(m_db)); }

    qltest::CScopedStateDir m_state;
    qltest::CScopedTraceCapture m_trace;
    std::shared_ptr<CSettingsDb> m_db;
};

TEST(KeyPath, NormalizesSeparators)
{
    EXPECT_EQ(L"a\\b\\c", zbLib::NormalizeKeyPath(L"\\a\\\\b\\c\\"));
    EXPECT_EQ(L"", zbLib::NormalizeKeyPath(L"\\\\"));
    EXPECT_EQ(L"a/b", zbLib::NormalizeKeyPath(L"a/b"));
}

TEST_F(SettingsDb, TheDatabaseAndItsWalAreOwnerOnly)
{
    ASSERT_EQ(ERROR_SUCCESS, m_db->WriteKey(StoreRoot::Settings, L"a", {{L"v", CStoredValue::FromDword(1)}}));
    for (const char* name : {"registry.db", "registry.db-wal"})
    {
        struct stat st
        {
        };
        ASSERT_EQ(0, ::stat((m_state.Path() + "/" + name).c_str(), &st)) << name;
        EXPECT_EQ(0600u, st.st_mode & 07777) << name;
    }
}

TEST_F(SettingsDb, KeysAndValuesAreCaseInsensitiveAndTyped)
{
    ASSERT_EQ(ERROR_SUCCESS, m_db->WriteKey(StoreRoot::Settings, L"Ravexa\\Quillon",
                                            {{L"Port", CStoredValue::FromDword(31077)},
                                             {L"Name", CStoredValue::FromString(L"h\u00e9llo")}}));
    CStoredValue v;
    ASSERT_EQ(ERROR_SUCCESS, m_db->ReadValue(StoreRoot::Settings, L"RAVEXA\\quillon", L"port", v));
    EXPECT_EQ(zbLib::kValueDword, v.type);
    EXPECT_EQ(CStoredValue::FromDword(31077).data, v.data);
    ASSERT_EQ(ERROR_SUCCESS, m_db->ReadValue(StoreRoot::Settings, L"ravexa\\quillon\\", L"NAME", v));
    EXPECT_EQ(zbLib::kValueString, v.type);
    EXPECT_EQ(CStoredValue::FromString(L"h\u00e9llo").data, v.data);

    // Ancestors exist; the two roots do not see each other.
    bool exists = false;
    ASSERT_EQ(ERROR_SUCCESS, m_db->KeyExists(StoreRoot::Settings, L"ravexa", exists));
    EXPECT_TRUE(exists);
    ASSERT_EQ(ERROR_SUCCESS, m_db->KeyExists(StoreRoot::Registry, L"Ravexa\\Quillon", exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, m_db->ReadValue(StoreRoot::Registry, L"Ravexa\\Quillon", L"Port", v));
}

TEST_F(SettingsDb, ChangesOverwriteAndRemoveValues)
{
    ASSERT_EQ(ERROR_SUCCESS,
              m_db->WriteKey(StoreRoot::Settings, L"k",
                             {{L"a", CStoredValue::FromDword(1)}, {L"b", CStoredValue::FromDword(2)}}));
    ASSERT_EQ(ERROR_SUCCESS,
              m_db->WriteKey(StoreRoot::Settings, L"k",
                             {{L"A", CStoredValue::FromBinary(nullptr, 0)}, {L"b", std::nullopt}}));
    CStoredValue v;
    ASSERT_EQ(ERROR_SUCCESS, m_db->ReadValue(StoreRoot::Settings, L"k", L"a", v));
    EXPECT_EQ(zbLib::kValueBinary, v.type);
    EXPECT_TRUE(v.data.empty());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, m_db->ReadValue(StoreRoot::Settings, L"k", L"b", v));
}

TEST_F(SettingsDb, DeletingAKeyTakesItsSubtreeOnly)
{
    for (const wchar_t* path : {L"p\\a", L"p\\a\\deep\\er", L"p\\ab", L"p\\b"})
        ASSERT_EQ(ERROR_SUCCESS,
                  m_db->WriteKey(StoreRoot::Settings, path, {{L"v", CStoredValue::FromDword(7)}}));
    ASSERT_EQ(ERROR_SUCCESS, m_db->DeleteKey(StoreRoot::Settings, L"P\\A"));

    std::vector<std::wstring> names;
    ASSERT_EQ(ERROR_SUCCESS, m_db->ListSubKeys(StoreRoot::Settings, L"p", names));
    EXPECT_EQ((std::vector<std::wstring>{L"ab", L"b"}), names);
    CStoredValue v;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, m_db->ReadValue(StoreRoot::Settings, L"p\\a\\deep\\er", L"v", v));
    EXPECT_EQ(ERROR_SUCCESS, m_db->ReadValue(StoreRoot::Settings, L"p\\ab", L"v", v));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, m_db->DeleteKey(StoreRoot::Settings, L"p\\a"));
}

// Names that would change the meaning of SQL pasted together from text, or of a LIKE pattern.
TEST_F(SettingsDb, NamesAreNeverReadAsSqlOrPatterns)
{
    const wchar_t* const names[] = {
        L"it's",         L"\"quoted\"",  L"100%", L"_", L"%", L"a'); DROP TABLE store_values; --",
        L"x' OR '1'='1", L"back\\slash",
    };
    for (const wchar_t* name : names)
    {
        const std::wstring parent = std::wstring(L"odd\\") + name;
        ASSERT_EQ(ERROR_SUCCESS,
                  m_db->WriteKey(StoreRoot::Settings, parent, {{name, CStoredValue::FromString(name)}}));
    }
    for (const wchar_t* name : names)
    {
        CStoredValue v;
        ASSERT_EQ(ERROR_SUCCESS, m_db->ReadValue(StoreRoot::Settings, std::wstring(L"odd\\") + name, name, v))
            << zbLib::NormalizeKeyPath(name).size();
        EXPECT_EQ(CStoredValue::FromString(name).data, v.data);
    }
    // "%" and "_" are plain names: deleting one leaves the others.
    ASSERT_EQ(ERROR_SUCCESS, m_db->DeleteKey(StoreRoot::Settings, L"odd\\%"));
    CStoredValue v;
    EXPECT_EQ(ERROR_SUCCESS, m_db->ReadValue(StoreRoot::Settings, L"odd\\100%", L"100%", v));
    EXPECT_EQ(ERROR_SUCCESS, m_db->ReadValue(StoreRoot::Settings, L"odd\\_", L"_", v));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, m_db->ReadValue(StoreRoot::Settings, L"odd\\%", L"%", v));
}
// Connections in one process are shared; what they read must still be what the file holds.
class SharedConnection : public SettingsDb
{
protected:
    // A write through a connection of its own, as another process (qlctl) makes it.
    void WriteElsewhere(const char* sql)
    {
        sqlite3* other = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((m_state.Path() + "/registry.db").c_str(), &other,
                                             SQLITE_OPEN_READWRITE, nullptr));
        sqlite3_busy_timeout(other, 15000);
        char* error = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, sql, nullptr, nullptr, &error)) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(other);
    }
};

TEST_F(SharedConnection, AValueChangedByAnotherWriterIsReadAfterTheConnectionWasOpened)
{
    ASSERT_EQ(ERROR_SUCCESS,
              m_db->WriteKey(StoreRoot::Settings, L"Opt", {{L"Port", CStoredValue::FromDword(1)}}));
    std::shared_ptr<CSettingsDb> again;
    ASSERT_EQ(ERROR_SUCCESS, CSettingsDb::Open(again));
    CStoredValue v;
    ASSERT_EQ(ERROR_SUCCESS, again->ReadValue(StoreRoot::Settings, L"Opt", L"Port", v));

    WriteElsewhere("UPDATE store_values SET data = x'02000000' WHERE path = 'Opt' AND name = 'Port'");
    std::shared_ptr<CSettingsDb> later;
    ASSERT_EQ(ERROR_SUCCESS, CSettingsDb::Open(later));
    ASSERT_EQ(ERROR_SUCCESS, later->ReadValue(StoreRoot::Settings, L"Opt", L"Port", v));
    EXPECT_EQ(CStoredValue::FromDword(2).data, v.data);
    ASSERT_EQ(ERROR_SUCCESS, m_db->ReadValue(StoreRoot::Settings, L"Opt", L"Port", v));
    EXPECT_EQ(CStoredValue::FromDword(2).data, v.data);
}

TEST_F(SharedConnection, AStoreFileReplacedUnderTheSamePathIsOpenedAfresh)
{
    ASSERT_EQ(ERROR_SUCCESS,
              m_db->WriteKey(StoreRoot::Settings, L"Old", {{L"v", CStoredValue::FromDword(1)}}));
    m_db.reset();
    for (const char* name : {"/registry.db", "/registry.db-wal", "/registry.db-shm"})
        ::unlink((m_state.Path() + name).c_str());

    std::shared_ptr<CSettingsDb> fresh;
    ASSERT_EQ(ERROR_SUCCESS, CSettingsDb::Open(fresh));
    CStoredValue v;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, fresh->ReadValue(StoreRoot::Settings, L"Old", L"v", v))
        << "read through the connection to the removed file";
    ASSERT_EQ(ERROR_SUCCESS,
              fresh->WriteKey(StoreRoot::Settings, L"New", {{L"v", CStoredValue::FromDword(3)}}));
    struct stat st
    {
    };
    ASSERT_EQ(0, ::stat((m_state.Path() + "/registry.db").c_str(), &st)) << "the new file was not made";
}

TEST_F(SharedConnection, AnotherStateDirectoryGetsItsOwnStore)
{
    ASSERT_EQ(ERROR_SUCCESS,
              m_db->WriteKey(StoreRoot::Settings, L"First", {{L"v", CStoredValue::FromDword(1)}}));
    {
        qltest::CScopedStateDir second;
        std::shared_ptr<CSettingsDb> other;
        ASSERT_EQ(ERROR_SUCCESS, CSettingsDb::Open(other));
        CStoredValue v;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, other->ReadValue(StoreRoot::Settings, L"First", L"v", v));
    }
    std::shared_ptr<CSettingsDb> back;
    ASSERT_EQ(ERROR_SUCCESS, CSettingsDb::Open(back));
    CStoredValue v;
    EXPECT_EQ(ERROR_SUCCESS, back->ReadValue(StoreRoot::Settings, L"First", L"v", v));
}
} // namespace
