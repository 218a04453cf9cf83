// The record of an exception caught by a guarded block (ZBCATCH).
#pragma once

#include "platform/win/atl_exception.h"

#include <new>
#include <string>

namespace zbLib
{
class CExceptionInfo
{
public:
    static constexpr DWORD kBadAlloc = 0x13;
    static constexpr DWORD kAtlException = 0x15;

    void SetBadAlloc(const std::bad_alloc& e);
    void SetAtlException(const ATL::CAtlException& e);
    // Any other kind the library knows, with its type name and description.
    void Set(DWORD kind, std::wstring typeName, std::wstring description);
    void SetLocation(std::string location) { m_location = std::move(location); }

    bool IsCaught() const { return m_caught; }
    DWORD Kind() const { return m_kind; }
    // The two texts of the trace line: the exception's type name and its description.
    const std::wstring& TypeText() const { return m_typeName; }
    const std::wstring& DescriptionText() const { return m_description; }
    const std::string& Location() const { return m_location; }

private:
    bool m_caught = false;
    DWORD m_kind = 0;
    std::wstring m_typeName;
    std::wstring m_description;
    std::string m_location;
};
} // namespace zbLib
