/*
 * Prepares an SQLite statement, binds values, steps it and reads its columns, keeping the first
 * prepare or bind error so that Step reports it instead of running. A statement made through the
 * cache is on loan: Take removes it from the free map and the destructor gives it back. Columns
 * are read after a Step that gave SQLITE_ROW.
 */
#include "platform/zblib/sqlite_statement.h"

namespace zbLib
{
CSqliteStatement::CSqliteStatement(sqlite3* db, const char* sql)
{
    m_status = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    // SQLite answers SQLITE_OK with a null statement for empty or comment-only SQL; the changed
    // status keeps Step from running it.
    if (m_status == SQLITE_OK && m_stmt == nullptr)
        m_status = SQLITE_MISUSE;
}

// Only the pointer to sql is kept, so the text and the cache must both outlive this object.
CSqliteStatement::CSqliteStatement(CSqliteStatementCache& cache, const char* sql)
    : m_cache(&cache), m_sql(sql)
{
    m_status = cache.Take(sql, &m_stmt);
    if (m_status == SQLITE_OK && m_stmt == nullptr)
        m_status = SQLITE_MISUSE;
}

CSqliteStatement::~CSqliteStatement()
{
    if (m_cache != nullptr && m_stmt != nullptr)
        m_cache->Give(m_sql, m_stmt);
    else
        sqlite3_finalize(m_stmt);
}

int CSqliteStatementCache::Take(const char* sql, sqlite3_stmt** stmt)
{
    *stmt = nullptr;
    const auto found = m_free.find(sql);
    if (found != m_free.end())
    {
        *stmt = found->second;
        // A statement in use is not in the map, so a second Take of the same text prepares
        // another; Give later keeps whichever returns first.
        m_free.erase(found);
        return SQLITE_OK;
    }
    return sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
}

void CSqliteStatementCache::Give(const char* sql, sqlite3_stmt* stmt)
{
    // Ends the statement's read, whatever its last step gave.
    sqlite3_reset(stmt);
    // A reset leaves the bound values in place, so they are cleared separately.
    sqlite3_clear_bindings(stmt);
    if (!m_free.emplace(sql, stmt).second)
        sqlite3_finalize(stmt);
}

void CSqliteStatementCache::Clear()
{
    // Statements on loan are not in the map and stay valid.
    for (auto& [sql, stmt] : m_free)
        sqlite3_finalize(stmt);
    m_free.clear();
}

void CSqliteStatement::NoteBind(int rc)
{
    // If index 5 of a two-parameter statement gives SQLITE_RANGE, later good binds leave that
    // status alone and Step returns it.
    if (rc != SQLITE_OK && m_status == SQLITE_OK)
        m_status = rc;
}

void CSqliteStatement::Bind(int index, int64_t value)
{
    if (m_stmt != nullptr)
        NoteBind(sqlite3_bind_int64(m_stmt, index, value));
}

void CSqliteStatement::Bind(int index, std::string_view text)
{
    if (m_stmt != nullptr)
        NoteBind(sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void CSqliteStatement::BindBlob(int index, const std::vector<uint8_t>& bytes)
{
    // A zero-length blob still binds as a blob, not as NULL.
    static const uint8_t empty = 0;
    if (m_stmt != nullptr)
        NoteBind(sqlite3_bind_blob64(m_stmt, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                                     SQLITE_TRANSIENT));
}

int CSqliteStatement::Step()
{
    if (m_status != SQLITE_OK)
        return m_status;
    return sqlite3_step(m_stmt);
}

int64_t CSqliteStatement::ColumnInt(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

std::string CSqliteStatement::ColumnText(int column) const
{
    // The text is fetched before the size, so that the byte count is that of the UTF-8 form.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    const int size = sqlite3_column_bytes(m_stmt, column);
    return text != nullptr ? std::string(text, static_cast<size_t>(size)) : std::string();
}

std::vector<uint8_t> CSqliteStatement::ColumnBlob(int column) const
{
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(m_stmt, column));
    const int size = sqlite3_column_bytes(m_stmt, column);
    return data != nullptr ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}
} // namespace zbLib
