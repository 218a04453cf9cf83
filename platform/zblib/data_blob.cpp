/*
 * Frames one archive object record with a magic and a version, and takes such a frame apart again.
 * Saving builds the whole blob in an archive before out is touched. Loading reads the frame with
 * one archive and the record with a second, so that into is handed over only after the frame has
 * passed. Both run inside GuardArchivePass, which turns what the archive throws into a traced
 * false.
 */
#include "platform/zblib/data_blob.h"

#include "platform/zblib/archive_guard.h"
#include "platform/zblib/trace.h"

#include <cstring>

namespace zbLib
{
namespace
{
constexpr BYTE kMagic[4] = {'Z', 'B', 'D', 'A'};
} // namespace

bool SaveObjectToBytes(IBrxBase* object, std::vector<BYTE>& out)
{
    if (object == nullptr)
    {
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"object is NULL");
        return false;
    }
    const auto save = [&]
    {
        CArchive archive;
        archive.WriteBytes(kMagic, sizeof kMagic);
        archive.WriteByte(kDataBlobVersion);
        if (!archive.WriteObject(object))
        {
            ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Failed to serialize the object");
            return false;
        }
        // The buffer belongs to the archive and goes with it, so the bytes are copied out. A
        // failure to serialize returns earlier and leaves out as it was.
        const CWipedBytes& written = archive.GetBuffer();
        out.assign(written.begin(), written.end());
        return true;
    };
    return GuardArchivePass(L"Archive exception: %hs", save);
}

bool LoadObjectFromBytes(const BYTE* data, size_t size, IBrxBase* into)
{
    if (into == nullptr || (data == nullptr && size != 0))
    {
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Invalid arguments: data %p, into %p", data, into);
        return false;
    }
    const auto load = [&]
    {
        CArchive archive(data, size);
        BYTE magic[sizeof kMagic];
        archive.ReadBytes(magic, sizeof magic);
        if (std::memcmp(magic, kMagic, sizeof kMagic) != 0)
        {
            ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Not a data blob");
            return false;
        }
        const BYTE version = archive.ReadByte();
        if (version != kDataBlobVersion)
        {
            ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Data blob version %u is not supported", version);
            return false;
        }
        // Check the record's extent first, so that into changes only for a whole blob.
        const size_t recordStart = archive.GetPosition();
        archive.ReadByte();
        const DWORD length = archive.ReadCount();
        // Must match exactly: for a length of 20, 19 bytes left means a truncated blob and 21
        // means trailing bytes.
        if (archive.GetRemaining() != length)
        {
            ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Data blob of %Iu bytes holds a record of %lu", size,
                     length);
            return false;
        }
        // The first archive has already consumed the record's leading byte and length, which
        // ReadObject needs, so a second one starts again at recordStart: offset 5, after 4 magic
        // bytes and 1 version byte.
        CArchive record(data + recordStart, size - recordStart);
        return record.ReadObject(into);
    };
    return GuardArchivePass(L"Damaged data blob: %hs", load);
}

bool SaveToBytes(KVC* collection, std::vector<BYTE>& out)
{
    return SaveObjectToBytes(collection, out);
}

bool LoadFromBytes(const BYTE* data, size_t size, KVC* into)
{
    return LoadObjectFromBytes(data, size, into);
}
} // namespace zbLib
