// The machine's store: one SQLite database, <state>/registry.db, shared by the registry
// and the settings manager. Keys are backslash-separated paths, compared without regard
// to (ASCII) case; each key holds typed values by name. The registry's HKLM keys and the
// settings paths are separate roots. Every change is one transaction, so a crash leaves
// either the old or the new state; every statement binds its values as parameters.
#pragma once

#include "platform/win/win_types.h"

#include "platform/zblib/sqlite_statement.h"

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

private:
    static DWORD OpenConnection(const std::string& path, std::shared_ptr<CSettingsDb>& db);
    DWORD InitSchema();
    DWORD Exec(const char* sql);
    DWORD Failure(int rc, const char* what);
    DWORD Rollback(DWORD err);

    sqlite3* m_db;
    std::string m_path;
    std::mutex m_lock;
    CSqliteStatementCache m_statements; // used under m_lock
};
} // namespace zbLib
