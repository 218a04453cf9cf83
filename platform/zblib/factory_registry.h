// The registry of object factories, through which an archive rebuilds serialisable
// objects from their class identifier.
//
// Registrations are counted per identifier: each Register needs its own Revoke, so a
// component rebuilt while its old instance still goes away keeps its registration when
// the old instance revokes. Revoke takes back the oldest registration of the identifier;
// objects are made by the newest.
#pragma once

#include "qlmod/object_model.h"

namespace zbLib
{
// Makes a new, empty object and gives its IBrxBase with one reference, or NULL.
using ObjectFactoryFn = IBrxBase* (*)();

// No registration for the identifier. As an HRESULT this is "element not found".
constexpr BRXRESULT ZB_E_NOT_REGISTERED = 0x80000100u;

struct IFactoryRegistry : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("92967433-BDEE-4E8A-BC9F-3ACCA9ED6761");
    using Base = IBrxBase;

    virtual BRXRESULT Register(REFGUID clsid, ObjectFactoryFn factory) = 0; // slot 3
    // ZB_E_NOT_REGISTERED when the identifier has no registration left.
    virtual BRXRESULT Revoke(REFGUID clsid) = 0; // slot 4
    // A new object from the newest factory of the identifier (one reference in *out).
    virtual BRXRESULT CreateObject(REFGUID clsid, IBrxBase** out) = 0; // slot 5
    virtual DWORD GetRegistrationCount(REFGUID clsid) = 0;             // slot 6
};

// The process's registry (one reference in *out). It lives as long as the process.
BRXRESULT GetFactoryRegistry(IFactoryRegistry** out);
} // namespace zbLib
