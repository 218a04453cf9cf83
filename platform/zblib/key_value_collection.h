// Helpers over any KVC, used by the collection itself, its copies and its serialised form.
#pragma once

#include "qlmod/kvc.h"

namespace zbLib
{
// The byte size of a scalar value of type, 0 for objects and unknown types.
DWORD KvcScalarSize(KvcType type);

// Copies the value of key in from into to under the same key (objects shared).
bool KvcCopyValue(KVC* from, DWORD key, KVC* to);

// A deep copy of object when it can copy itself (ICloneable), else the object itself;
// one reference in *out.
bool CloneOrShare(IBrxBase* object, IBrxBase** out);
} // namespace zbLib
