// A prepared SQLite statement. Values only ever reach SQL through the Bind calls.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zbLib
{
// Prepared statements of one connection kept for reuse, by their SQL text: preparing cost
// more than running the short statements of the store. Not locked: the connection's owner
// serialises its use. A statement comes back reset and unbound, so that none holds a read
// transaction open between calls.
class CSqliteStatementCache
{
public:
    explicit CSqliteStatementCache(sqlite3* db) : m_db(db) {}
    ~CSqliteStatementCache() { Clear(); }
    CSqliteStatementCache(const CSqliteStatementCache&) = delete;
    CSqliteStatementCache& operator=(const CSqliteStatementCache&) = delete;

    // A statement for sql out of the cache, or newly prepared: SQLITE_OK or the prepare's error.
    int Take(const char* sql, sqlite3_stmt** stmt);
    // Reset and kept, or finalized when the cache holds one for the text already.
    void Give(const char* sql, sqlite3_stmt* stmt);
    // Finalizes every kept statement.
    void Clear();

private:
    sqlite3* m_db;
    std::unordered_map<std::string, sqlite3_stmt*> m_free;
};

class CSqliteStatement
{
public:
    CSqliteStatement(sqlite3* db, const char* sql);
    // Taken from the cache and given back to it when done.
    CSqliteStatement(CSqliteStatementCache& cache, const char* sql);
    ~CSqliteStatement();
    CSqliteStatement(const CSqliteStatement&) = delete;
    CSqliteStatement& operator=(const CSqliteStatement&) = delete;

    // SQLITE_OK once prepared, or the error of the prepare.
    int Status() const { return m_status; }

    // Parameters are numbered from 1. A failed bind makes Step fail.
    void Bind(int index, int64_t value);
    void Bind(int index, std::string_view text);
    void BindBlob(int index, const std::vector<uint8_t>& bytes);

    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step();
    int64_t ColumnInt(int column) const;
    std::string ColumnText(int column) const;
    std::vector<uint8_t> ColumnBlob(int column) const;

private:
    void NoteBind(int rc);

    sqlite3_stmt* m_stmt = nullptr;
    int m_status = SQLITE_OK;
    CSqliteStatementCache* m_cache = nullptr;
    const char* m_sql = nullptr;
};
} // namespace zbLib
