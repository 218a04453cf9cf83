// The machine's store: one SQLite database, <state>/registry.db, shared by the registry
// and the settings manager. Keys are backslash-separated paths, compared without regard
// to (ASCII) case; each key holds typed values by name. The registry's HKLM keys and the
// settings paths are separate roots. Every change is one transaction, so a crash leaves
// either the old or the new state; every statement binds its values as parameters.
//
// Several processes share the file. A caller that keeps what it read (the trust list) asks for
// the change stamp to learn cheaply whether anything was committed since, and a caller that
// must read, change and write back a value without losing another process's change does it
// inside a write transaction (BeginWrite, EndWrite).
#pragma once

#include "platform/win/win_types.h"

#include "platform/zblib/sqlite_statement.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zbLib
{
enum class StoreRoot : int
{
    Registry = 1, // HKEY_LOCAL_MACHINE
    Settings = 2, // the settings manager's paths
};

// Value types, numbered as the registry numbers them.
constexpr DWORD kValueString = 1; // REG_SZ
constexpr DWORD kValueBinary = 3; // REG_BINARY
constexpr DWORD kValueDword = 4;  // REG_DWORD

// A stored value: DWORDs as four little-endian bytes, strings as UTF-8, binary as given.
struct CStoredValue
{
    DWORD type = kValueBinary;
    std::vector<BYTE> data;

    static CStoredValue FromDword(DWORD value);
    static CStoredValue FromString(std::wstring_view text);
    static CStoredValue FromBinary(const BYTE* data, size_t size);
};

// One value to write (or, without a value, to remove) in a key.
struct CValueChange
{
    std::wstring name;
    std::optional<CStoredValue> value;
};

// The canonical form of a key path: no empty components, no leading or trailing backslash.
std::wstring NormalizeKeyPath(std::wstring_view path);

// Results are Win32 error numbers: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a missing key or
// value, ERROR_BUSY when another writer held the store past the busy time-out, ERROR_DISK_FULL
// when the disk is full, ERROR_FILE_CORRUPT when the file is not a (whole) database,
// ERROR_WRITE_PROTECT when it may not be opened or written, and ERROR_INVALID_DATA (or the
// file error) when the database cannot be used otherwise.
class CSettingsDb
{
public:
    static constexpr DWORD kErrorBusy = 170;
    static constexpr int kBusyTimeoutMs = 15000;
    static constexpr const char* kFileName = "registry.db";

    // Opens (creating if needed) the store in the current state directory. Callers in one
    // process share one connection to the same file.
    static DWORD Open(std::shared_ptr<CSettingsDb>& db);

    CSettingsDb(sqlite3* db, std::string path); // takes over the connection
    ~CSettingsDb();
    CSettingsDb(const CSettingsDb&) = delete;
    CSettingsDb& operator=(const CSettingsDb&) = delete;

    const std::string& FilePath() const { return m_path; }

    DWORD KeyExists(StoreRoot root, std::wstring_view path, bool& exists);
    DWORD ReadValue(StoreRoot root, std::wstring_view path, std::wstring_view name, CStoredValue& value);
    // The names of the key's direct sub-keys, sorted; none for a missing key.
    DWORD ListSubKeys(StoreRoot root, std::wstring_view path, std::vector<std::wstring>& names);
    // Creates the key with its missing ancestors and applies the changes, in one transaction.
    DWORD WriteKey(StoreRoot root, std::wstring_view path, const std::vector<CValueChange>& changes);
    // Removes the key with its values and every sub-key. ERROR_FILE_NOT_FOUND when it was absent.
    DWORD DeleteKey(StoreRoot root, std::wstring_view path);

    // Begins a write transaction of the calling thread over the whole store, holding the
    // store's write lock from the start (BEGIN IMMEDIATE): until the matching EndWrite every
    // call of this thread reads and writes inside it, and nested BeginWrite calls join it. It
    // runs on a connection of its own, so that the process's other threads neither see it
    // before it commits nor write into it; they wait for it as another process waits, and a
    // store held past the busy time-out gives ERROR_BUSY.
    DWORD BeginWrite();
    // Ends the calling thread's write: the outermost call commits when commit is true and no
    // write inside failed, and rolls back otherwise. Asked to commit after a failed write, it
    // rolls back and gives that write's error.
    DWORD EndWrite(bool commit);
    // Whether the calling thread is inside its write transaction.
    bool InWrite() const { return m_writeOwner.load() == std::this_thread::get_id(); }
    // A stamp of what the store holds: it changes with every commit of any process and with
    // every write transaction of this process that was rolled back, so that two equal stamps
    // mean nothing changed in between. Inside the caller's write transaction it counts that
    // transaction's own writes, and stays valid once they are committed.
    DWORD ChangeStamp(uint64_t& stamp);

private:
    // One connection's handle and prepared statements, locked for the call that uses it.
    struct CLink
    {
        sqlite3* db;
        CSqliteStatementCache& statements;
        std::unique_lock<std::mutex> guard;
        bool inWrite; // the calling thread's write transaction
    };

    static DWORD OpenConnection(const std::string& path, std::shared_ptr<CSettingsDb>& db);
    static DWORD OpenHandle(const std::string& path, sqlite3** handle);
    DWORD InitSchema();
    // The connection of the calling thread: its write transaction's, else the shared one.
    CLink Link();
    DWORD Exec(CSqliteStatementCache& statements, const char* sql);
    DWORD Failure(int rc, const char* what);
    // Starts, ends and undoes one change (a key written or deleted): a transaction of its own,
    // or a savepoint inside the caller's write transaction. The commit counts the change.
    DWORD BeginChange(CLink& link);
    DWORD CommitChange(CLink& link);
    DWORD Rollback(CLink& link, DWORD err);
    // Lets the next thread that waits for the write transaction have it.
    void ReleaseWrite();

    sqlite3* m_db;
    std::string m_path;
    std::mutex m_lock;
    CSqliteStatementCache m_statements; // used under m_lock

    // The write transaction: one thread at a time owns it and its connection; the others
    // wait for m_writeFree.
    std::mutex m_writeGate;
    std::condition_variable m_writeFree;
    bool m_writeBusy = false; // under m_writeGate
    std::atomic<std::thread::id> m_writeOwner{};
    sqlite3* m_writeDb = nullptr;
    std::unique_ptr<CSqliteStatementCache> m_writeStatements;
    int m_writeDepth = 0;       // nested BeginWrite calls of the owner
    bool m_writeDoomed = false; // a write failed or a nested EndWrite did not commit
    DWORD m_writeFailure = 0;   // the first failed write's error
    std::atomic<uint64_t> m_rollbacks{0};
};
} // namespace zbLib
