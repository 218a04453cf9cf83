// The failures an archive pass can end in, turned into a traced false: the archive's own
// exception (damaged or short data), memory running out and an ATL failure.
#pragma once

#include "platform/win/atl_exception.h"
#include "platform/zblib/archive.h"
#include "platform/zblib/trace.h"

#include <new>

namespace zbLib
{
// Runs pass and gives its result, or false after tracing what was thrown. archiveFormat
// takes the archive exception's text (%hs), so each caller can name what it was reading.
template <class Pass> bool GuardArchivePass(const wchar_t* archiveFormat, Pass&& pass)
{
    try
    {
        return pass();
    }
    catch (const CArchive::CArchiveException& e)
    {
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, archiveFormat, e.What());
    }
    catch (const std::bad_alloc&)
    {
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Out of memory");
    }
    catch (const ATL::CAtlException& e)
    {
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"ATL exception: 0x%08X", static_cast<HRESULT>(e));
    }
    return false;
}
} // namespace zbLib
