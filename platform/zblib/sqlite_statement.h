// A prepared SQLite statement. Values only ever reach SQL through the Bind calls.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zbLib
{
class CSqliteStatement
{
public:
    CSqliteStatement(sqlite3* db, const char* sql);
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
};
} // namespace zbLib
