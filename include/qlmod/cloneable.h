// Objects that can copy themselves.
#pragma once

#include "qlmod/object_model.h"

namespace zbLib
{
struct ICloneable : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("C7506504-5421-423A-827C-45D4C691BDCF");
    using Base = IBrxBase;

    // A new, independent copy (one reference in *out). Nested memory objects, strings and
    // collections are copied too; other objects are shared.
    virtual BRXRESULT Clone(IBrxBase** out) = 0; // slot 3
};
} // namespace zbLib
