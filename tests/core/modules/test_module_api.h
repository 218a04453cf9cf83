// The interface served by the loader tests' small modules.
#pragma once

#include "qlmod/object_model.h"

namespace qltest
{
constexpr GUID kTestThingClsid = win::MakeGuid("86E81519-71CE-4050-B9A0-D3221B884036");
} // namespace qltest

struct ITestThing : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("C8434D96-AB38-4F26-A010-BA30B324E570");
    using Base = IBrxBase;

    virtual DWORD GetValue() = 0; // slot 3
};
