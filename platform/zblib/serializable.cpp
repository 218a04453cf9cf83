/*
 * Runs a class's Save or Load inside GuardArchivePass, and only on an archive of the matching
 * direction; otherwise the pass yields false.
 */
#include "platform/zblib/serializable.h"

#include "platform/zblib/archive_guard.h"

namespace zbLib
{
bool CSerializable::SaveObject(CArchive& archive)
{
    return GuardArchivePass(L"Archive exception: %hs", [&] { return archive.IsStoring() && Save(archive); });
}

bool CSerializable::LoadObject(CArchive& archive)
{
    return GuardArchivePass(L"Archive exception: %hs", [&] { return archive.IsLoading() && Load(archive); });
}
} // namespace zbLib
