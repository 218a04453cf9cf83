#include "platform/zblib/settings_db.h"

#include "platform/win/state_dir.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/sqlite_statement.h"
#include "platform/zblib/text_convert.h"
#include "platform/zblib/trace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace zbLib
{
namespace
{
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS store_keys("
    " root INTEGER NOT NULL,"
    " path TEXT NOT NULL COLLATE NOCASE,"
    " parent TEXT NOT NULL COLLATE NOCASE,"
    " name TEXT NOT NULL,"
    " PRIMARY KEY(root, path)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS store_keys_parent ON store_keys(root, parent)",
    "CREATE TABLE IF NOT EXISTS store_values("
    " root INTEGER NOT NULL,"
    " path TEXT NOT NULL COLLATE NOCASE,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(root, path, name)) WITHOUT ROWID",
    // One row: how many changes were committed, so that a reader can tell cheaply whether
    // what it holds is still what is stored. A store made before it starts with none.
    "CREATE TABLE IF NOT EXISTS store_changes(id INTEGER PRIMARY KEY, count INTEGER NOT NULL)",
};
// How many of the tables and indexes above the store has.
constexpr const char* kSchemaPresent = "SELECT count(*) FROM sqlite_master WHERE name IN "
                                       "('store_keys', 'store_keys_parent', 'store_values', 'store_changes')";

// The savepoint of one change inside a write transaction.
constexpr const char* kChangeSavepoint = "SAVEPOINT store_change";
constexpr const char* kChangeRelease = "RELEASE store_change";
constexpr const char* kChangeUndo = "ROLLBACK TO store_change";

// The stamp: the count of committed changes, with the rolled back write transactions of this
// process above it, so that a stamp taken inside a transaction that did not commit never
// equals one taken later.
constexpr int kRollbackShift = 48;
constexpr uint64_t kCountMask = (uint64_t{1} << kRollbackShift) - 1;

std::string Utf8(std::wstring_view text)
{
    return WideToUtf8(text);
}

// The parent path and the last component of a normalized path.
void SplitPath(const std::wstring& path, std::wstring& parent, std::wstring& name)
{
    const size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos)
    {
        parent.clear();
        name = path;
    }
    else
    {
        parent = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

bool IsBusy(int rc)
{
    return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
}

// The error number of a failed SQLite call, so that its callers can say what is wrong: a disk
// that is full, a file that is not a (whole) database, a file that may not be written, a store
// that another process holds. sysErrno is the system's error of the call, 0 when unknown.
DWORD ErrorFromSqlite(int rc, int sysErrno)
{
    if (IsBusy(rc))
        return CSettingsDb::kErrorBusy;
    switch (rc & 0xFF)
    {
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return ERROR_FILE_CORRUPT;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_WRITE_PROTECT;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
        if (sysErrno == ENOSPC || sysErrno == EDQUOT)
            return ERROR_DISK_FULL;
        if (sysErrno == EACCES || sysErrno == EPERM || sysErrno == EROFS)
            return ERROR_WRITE_PROTECT;
        return ERROR_INVALID_DATA;
    default:
        return ERROR_INVALID_DATA;
    }
}

// The connection of the store last opened, kept for the process: opening it and checking its
// schema cost far more than the registry reads that ask for it, once per connection set-up.
// Sharing it hides nothing: SQLite sees other processes' commits at the start of every
// statement, and no statement outlives the call that made it. A file replaced under the same
// path has another identity and gets a connection of its own; a forked child never uses its
// parent's connection.
struct CSharedConnection
{
    std::mutex lock;
    pid_t pid = 0;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    std::shared_ptr<CSettingsDb> db;
};

CSharedConnection& Shared()
{
    static CSharedConnection shared;
    return shared;
}

bool FileIdentity(const std::string& path, dev_t& device, ino_t& inode)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}
} // namespace

CStoredValue CStoredValue::FromDword(DWORD value)
{
    CStoredValue v;
    v.type = kValueDword;
    v.data = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
              static_cast<BYTE>(value >> 24)};
    return v;
}

CStoredValue CStoredValue::FromString(std::wstring_view text)
{
    CStoredValue v;
    v.type = kValueString;
    const std::string utf8 = WideToUtf8(text);
    v.data.assign(utf8.begin(), utf8.end());
    return v;
}

CStoredValue CStoredValue::FromBinary(const BYTE* data, size_t size)
{
    CStoredValue v;
    v.type = kValueBinary;
    if (size > 0)
        v.data.assign(data, data + size);
    return v;
}

std::wstring NormalizeKeyPath(std::wstring_view path)
{
    std::wstring out;
    size_t i = 0;
    while (i < path.size())
    {
        const size_t end = std::min(path.find(L'\\', i), path.size());
        if (end > i)
        {
            if (!out.empty())
                out += L'\\';
            out.append(path.substr(i, end - i));
        }
        i = end + 1;
    }
    return out;
}

CSettingsDb::CSettingsDb(sqlite3* db, std::string path) : m_db(db), m_path(std::move(path)), m_statements(db)
{
}

CSettingsDb::~CSettingsDb()
{
    m_statements.Clear();
    sqlite3_close_v2(m_db);
    m_writeStatements.reset();
    if (m_writeDb != nullptr)
        sqlite3_close_v2(m_writeDb);
}

DWORD CSettingsDb::Open(std::shared_ptr<CSettingsDb>& db)
{
    db.reset();
    std::string path;
    // Made here first so that it is 0600 from the start; SQLite gives its WAL and
    // shared-memory files the mode of the database file.
    DWORD err = win::EnsureStateFile(kFileName, path);
    if (err != ERROR_SUCCESS)
    {
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Failed to create the settings store: %lu", err);
        return err;
    }
    dev_t device = 0;
    ino_t inode = 0;
    if (!FileIdentity(path, device, inode))
        return OpenConnection(path, db);

    CSharedConnection& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    const pid_t pid = ::getpid();
    if (shared.db && shared.pid == pid && shared.path == path && shared.device == device &&
        shared.inode == inode)
    {
        db = shared.db;
        return ERROR_SUCCESS;
    }
    err = OpenConnection(path, db);
    // A forked child leaves its parent's connection alone, neither using nor closing it.
    if (err == ERROR_SUCCESS && (!shared.db || shared.pid == pid))
    {
        shared.pid = pid;
        shared.path = path;
        shared.device = device;
        shared.inode = inode;
        shared.db = db;
    }
    return err;
}

DWORD CSettingsDb::OpenHandle(const std::string& path, sqlite3** handle)
{
    *handle = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK)
    {
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Failed to open the settings store: %hs",
                 sqlite3_errstr(rc));
        const int sysErrno = *handle != nullptr ? sqlite3_system_errno(*handle) : 0;
        sqlite3_close_v2(*handle);
        *handle = nullptr;
        return ErrorFromSqlite(rc, sysErrno);
    }
    sqlite3_busy_timeout(*handle, kBusyTimeoutMs);
    sqlite3_extended_result_codes(*handle, 1);
    return ERROR_SUCCESS;
}

DWORD CSettingsDb::OpenConnection(const std::string& path, std::shared_ptr<CSettingsDb>& db)
{
    sqlite3* handle = nullptr;
    DWORD err = OpenHandle(path, &handle);
    if (err != ERROR_SUCCESS)
        return err;
    auto opened = std::make_shared<CSettingsDb>(handle, path);
    err = opened->InitSchema();
    if (err != ERROR_SUCCESS)
        return err;
    db = std::move(opened);
    return ERROR_SUCCESS;
}

DWORD CSettingsDb::Failure(int rc, const char* what)
{
    ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Settings store: %hs failed: %hs", what, sqlite3_errstr(rc));
    // The system error of the connection the calling thread used: its write transaction's or
    // the shared one.
    return ErrorFromSqlite(rc, sqlite3_system_errno(InWrite() ? m_writeDb : m_db));
}

DWORD CSettingsDb::Exec(CSqliteStatementCache& statements, const char* sql)
{
    CSqliteStatement stmt(statements, sql);
    int rc = stmt.Step();
    while (rc == SQLITE_ROW)
        rc = stmt.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : Failure(rc, sql);
}

CSettingsDb::CLink CSettingsDb::Link()
{
    if (InWrite())
        return CLink{m_writeDb, *m_writeStatements, std::unique_lock<std::mutex>(), true};
    return CLink{m_db, m_statements, std::unique_lock<std::mutex>(m_lock), false};
}

DWORD CSettingsDb::BeginChange(CLink& link)
{
    // IMMEDIATE takes the write lock up front, so that the busy time-out applies instead of
    // a deadlock between two readers that both want to write.
    return Exec(link.statements, link.inWrite ? kChangeSavepoint : "BEGIN IMMEDIATE");
}

DWORD CSettingsDb::CommitChange(CLink& link)
{
    CSqliteStatement count(link.statements, "INSERT INTO store_changes(id, count) VALUES(1, 1) "
                                            "ON CONFLICT(id) DO UPDATE SET count = count + 1");
    const int rc = count.Step();
    if (rc != SQLITE_DONE)
        return Rollback(link, Failure(rc, "change count"));
    const DWORD err = Exec(link.statements, link.inWrite ? kChangeRelease : "COMMIT");
    return err == ERROR_SUCCESS ? err : Rollback(link, err);
}

DWORD CSettingsDb::Rollback(CLink& link, DWORD err)
{
    if (link.inWrite)
    {
        // Only this change is undone; SQLite may have ended the whole transaction already
        // (a full disk does), and either way the transaction must not commit.
        if (!sqlite3_get_autocommit(link.db))
        {
            sqlite3_exec(link.db, kChangeUndo, nullptr, nullptr, nullptr);
            sqlite3_exec(link.db, kChangeRelease, nullptr, nullptr, nullptr);
        }
        if (!m_writeDoomed)
            m_writeFailure = err;
        m_writeDoomed = true;
        return err;
    }
    if (!sqlite3_get_autocommit(link.db))
        sqlite3_exec(link.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
}

DWORD CSettingsDb::BeginWrite()
{
    if (InWrite())
    {
        ++m_writeDepth;
        return ERROR_SUCCESS;
    }
    // Another thread of this process writes: wait for it as for another process.
    {
        std::unique_lock<std::mutex> gate(m_writeGate);
        if (!m_writeFree.wait_for(gate, std::chrono::milliseconds(kBusyTimeoutMs),
                                  [this] { return !m_writeBusy; }))
        {
            ZB_TRACE(LibraryTrace(), TraceLevel::Error,
                     L"Settings store: another thread held the write transaction past the busy time-out");
            return kErrorBusy;
        }
        m_writeBusy = true;
    }
    DWORD err = ERROR_SUCCESS;
    if (m_writeDb == nullptr)
    {
        err = OpenHandle(m_path, &m_writeDb);
        if (err == ERROR_SUCCESS)
        {
            m_writeStatements = std::make_unique<CSqliteStatementCache>(m_writeDb);
            err = Exec(*m_writeStatements, "PRAGMA synchronous=FULL");
        }
        if (err != ERROR_SUCCESS)
        {
            m_writeStatements.reset();
            sqlite3_close_v2(m_writeDb);
            m_writeDb = nullptr;
        }
    }
    if (err == ERROR_SUCCESS)
        err = Exec(*m_writeStatements, "BEGIN IMMEDIATE");
    if (err != ERROR_SUCCESS)
    {
        ReleaseWrite();
        return err;
    }
    m_writeDepth = 1;
    m_writeDoomed = false;
    m_writeFailure = ERROR_SUCCESS;
    m_writeOwner.store(std::this_thread::get_id());
    return ERROR_SUCCESS;
}

DWORD CSettingsDb::EndWrite(bool commit)
{
    if (!InWrite())
    {
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Settings store: no write transaction to end");
        return ERROR_INVALID_PARAMETER;
    }
    if (--m_writeDepth > 0)
    {
        if (!commit && !m_writeDoomed)
        {
            m_writeDoomed = true;
            m_writeFailure = ERROR_CANCELLED;
        }
        return ERROR_SUCCESS;
    }
    DWORD result = ERROR_SUCCESS;
    bool committed = false;
    if (commit && !m_writeDoomed)
    {
        result = Exec(*m_writeStatements, "COMMIT");
        committed = result == ERROR_SUCCESS;
    }
    else if (commit)
    {
        result = m_writeFailure;
    }
    if (!committed)
    {
        if (!sqlite3_get_autocommit(m_writeDb))
            sqlite3_exec(m_writeDb, "ROLLBACK", nullptr, nullptr, nullptr);
        ++m_rollbacks;
    }
    m_writeOwner.store(std::thread::id());
    ReleaseWrite();
    return result;
}

void CSettingsDb::ReleaseWrite()
{
    {
        std::lock_guard<std::mutex> gate(m_writeGate);
        m_writeBusy = false;
    }
    m_writeFree.notify_one();
}

DWORD CSettingsDb::ChangeStamp(uint64_t& stamp)
{
    stamp = 0;
    CLink link = Link();
    CSqliteStatement stmt(link.statements, "SELECT count FROM store_changes WHERE id = 1");
    const int rc = stmt.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return Failure(rc, "change count lookup");
    const uint64_t count = rc == SQLITE_ROW ? static_cast<uint64_t>(stmt.ColumnInt(0)) : 0;
    stamp = (m_rollbacks.load() << kRollbackShift) | (count & kCountMask);
    return ERROR_SUCCESS;
}

DWORD CSettingsDb::InitSchema()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Switching to WAL needs a moment alone with the file; a process opening at the same
    // time may hold it briefly, so try again before giving up.
    int rc = SQLITE_BUSY;
    for (int attempt = 0; attempt < 50 && IsBusy(rc); ++attempt)
    {
        CSqliteStatement wal(m_db, "PRAGMA journal_mode=WAL");
        rc = wal.Step();
        if (rc == SQLITE_ROW)
            rc = SQLITE_OK;
        if (IsBusy(rc))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (rc != SQLITE_OK)
        return Failure(rc, "journal_mode");
    DWORD err = Exec(m_statements, "PRAGMA synchronous=FULL");
    if (err != ERROR_SUCCESS)
        return err;
    // A store that has its schema is only read: opening it then needs no write lock, so a
    // store another process holds, or a full disk, does not stop a reader.
    {
        CSqliteStatement present(m_statements, kSchemaPresent);
        const int found = present.Step();
        if (found != SQLITE_ROW)
            return Failure(found, "schema lookup");
        if (present.ColumnInt(0) == static_cast<int64_t>(std::size(kSchema)))
            return ERROR_SUCCESS;
    }
    CLink link{m_db, m_statements, std::unique_lock<std::mutex>(), false};
    err = Exec(m_statements, "BEGIN IMMEDIATE");
    if (err != ERROR_SUCCESS)
        return err;
    for (const char* sql : kSchema)
    {
        err = Exec(m_statements, sql);
        if (err != ERROR_SUCCESS)
            return Rollback(link, err);
    }
    err = Exec(m_statements, "COMMIT");
    return err == ERROR_SUCCESS ? err : Rollback(link, err);
}

DWORD CSettingsDb::KeyExists(StoreRoot root, std::wstring_view path, bool& exists)
{
    exists = false;
    const std::wstring key = NormalizeKeyPath(path);
    if (key.empty())
    {
        exists = true; // the root itself
        return ERROR_SUCCESS;
    }
    CLink link = Link();
    CSqliteStatement stmt(link.statements, "SELECT 1 FROM store_keys WHERE root = ?1 AND path = ?2");
    stmt.Bind(1, static_cast<int64_t>(root));
    stmt.Bind(2, Utf8(key));
    const int rc = stmt.Step();
    if (rc == SQLITE_ROW)
        exists = true;
    else if (rc != SQLITE_DONE)
        return Failure(rc, "key lookup");
    return ERROR_SUCCESS;
}

DWORD CSettingsDb::ReadValue(StoreRoot root, std::wstring_view path, std::wstring_view name,
                             CStoredValue& value)
{
    CLink link = Link();
    CSqliteStatement stmt(link.statements,
                          "SELECT type, data FROM store_values WHERE root = ?1 AND path = ?2 AND name = ?3");
    stmt.Bind(1, static_cast<int64_t>(root));
    stmt.Bind(2, Utf8(NormalizeKeyPath(path)));
    stmt.Bind(3, Utf8(name));
    const int rc = stmt.Step();
    if (rc == SQLITE_DONE)
        return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW)
        return Failure(rc, "value lookup");
    value.type = static_cast<DWORD>(stmt.ColumnInt(0));
    value.data = stmt.ColumnBlob(1);
    return ERROR_SUCCESS;
}

DWORD CSettingsDb::ListSubKeys(StoreRoot root, std::wstring_view path, std::vector<std::wstring>& names)
{
    names.clear();
    CLink link = Link();
    CSqliteStatement stmt(link.statements,
                          "SELECT name FROM store_keys WHERE root = ?1 AND parent = ?2 ORDER BY name");
    stmt.Bind(1, static_cast<int64_t>(root));
    stmt.Bind(2, Utf8(NormalizeKeyPath(path)));
    int rc = stmt.Step();
    for (; rc == SQLITE_ROW; rc = stmt.Step())
        names.push_back(Utf8ToWide(stmt.ColumnText(0)));
    if (rc != SQLITE_DONE)
    {
        names.clear();
        return Failure(rc, "sub-key listing");
    }
    return ERROR_SUCCESS;
}

DWORD CSettingsDb::WriteKey(StoreRoot root, std::wstring_view path, const std::vector<CValueChange>& changes)
{
    const std::wstring key = NormalizeKeyPath(path);
    if (key.empty())
        return ERROR_INVALID_PARAMETER;
    CLink link = Link();
    DWORD err = BeginChange(link);
    if (err != ERROR_SUCCESS)
        return err;

    // The key and each missing ancestor; an existing key keeps the case it was made with.
    std::wstring current = key;
    while (!current.empty())
    {
        std::wstring parent;
        std::wstring name;
        SplitPath(current, parent, name);
        CSqliteStatement insert(link.statements, "INSERT OR IGNORE INTO store_keys(root, path, parent, name) "
                                                 "VALUES(?1, ?2, ?3, ?4)");
        insert.Bind(1, static_cast<int64_t>(root));
        insert.Bind(2, Utf8(current));
        insert.Bind(3, Utf8(parent));
        insert.Bind(4, Utf8(name));
        const int rc = insert.Step();
        if (rc != SQLITE_DONE)
            return Rollback(link, Failure(rc, "key insert"));
        current = parent;
    }

    const std::string keyUtf8 = Utf8(key);
    for (const CValueChange& change : changes)
    {
        if (change.value.has_value())
        {
            CSqliteStatement put(link.statements,
                                 "INSERT INTO store_values(root, path, name, type, data) "
                                 "VALUES(?1, ?2, ?3, ?4, ?5) "
                                 "ON CONFLICT(root, path, name) DO UPDATE SET type = ?4, data = ?5");
            put.Bind(1, static_cast<int64_t>(root));
            put.Bind(2, keyUtf8);
            put.Bind(3, Utf8(change.name));
            put.Bind(4, static_cast<int64_t>(change.value->type));
            put.BindBlob(5, change.value->data);
            const int rc = put.Step();
            if (rc != SQLITE_DONE)
                return Rollback(link, Failure(rc, "value write"));
        }
        else
        {
            CSqliteStatement del(link.statements,
                                 "DELETE FROM store_values WHERE root = ?1 AND path = ?2 AND name = ?3");
            del.Bind(1, static_cast<int64_t>(root));
            del.Bind(2, keyUtf8);
            del.Bind(3, Utf8(change.name));
            const int rc = del.Step();
            if (rc != SQLITE_DONE)
                return Rollback(link, Failure(rc, "value delete"));
        }
    }
    return CommitChange(link);
}

DWORD CSettingsDb::DeleteKey(StoreRoot root, std::wstring_view path)
{
    const std::wstring key = NormalizeKeyPath(path);
    if (key.empty())
        return ERROR_INVALID_PARAMETER;
    const std::string keyUtf8 = Utf8(key);
    const std::string prefix = Utf8(key + L'\\');
    // substr counts characters; a wide character here is one code point.
    const auto prefixChars = static_cast<int64_t>(key.size() + 1);

    CLink link = Link();
    DWORD err = BeginChange(link);
    if (err != ERROR_SUCCESS)
        return err;
    int removedKeys = 0;
    {
        CSqliteStatement values(link.statements, "DELETE FROM store_values WHERE root = ?1 AND "
                                                 "(path = ?2 OR substr(path, 1, ?3) = ?4 COLLATE NOCASE)");
        values.Bind(1, static_cast<int64_t>(root));
        values.Bind(2, keyUtf8);
        values.Bind(3, prefixChars);
        values.Bind(4, prefix);
        int rc = values.Step();
        if (rc != SQLITE_DONE)
            return Rollback(link, Failure(rc, "value removal"));
        CSqliteStatement keys(link.statements, "DELETE FROM store_keys WHERE root = ?1 AND "
                                               "(path = ?2 OR substr(path, 1, ?3) = ?4 COLLATE NOCASE)");
        keys.Bind(1, static_cast<int64_t>(root));
        keys.Bind(2, keyUtf8);
        keys.Bind(3, prefixChars);
        keys.Bind(4, prefix);
        rc = keys.Step();
        if (rc != SQLITE_DONE)
            return Rollback(link, Failure(rc, "key removal"));
        removedKeys = sqlite3_changes(link.db);
    }
    if (removedKeys == 0)
    {
        // Nothing was there: nothing changed, and no reader needs to read again.
        err = Exec(link.statements, link.inWrite ? kChangeRelease : "COMMIT");
        return err == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : Rollback(link, err);
    }
    err = CommitChange(link);
    return err;
}
} // namespace zbLib
