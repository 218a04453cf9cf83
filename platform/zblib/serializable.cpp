#include "platform/zblib/serializable.h"

#include "platform/win/atl_exception.h"
#include "platform/zblib/trace.h"

namespace zbLib
{
bool CSerializable::SaveObject(CArchive& archive)
{
    try
    {
        return archive.IsStoring() && Save(archive);
    }
    catch (const CArchive::CArchiveException& e)
    {
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Archive exception: %hs", e.What());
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

bool CSerializable::LoadObject(CArchive& archive)
{
    try
    {
        return archive.IsLoading() && Load(archive);
    }
    catch (const CArchive::CArchiveException& e)
    {
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Archive exception: %hs", e.What());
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
