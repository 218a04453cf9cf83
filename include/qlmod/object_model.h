// The object model shared by the component, its hosts and the sibling modules.
//
// Interfaces are abstract classes with no virtual destructor; their methods are declared
// in slot order. Each carries its identifier (IID) and the interface it extends (Base).
#pragma once

#include "qlmod/brx_result.h"
#include "qlmod/guid.h"

struct IObjectOwner;

struct IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("00000000-0000-0000-0000-000000000000");
    using Base = void;

    virtual BRXRESULT QueryInterface(REFIID iid, void** ppv) = 0; // slot 0
    virtual ULONG AddRef() = 0;                                   // slot 1
    virtual ULONG Release() = 0;                                  // slot 2
};

struct IBrxFactory : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("00000001-0000-0000-0000-000000000000");
    using Base = IBrxBase;

    virtual BRXRESULT CreateInstance(REFIID iid, void** ppv) = 0; // slot 3
};

struct IBrxFactoryEx : IBrxFactory
{
    static constexpr GUID IID = win::MakeGuid("AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF");
    using Base = IBrxFactory;

    virtual BRXRESULT CreateInstanceEx(REFIID iid, void** ppv, IObjectOwner* owner) = 0; // slot 4
};

// Implemented by a host: told with the module's handle when it takes ownership of an
// object (slot 10) and after an owned object has been destroyed (slot 9).
struct IObjectOwner : IBrxBase
{
    using Base = IBrxBase;

    // Slots 3 to 8 belong to the host; the component never calls them.
    virtual BRXRESULT HostSlot3() = 0;
    virtual BRXRESULT HostSlot4() = 0;
    virtual BRXRESULT HostSlot5() = 0;
    virtual BRXRESULT HostSlot6() = 0;
    virtual BRXRESULT HostSlot7() = 0;
    virtual BRXRESULT HostSlot8() = 0;
    virtual BRXRESULT OnOwnedObjectDestroyed(HMODULE module) = 0; // slot 9
    virtual BRXRESULT OnOwnedObjectAttached(HMODULE module) = 0;  // slot 10
};

// The exports of every module of the object model.
extern "C"
{
    using GetFactoryFn = BRXRESULT (*)(REFCLSID clsid, void** ppFactory);
    using GetObjectCountFn = DWORD (*)();
}
