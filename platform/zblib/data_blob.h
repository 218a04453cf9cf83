// The binary form of a whole collection, as stored in the settings value "Data":
// the magic "ZBDA", a format version byte (1), then one object record (archive.h) and
// nothing after it. The same collection always gives the same bytes.
#pragma once

#include "qlmod/kvc.h"

#include <vector>

namespace zbLib
{
constexpr BYTE kDataBlobVersion = 1;

// Serialises collection into out (replacing what it held); false, with a trace, when an
// object in it cannot be written, nests deeper than the archive allows, or memory runs out.
// The stored form holds secrets only sealed, so out is an ordinary vector.
bool SaveToBytes(KVC* collection, std::vector<BYTE>& out);
// Replaces the content of into with the collection in the bytes. A blob whose own frame
// is damaged (wrong magic or version, truncated, trailing bytes) is refused and into is
// left as it was; an item inside that does not load is dropped with a warning trace.
bool LoadFromBytes(const BYTE* data, size_t size, KVC* into);

// The same for any object the archive can write (a list, a memory object, ...).
bool SaveObjectToBytes(IBrxBase* object, std::vector<BYTE>& out);
bool LoadObjectFromBytes(const BYTE* data, size_t size, IBrxBase* into);
} // namespace zbLib
