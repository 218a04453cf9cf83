// The configuration manager and the configurations it hands out, as their users see them.
#pragma once

#include "qlmod/kvc.h"
#include "qlmod/result_codes.h"

namespace rv::ql
{
// One stored configuration: a collection, persisted as the settings value "Data".
struct IConfiguration : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("C858E9D4-8444-414A-B25D-DE9FF36AA91F");
    using Base = IBrxBase;

    // Save and Load give 0 on success, 1 when the settings object could not be opened or
    // created, 2 when the value "Data" could not be read or written; callers treat any
    // other result than 0 as a failure. The flag is not used (callers pass 0).
    virtual HRESULT Save(DWORD flag) = 0; // slot 3
    virtual HRESULT Load(DWORD flag) = 0; // slot 4
    virtual HRESULT Reserved5() = 0;      // slot 5: does nothing, returns 0
    // The configuration's own collection (not a copy): what the caller changes is what the
    // next Save writes.
    virtual HRESULT GetData(zbLib::KVC** ppData) = 0;        // slot 6
    virtual HRESULT SetData(zbLib::KVC* pData) = 0;          // slot 7
    virtual IObjectOwner* GetOwner() = 0;                    // slot 8
    virtual void SetOwner(IObjectOwner* owner) = 0;          // slot 9
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0; // slot 10
};

// The configuration's older identifier, still answered by its QueryInterface.
constexpr GUID IID_ConfigurationCompat = win::MakeGuid("27C32B1F-908D-425B-B8A5-3B5960442347");

// The process's configuration manager; its identifier is also its class identifier.
struct IConfigurationManager : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("75006A7B-9F3F-4862-8CF4-307201554357");
    using Base = IBrxBase;

    // 255 loads every stored configuration (only while none is loaded).
    virtual HRESULT LoadConfiguration(DWORD key) = 0;                           // slot 3
    virtual HRESULT CreateConfiguration(DWORD key, IConfiguration** ppOut) = 0; // slot 4
    virtual HRESULT GetConfiguration(DWORD key, IConfiguration** ppOut) = 0;    // slot 5
    virtual HRESULT DeleteConfiguration(DWORD key) = 0;                         // slot 6
};
} // namespace rv::ql
