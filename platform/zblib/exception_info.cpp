/*
 * Reduces a caught exception to a kind, a type name and a description. Both typed setters go
 * through Set, which replaces an earlier record but leaves the location, so SetLocation may come
 * before or after.
 */
#include "platform/zblib/exception_info.h"

#include "platform/zblib/text_convert.h"
#include "platform/zblib/trace_format.h"

namespace zbLib
{
void CExceptionInfo::SetBadAlloc(const std::bad_alloc& e)
{
    Set(kBadAlloc, L"std::bad_alloc", Utf8ToWide(e.what()));
}

void CExceptionInfo::SetAtlException(const ATL::CAtlException& e)
{
    Set(kAtlException, L"CAtlException", Utf8ToWide(FormatTrace(L"0x%08X", static_cast<HRESULT>(e))));
}

void CExceptionInfo::Set(DWORD kind, std::wstring typeName, std::wstring description)
{
    m_caught = true;
    m_kind = kind;
    m_typeName = std::move(typeName);
    m_description = std::move(description);
}
} // namespace zbLib
