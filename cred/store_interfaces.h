// The persistent stores of the credential side: the trust list of paired machines and
// the TLS session cache, with their entries.
#pragma once

#include "config/entry_factories.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/string_object.h"
#include "qlmod/ivc.h"
#include "qlmod/memory.h"

namespace rv::ql::cred
{
// One paired machine: the MAC of its adapter, its machine ID and its certificate hash.
struct IAuthTrustEntry : IBrxBase
{
    static constexpr GUID IID = IID_AuthTrustEntry;
    using Base = IBrxBase;

    virtual HRESULT SetMAC(QWORD mac) = 0;                   // slot 3
    virtual HRESULT GetMAC(QWORD* mac) = 0;                  // slot 4
    virtual HRESULT SetID(zbLib::IMemory* id) = 0;           // slot 5
    virtual HRESULT GetID(zbLib::IMemory** id) = 0;          // slot 6
    virtual HRESULT SetCertHash(zbLib::IMemory* hash) = 0;   // slot 7
    virtual HRESULT GetCertHash(zbLib::IMemory** hash) = 0;  // slot 8
    virtual IObjectOwner* GetOwner() = 0;                    // slot 9
    virtual void SetOwner(IObjectOwner* owner) = 0;          // slot 10
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0; // slot 11
};

// The list of paired machines, kept as configuration 3.
struct IAuthTrustStore : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("25A45A92-B70D-48CC-8C0E-CE5D36803546");
    using Base = IBrxBase;

    virtual HRESULT Add(QWORD mac, zbLib::IMemory* id, zbLib::IMemory* certHash) = 0;   // slot 3
    virtual HRESULT Delete(QWORD mac) = 0;                                              // slot 4
    virtual HRESULT DeleteAll() = 0;                                                    // slot 5
    virtual HRESULT Get(QWORD mac, zbLib::IMemory** id, zbLib::IMemory** certHash) = 0; // slot 6
    virtual HRESULT Find(zbLib::IMemory* id, zbLib::IMemory* certHash) = 0;             // slot 7
    // One TrustEntryKVC per entry: key 0 the MAC, key 1 the certificate hash, key 2 the ID.
    virtual HRESULT GetAll(zbLib::IVC** entries) = 0;        // slot 8
    virtual IObjectOwner* GetOwner() = 0;                    // slot 9
    virtual void SetOwner(IObjectOwner* owner) = 0;          // slot 10
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0; // slot 11
};

// The keys of a TrustEntryKVC.
enum TrustEntryKey : DWORD
{
    eTrustEntry_MAC = 0,
    eTrustEntry_CertHash = 1,
    eTrustEntry_ID = 2,
};

// One cached TLS session: the peer's address and port, the side, the serialised session.
struct ISessionCacheEntry : IBrxBase
{
    static constexpr GUID IID = IID_SessionCacheEntry;
    using Base = IBrxBase;

    virtual HRESULT SetIP(zbLib::IString* ip) = 0;            // slot 3
    virtual HRESULT GetIP(zbLib::IString** ip) = 0;           // slot 4
    virtual HRESULT SetPortW(DWORD port) = 0;                 // slot 5
    virtual HRESULT GetPort(DWORD* port) = 0;                 // slot 6
    virtual HRESULT SetSession(zbLib::IMemory* session) = 0;  // slot 7
    virtual HRESULT GetSession(zbLib::IMemory** session) = 0; // slot 8
    virtual HRESULT SetServer(BYTE server) = 0;               // slot 9
    virtual HRESULT GetServer(BYTE* server) = 0;              // slot 10
    virtual IObjectOwner* GetOwner() = 0;                     // slot 11
    virtual void SetOwner(IObjectOwner* owner) = 0;           // slot 12
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0;  // slot 13
};

// The TLS sessions kept across connections and restarts, as configuration 4.
struct ISessionCacheStore : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("D9720452-587A-40FD-9ED4-9B5322D04E5D");
    using Base = IBrxBase;

    virtual HRESULT Add(zbLib::IString* ip, DWORD port, zbLib::IMemory* session, BYTE server) = 0;  // slot 3
    virtual HRESULT Delete(zbLib::IString* ip, DWORD port, BYTE server) = 0;                        // slot 4
    virtual HRESULT DeleteAll() = 0;                                                                // slot 5
    virtual HRESULT Get(zbLib::IString* ip, DWORD port, BYTE server, zbLib::IMemory** session) = 0; // slot 6
    virtual IObjectOwner* GetOwner() = 0;                                                           // slot 7
    virtual void SetOwner(IObjectOwner* owner) = 0;                                                 // slot 8
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0;                                        // slot 9
};
} // namespace rv::ql::cred
