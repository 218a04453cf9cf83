/*
 * Tests the settings store, an SQLite file named registry.db inside the state directory, through
 * CSettingsDb and through raw SQLite handles that play the part of other processes. The fixture
 * sets the state directory before it opens the store, because the store is found through that
 * directory. The first tests cover paths, names, types and deletion. Later ones check that a
 * shared connection still reads what the file holds now, and that change stamps and write
 * transactions keep their promises between connections, threads and rollbacks. The last builds a
 * store with an older table layout and opens it.
 */
#include "platform/win/win_errors.h"
#include "platform/zblib/settings_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
using zbLib::CSettingsDb;
using zbLib::CStoredValue;
using zbLib::StoreRoot;

// The state directory is a member, so it is in place before SetUp opens the store and is destroyed
// after m_db, the last member, has been released.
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
    // Leading, trailing and doubled backslashes go: "\a\\b\c\" becomes "a\b\c". A path of
    // separators alone becomes empty, and a forward slash is an ordinary character of a name.
    EXPECT_EQ(L"a\\b\\c", zbLib::NormalizeKeyPath(L"\\a\\\\b\\c\\"));
    EXPECT_EQ(L"", zbLib::NormalizeKeyPath(L"\\\\"));
    EXPECT_EQ(L"a/b", zbLib::NormalizeKeyPath(L"a/b"));
}

TEST_F(SettingsDb, TheDatabaseAndItsWalAreOwnerOnly)
{
    // A write has to come first so that the write-ahead log holds something, and m_db has to stay
    // open because SQLite normally removes that file when the last connection closes.
    ASSERT_EQ(ERROR_SUCCESS, m_db->WriteKey(StoreRoot::Settings, L"a", {{L"v", CStoredValue::FromDword(1)}}));
    for (const char* name : {"registry.db", "registry.db-wal"})
    {
        // The struct keyword is needed because stat is also the name of the function called below.
        struct stat st
        {
        };
        ASSERT_EQ(0, ::stat((m_state.Path() + "/" + name).c_str(), &st)) << name;
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky, so a stray special bit fails the check too.
        EXPECT_EQ(0600u, st.st_mode & 07777) << name;
    }
}

TEST_F(SettingsDb, KeysAndValuesAreCaseInsensitiveAndTyped)
{
    // One call writes two values of different types, and the accented letter checks that text
    // outside ASCII survives the round trip.
    ASSERT_EQ(ERROR_SUCCESS, m_db->WriteKey(StoreRoot::Settings, L"Ravexa\\Quillon",
                                            {{L"Port", CStoredValue::FromDword(31077)},
                                             {L"Name", CStoredValue::FromString(L"h\u00e9llo")}}));
    CStoredValue v;
    ASSERT_EQ(ERROR_SUCCESS, m_db->ReadValue(StoreRoot::Settings, L"RAVEXA\\quillon", L"port", v));
    EXPECT_EQ(zbLib::kValueDword, v.type);
    EXPECT_EQ(CStoredValue::FromDword(31077).data, v.data);
    // The trailing backslash is normalized away before the lookup, so both spellings reach the
    // same key.
    ASSERT_EQ(ERROR_SUCCESS, m_db->ReadValue(StoreRoot::Settings, L"ravexa\\quillon\\", L"NAME", v));
    EXPECT_EQ(zbLib::kValueString, v.type);
    EXPECT_EQ(CStoredValue::FromString(L"h\u00e9llo").data, v.data);

    // Ancestors exist; the two roots do not see each other.
    bool exists = false;
    // Only Ravexa\Quillon was written, so the parent must have been created along with it.
    ASSERT_EQ(ERROR_SUCCESS, m_db->KeyExists(StoreRoot::Settings, L"ravexa", exists));
    EXPECT_TRUE(exists);
    ASSERT_EQ(ERROR_SUCCESS, m_db->KeyExists(StoreRoot::Registry, L"Ravexa\\Quillon", exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, m_db->ReadValue(StoreRoot::Registry, L"Ravexa\\Quillon", L"Port", v));
}

TEST_F(SettingsDb, ChangesOverwriteAndRemoveValues)
{
    // A change list maps a name to a new value, or to nullopt to remove that name. The second
    // write uses both: "A" replaces "a" whatever the case, with a new type, and "b" goes away.
    ASSERT_EQ(ERROR_SUCCESS,
              m_db->WriteKey(StoreRoot::Settings, L"k",
                             {{L"a", CStoredValue::FromDword(1)}, {L"b", CStoredValue::FromDword(2)}}));
    ASSERT_EQ(ERROR_SUCCESS,
              m_db->WriteKey(StoreRoot::Settings, L"k",
                             {{L"A", CStoredValue::FromBinary(nullptr, 0)}, {L"b", std::nullopt}}));
    CStoredValue v;
    ASSERT_EQ(ERROR_SUCCESS, m_db->ReadValue(StoreRoot::Settings, L"k", L"a", v));
    EXPECT_EQ(zbLib::kValueBinary, v.type);
    // An empty value is still a value: it reads back with success and no bytes, unlike "b", which
    // is not found.
    EXPECT_TRUE(v.data.empty());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, m_db->ReadValue(StoreRoot::Settings, L"k", L"b", v));
}

TEST_F(SettingsDb, DeletingAKeyTakesItsSubtreeOnly)
{
    // The paths are chosen around the prefix "p\a": a deep descendant must go with it, while
    // "p\ab" shares the letters but is a sibling and must stay.
    for (const wchar_t* path : {L"p\\a", L"p\\a\\deep\\er", L"p\\ab", L"p\\b"})
        ASSERT_EQ(ERROR_SUCCESS,
                  m_db->WriteKey(StoreRoot::Settings, path, {{L"v", CStoredValue::FromDword(7)}}));
    ASSERT_EQ(ERROR_SUCCESS, m_db->DeleteKey(StoreRoot::Settings, L"P\\A"));

    std::vector<std::wstring> names;
    ASSERT_EQ(ERROR_SUCCESS, m_db->ListSubKeys(StoreRoot::Settings, L"p", names));
    // The list gives the last path component of direct children only, in order, and "a" is gone
    // from it.
    EXPECT_EQ((std::vector<std::wstring>{L"ab", L"b"}), names);
    CStoredValue v;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, m_db->ReadValue(StoreRoot::Settings, L"p\\a\\deep\\er", L"v", v));
    EXPECT_EQ(ERROR_SUCCESS, m_db->ReadValue(StoreRoot::Settings, L"p\\ab", L"v", v));
    // A second delete finds nothing, and says so instead of reporting success.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, m_db->DeleteKey(StoreRoot::Settings, L"p\\a"));
}

// Names that would change the meaning of SQL pasted together from text, or of a LIKE pattern.
TEST_F(SettingsDb, NamesAreNeverReadAsSqlOrPatterns)
{
    // In a key path the backslash of "back\slash" makes one more level, but in a value name it is
    // a plain character. The same strings serve as both here, and as the data.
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
    // Reading starts only after all writes are done, so damage that a later name does to an
    // earlier one is noticed as well.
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
    // As a LIKE pattern "%" would match "100%" and "_" too, so their survival shows that the
    // delete compared the name literally.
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
        // The flags leave out SQLITE_OPEN_CREATE, so a wrong path fails here instead of making an
        // empty store that nobody reads.
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((m_state.Path() + "/registry.db").c_str(), &other,
                                             SQLITE_OPEN_READWRITE, nullptr));
        // Waits up to 15 seconds for a lock held by another connection instead of failing at once
        // with SQLITE_BUSY.
        sqlite3_busy_timeout(other, 15000);
        char* error = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, sql, nullptr, nullptr, &error)) << (error ? error : "");
        // The message is allocated by SQLite and freed by the caller. It is null after success,
        // which sqlite3_free accepts.
        sqlite3_free(error);
        sqlite3_close(other);
    }
};

TEST_F(SharedConnection, AValueChangedByAnotherWriterIsReadAfterTheConnectionWasOpened)
{
    ASSERT_EQ(ERROR_SUCCESS,
              m_db->WriteKey(StoreRoot::Settings, L"Opt", {{L"Port", CStoredValue::FromDword(1)}}));
    // This handle reads the value before the outside change, so anything the connection remembers
    // from that read would show up as a stale 1 below.
    std::shared_ptr<CSettingsDb> again;
    ASSERT_EQ(ERROR_SUCCESS, CSettingsDb::Open(again));
    CStoredValue v;
    ASSERT_EQ(ERROR_SUCCESS, again->ReadValue(StoreRoot::Settings, L"Opt", L"Port", v));

    // The blob is 2 as four bytes, lowest first, the same bytes that FromDword(2) produces.
    WriteElsewhere("UPDATE store_values SET data = x'02000000' WHERE path = 'Opt' AND name = 'Port'");
    std::shared_ptr<CSettingsDb> later;
    ASSERT_EQ(ERROR_SUCCESS, CSettingsDb::Open(later));
    ASSERT_EQ(ERROR_SUCCESS, later->ReadValue(StoreRoot::Settings, L"Opt", L"Port", v));
    EXPECT_EQ(CStoredValue::FromDword(2).data, v.data);
    // The handle from before the change must see it as well, not only the one opened later.
    ASSERT_EQ(ERROR_SUCCESS, m_db->ReadValue(StoreRoot::Settings, L"Opt", L"Port", v));
    EXPECT_EQ(CStoredValue::FromDword(2).data, v.data);
}

TEST_F(SharedConnection, AStoreFileReplacedUnderTheSamePathIsOpenedAfresh)
{
    ASSERT_EQ(ERROR_SUCCESS,
              m_db->WriteKey(StoreRoot::Settings, L"Old", {{L"v", CStoredValue::FromDword(1)}}));
    // The test lets go of its own reference first. Unlinking removes only the names: a connection
    // still open to the old file could go on reading and writing it, so Open has to notice that
    // the path no longer leads there.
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
    // A write into the unlinked file would succeed too, so the test also checks that a file exists
    // at the path.
    ASSERT_EQ(0, ::stat((m_state.Path() + "/registry.db").c_str(), &st)) << "the new file was not made";
}

TEST_F(SharedConnection, AnotherStateDirectoryGetsItsOwnStore)
{
    ASSERT_EQ(ERROR_SUCCESS,
              m_db->WriteKey(StoreRoot::Settings, L"First", {{L"v", CStoredValue::FromDword(1)}}));
    {
        // While this object lives, the state directory is another one, and Open has to follow it
        // instead of handing back the connection to the first. The handle is declared after it and
        // so is released before the directory is switched back.
        qltest::CScopedStateDir second;
        std::shared_ptr<CSettingsDb> other;
        ASSERT_EQ(ERROR_SUCCESS, CSettingsDb::Open(other));
        CStoredValue v;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, other->ReadValue(StoreRoot::Settings, L"First", L"v", v));
    }
    // With the inner scope ended the first directory applies again, and its data is found
    // unharmed.
    std::shared_ptr<CSettingsDb> back;
    ASSERT_EQ(ERROR_SUCCESS, CSettingsDb::Open(back));
    CStoredValue v;
    EXPECT_EQ(ERROR_SUCCESS, back->ReadValue(StoreRoot::Settings, L"First", L"v", v));
}

// ---- Change stamps and write transactions ----

class StoreChanges : public SettingsDb
{
protected:
    // A connection of its own to the same file: a writer the way another process is one.
    std::shared_ptr<CSettingsDb> OtherConnection()
    {
        // The object is built from a raw handle because CSettingsDb::Open could return the
        // connection that the process already shares, which would not behave as a separate writer.
        // The file has to exist by now, as it does once SetUp has opened the store. The handle is
        // passed on to the object and not closed here.
        sqlite3* handle = nullptr;
        const std::string path = m_state.Path() + "/registry.db";
        EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr));
        sqlite3_busy_timeout(handle, CSettingsDb::kBusyTimeoutMs);
        return std::make_shared<CSettingsDb>(handle, path);
    }
    // Uses EXPECT because ASSERT returns without a value and so only compiles in functions that
    // return void.
    uint64_t Stamp(CSettingsDb& db)
    {
        uint64_t stamp = 0;
        EXPECT_EQ(ERROR_SUCCESS, db.ChangeStamp(stamp));
        return stamp;
    }
    // Stores the number under the fixed value name "v", the name that Get reads, so in these tests
    // one key stands for one number.
    DWORD Put(CSettingsDb& db, const wchar_t* path, DWORD value)
    {
        return db.WriteKey(StoreRoot::Settings, path, {{L"v", CStoredValue::FromDword(value)}});
    }
    // The value as the connection reads it; 0 when there is none.
    DWORD Get(CSettingsDb& db, const wchar_t* path)
    {
        CStoredValue v;
        if (db.ReadValue(StoreRoot::Settings, path, L"v", v) != ERROR_SUCCESS || v.data.size() != 4)
            return 0;
        // Puts the bytes together lowest first: 01 02 00 00 gives 1 + (2 << 8) = 513. Widening to
        // DWORD before the shift keeps the top byte from being shifted into the sign of an int. A
        // stored 0 looks like a missing value, so the tests store other numbers.
        return DWORD{v.data[0]} | (DWORD{v.data[1]} << 8) | (DWORD{v.data[2]} << 16) |
               (DWORD{v.data[3]} << 24);
    }
};

TEST_F(StoreChanges, TheStampChangesWithEveryCommitOfAnyConnectionAndOnlyThen)
{
    // The stamp is compared for equality only. The tests rely on neither its order nor its step.
    const uint64_t start = Stamp(*m_db);
    EXPECT_EQ(start, Stamp(*m_db)) << "reading changes nothing";
    CStoredValue v;
    // The key does not exist, and even a read that fails must leave the stamp alone.
    m_db->ReadValue(StoreRoot::Settings, L"a", L"v", v);
    EXPECT_EQ(start, Stamp(*m_db));

    ASSERT_EQ(ERROR_SUCCESS, Put(*m_db, L"a", 1));
    const uint64_t afterWrite = Stamp(*m_db);
    EXPECT_NE(start, afterWrite) << "a write of this connection";

    // The stamp belongs to the store and not to a connection: a second connection that has written
    // nothing reads the same one.
    auto other = OtherConnection();
    EXPECT_EQ(afterWrite, Stamp(*other)) << "every connection reads the same stamp";
    ASSERT_EQ(ERROR_SUCCESS, Put(*other, L"b", 2));
    const uint64_t afterOther = Stamp(*m_db);
    EXPECT_NE(afterWrite, afterOther) << "a write of another connection";

    // A delete that finds nothing must not pass for a change, or those who watch the stamp would
    // reload for no reason.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, m_db->DeleteKey(StoreRoot::Settings, L"absent"));
    EXPECT_EQ(afterOther, Stamp(*m_db)) << "deleting nothing changes nothing";
    ASSERT_EQ(ERROR_SUCCESS, other->DeleteKey(StoreRoot::Settings, L"a"));
    EXPECT_NE(afterOther, Stamp(*m_db)) << "a delete";
}

TEST_F(StoreChanges, AWriteTransactionIsSeenByNobodyElseUntilItCommits)
{
    auto other = OtherConnection();
    ASSERT_EQ(ERROR_SUCCESS, Put(*m_db, L"k", 1));
    // Taken through the other connection, so that it can be compared later with what that
    // connection sees while the transaction is open.
    const uint64_t before = Stamp(*other);

    ASSERT_EQ(ERROR_SUCCESS, m_db->BeginWrite());
    EXPECT_TRUE(m_db->InWrite());
    ASSERT_EQ(ERROR_SUCCESS, Put(*m_db, L"k", 2));
    ASSERT_EQ(ERROR_SUCCESS, Put(*m_db, L"new", 3));
    EXPECT_EQ(2u, Get(*m_db, L"k")) << "the transaction reads its own writes";
    // The writer's own stamp has already moved, which lets it mark data it read or wrote inside
    // the transaction.
    const uint64_t inside = Stamp(*m_db);
    EXPECT_NE(before, inside);

    // Another connection and another thread of this process read what is committed, at once.
    EXPECT_EQ(1u, Get(*other, L"k"));
    // The reads return at once with the old state: an open write neither blocks readers nor shows
    // them half of its work.
    EXPECT_EQ(before, Stamp(*other));
    DWORD seenByThread = 0;
    bool threadInWrite = true;
    // The thread uses the same CSettingsDb object, so a transaction has to belong to the thread
    // that began it and not to the object as a whole.
    std::thread reader(
        [&]
        {
            seenByThread = Get(*m_db, L"k");
            threadInWrite = m_db->InWrite();
        });
    // The results are plain variables, and joining first makes them readable without further
    // locking.
    reader.join();
    EXPECT_EQ(1u, seenByThread);
    EXPECT_FALSE(threadInWrite);

    ASSERT_EQ(ERROR_SUCCESS, m_db->EndWrite(true));
    EXPECT_FALSE(m_db->InWrite());
    EXPECT_EQ(2u, Get(*other, L"k"));
    EXPECT_EQ(3u, Get(*other, L"new"));
    // Committing adds no change of its own, so what was cached under the inside stamp need not be
    // read again.
    EXPECT_EQ(inside, Stamp(*other)) << "the stamp taken inside stays valid once committed";
}

TEST_F(StoreChanges, ARolledBackTransactionLeavesTheStoreAsItWas)
{
    ASSERT_EQ(ERROR_SUCCESS, Put(*m_db, L"k", 1));
    ASSERT_EQ(ERROR_SUCCESS, m_db->BeginWrite());
    // Two changes, a put and a delete, are made before the stamp is taken. The two puts by the
    // other connection below bring a plain count back to the same number.
    ASSERT_EQ(ERROR_SUCCESS, Put(*m_db, L"k", 2));
    ASSERT_EQ(ERROR_SUCCESS, m_db->DeleteKey(StoreRoot::Settings, L"k"));
    const uint64_t inside = Stamp(*m_db);
    ASSERT_EQ(ERROR_SUCCESS, m_db->EndWrite(false));
    EXPECT_EQ(1u, Get(*m_db, L"k"));

    // Another process now commits one change: the count of changes is what it was inside the
    // rolled back transaction, yet the stamps must differ.
    auto other = OtherConnection();
    ASSERT_EQ(ERROR_SUCCESS, Put(*other, L"k", 5));
    ASSERT_EQ(ERROR_SUCCESS, Put(*other, L"k", 6));
    // If the stamps were equal, data cached inside the undone transaction would be taken for
    // current although the store now holds 6.
    EXPECT_NE(inside, Stamp(*m_db));
}

TEST_F(StoreChanges, NestedTransactionsJoinTheOuterOneAndAnyFailureUndoesAll)
{
    ASSERT_EQ(ERROR_SUCCESS, m_db->BeginWrite());
    ASSERT_EQ(ERROR_SUCCESS, Put(*m_db, L"outer", 1));
    // The second begin on the same thread only goes one level deeper, and each level needs an
    // EndWrite of its own.
    ASSERT_EQ(ERROR_SUCCESS, m_db->BeginWrite());
    ASSERT_EQ(ERROR_SUCCESS, Put(*m_db, L"inner", 2));
    ASSERT_EQ(ERROR_SUCCESS, m_db->EndWrite(true));
    EXPECT_TRUE(m_db->InWrite()) << "the inner end commits nothing";
    auto other = OtherConnection();
    // Get returns 0 for a missing value, so the inner write is still unseen from outside even
    // though its own level ended with success.
    EXPECT_EQ(0u, Get(*other, L"inner"));
    ASSERT_EQ(ERROR_SUCCESS, m_db->EndWrite(true));
    EXPECT_EQ(1u, Get(*other, L"outer"));
    EXPECT_EQ(2u, Get(*other, L"inner"));

    // An inner part that gives up makes the commit of the whole fail.
    ASSERT_EQ(ERROR_SUCCESS, m_db->BeginWrite());
    // Changes a value that is already committed as 1, so that undoing and keeping can be told
    // apart at the end.
    ASSERT_EQ(ERROR_SUCCESS, Put(*m_db, L"outer", 10));
    ASSERT_EQ(ERROR_SUCCESS, m_db->BeginWrite());
    // The inner rollback cannot undo its part alone. It marks the whole transaction as failed and
    // leaves the outer level open.
    ASSERT_EQ(ERROR_SUCCESS, m_db->EndWrite(false));
    // Asking for a commit now rolls back and returns an error, and the transaction is over all the
    // same, as InWrite shows. A caller therefore has to check this result.
    EXPECT_NE(ERROR_SUCCESS, m_db->EndWrite(true));
    EXPECT_FALSE(m_db->InWrite());
    EXPECT_EQ(1u, Get(*other, L"outer"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, m_db->EndWrite(true)) << "no transaction to end";
}

TEST_F(StoreChanges, AFailedWriteInsideMakesTheCommitFailWithItsError)
{
    ASSERT_EQ(ERROR_SUCCESS, Put(*m_db, L"k", 1));
    // A trigger of the test's own makes the next value write fail, as a full disk would.
    auto other = OtherConnection();
    {
        sqlite3* raw = nullptr;
        // A raw handle is used since the trigger is plain SQL that the CSettingsDb calls used here
        // do not offer.
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((m_state.Path() + "/registry.db").c_str(), &raw,
                                             SQLITE_OPEN_READWRITE, nullptr));
        // The trigger fires only for the value name "refused", so Put, which writes "v", still
        // works. RAISE(ABORT) undoes the failing statement but leaves the transaction open, so
        // undoing the earlier write is up to EndWrite.
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_exec(raw,
                               "CREATE TRIGGER refuse BEFORE INSERT ON store_values "
                               "WHEN NEW.name = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                               nullptr, nullptr, nullptr));
        sqlite3_close(raw);
    }
    ASSERT_EQ(ERROR_SUCCESS, m_db->BeginWrite());
    ASSERT_EQ(ERROR_SUCCESS, Put(*m_db, L"k", 2));
    // The result is kept in order to compare it below: the commit has to report this same error
    // and not a general one.
    const DWORD refused =
        m_db->WriteKey(StoreRoot::Settings, L"k", {{L"refused", CStoredValue::FromDword(1)}});
    EXPECT_NE(ERROR_SUCCESS, refused);
    // Even a caller who ignores the failed write learns of it here, because a commit was requested
    // and refused.
    EXPECT_EQ(refused, m_db->EndWrite(true));
    EXPECT_EQ(1u, Get(*other, L"k")) << "the write before the failure went too";
}

TEST_F(StoreChanges, AnotherThreadsTransactionWaitsForTheFirstToEnd)
{
    ASSERT_EQ(ERROR_SUCCESS, m_db->BeginWrite());
    std::atomic<bool> began{false};
    // Starts as something other than ERROR_SUCCESS, so a thread that never got its result cannot
    // look like a success.
    DWORD secondResult = 1;
    std::thread second(
        [&]
        {
            // Blocks until the main thread ends its transaction, although both use the same
            // object.
            secondResult = m_db->BeginWrite();
            began = true;
            if (secondResult == ERROR_SUCCESS)
            {
                // What the first committed is there to build on.
                const DWORD seen = Get(*m_db, L"k");
                // Reads 1 and writes 2. Had it started from the state before the first commit, it
                // would have read 0 and written 1.
                Put(*m_db, L"k", seen + 1);
                m_db->EndWrite(true);
            }
        });
    ASSERT_EQ(ERROR_SUCCESS, Put(*m_db, L"k", 1));
    // Gives the second thread time to reach BeginWrite. If it did not wait there, the flag would
    // be set by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(began) << "the second transaction began inside the first";
    // Has to come before the join: the second thread waits for this end, so joining first would
    // block both for as long as it waits.
    ASSERT_EQ(ERROR_SUCCESS, m_db->EndWrite(true));
    second.join();
    EXPECT_EQ(ERROR_SUCCESS, secondResult);
    EXPECT_EQ(2u, Get(*m_db, L"k"));
}

TEST_F(StoreChanges, ATransactionWaitsForAnotherProcessThatHoldsTheStore)
{
    auto other = OtherConnection();
    // Tells the main thread that the lock is really held, so that its time measurement does not
    // begin too early.
    std::atomic<bool> holding{false};
    std::thread holder(
        [&]
        {
            // Begin, write and end all run on this thread, since a transaction belongs to the
            // thread that began it.
            EXPECT_EQ(ERROR_SUCCESS, other->BeginWrite());
            EXPECT_EQ(ERROR_SUCCESS, Put(*other, L"k", 1));
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            other->EndWrite(true);
        });
    while (!holding)
        std::this_thread::yield();
    // A steady clock is used because the wall clock may be set forward or back during the wait.
    const auto start = std::chrono::steady_clock::now();
    const DWORD began = m_db->BeginWrite();
    const auto waited = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying
    // a thread that can still be joined ends the program.
    holder.join();
    ASSERT_EQ(ERROR_SUCCESS, began);
    // The holder sleeps 300 ms after raising the flag. Asking for only 200 leaves room for a late
    // start of the measurement.
    EXPECT_GE(waited, std::chrono::milliseconds(200)) << "it did not wait for the other writer";
    EXPECT_EQ(1u, Get(*m_db, L"k")) << "the transaction starts from what the other committed";
    EXPECT_EQ(ERROR_SUCCESS, m_db->EndWrite(true));
}

// A store made before the change count existed: it opens, keeps what it holds, and counts from then on.
TEST(StoreChangesUpgrade, AStoreWithoutTheChangeCountOpensAndCounts)
{
    // No fixture here: it would open the store in SetUp and create the current tables before the
    // older ones could be laid down.
    qltest::CScopedStateDir state;
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((state.Path() + "/registry.db").c_str(), &raw,
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
        // SQLite creates the file with wider permissions under a usual umask. The mode is set
        // before WAL is switched on, as SQLite gives the log file the mode of the database.
        ASSERT_EQ(::chmod((state.Path() + "/registry.db").c_str(), 0600), 0);
        const char* const older[] = {
            "PRAGMA journal_mode=WAL",
            "CREATE TABLE store_keys(root INTEGER NOT NULL, path TEXT NOT NULL COLLATE NOCASE, parent TEXT "
            "NOT "
            "NULL COLLATE NOCASE, name TEXT NOT NULL, PRIMARY KEY(root, path)) WITHOUT ROWID",
            "CREATE INDEX store_keys_parent ON store_keys(root, parent)",
            "CREATE TABLE store_values(root INTEGER NOT NULL, path TEXT NOT NULL COLLATE NOCASE, name TEXT "
            "NOT "
            "NULL COLLATE NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(root, path, name)) "
            "WITHOUT ROWID",
            "INSERT INTO store_keys VALUES(2, 'old', '', 'old')",
            "INSERT INTO store_values VALUES(2, 'old', 'v', 4, x'07000000')",
        };
        // The order matters: the tables have to exist before the index and the rows. Root 2 is
        // where StoreRoot::Settings looks, and the blob is 7 with its lowest byte first.
        for (const char* sql : older)
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, sql, nullptr, nullptr, nullptr)) << sql;
        // Closed before Open, so the store is found as a finished file with no other user.
        sqlite3_close(raw);
    }
    std::shared_ptr<CSettingsDb> db;
    ASSERT_EQ(ERROR_SUCCESS, CSettingsDb::Open(db));
    CStoredValue v;
    ASSERT_EQ(ERROR_SUCCESS, db->ReadValue(StoreRoot::Settings, L"old", L"v", v));
    EXPECT_EQ(CStoredValue::FromDword(7).data, v.data);
    uint64_t before = 0;
    // The stamp has to be readable before the first write, even though the older file held nothing
    // for it.
    ASSERT_EQ(ERROR_SUCCESS, db->ChangeStamp(before));
    ASSERT_EQ(ERROR_SUCCESS, db->WriteKey(StoreRoot::Settings, L"old", {{L"v", CStoredValue::FromDword(8)}}));
    uint64_t after = 0;
    ASSERT_EQ(ERROR_SUCCESS, db->ChangeStamp(after));
    EXPECT_NE(before, after);
}
} // namespace
