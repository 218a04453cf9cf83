// The credential manager as hosts and the component's own users see it: the machine
// credential and the two persistent stores of the credential side.
#pragma once

#include "qlmod/class_ids.h"
#include "qlmod/credential.h"

namespace rv::ql::cred
{
// Which store GetStore and DeleteStore mean.
enum StoreType : DWORD
{
    eStore_AuthTrust = 1,    // IAuthTrustStore
    eStore_SessionCache = 2, // ISessionCacheStore
};

// The interface identifier is the class identifier.
struct ICredentialManager : IBrxBase
{
    static constexpr GUID IID = qlmod::CLSID_CredentialManager;
    using Base = IBrxBase;

    // Loads the stored credential (renewing an expired certificate) and the stores.
    virtual HRESULT Load() = 0; // slot 3
    // Creates and stores the credential when none is stored, then hands it out.
    virtual HRESULT CreateCredential(ICredential** ppCredential) = 0; // slot 4
    // The manager's own loaded credential, with a reference.
    virtual HRESULT GetCredential(ICredential** ppCredential) = 0; // slot 5
    // Forgets the loaded credential and removes it from the store.
    virtual HRESULT DeleteCredential(ICredential* pCredential) = 0; // slot 6
    // The store of the type as IBrxBase; query it for IAuthTrustStore or ISessionCacheStore.
    virtual HRESULT GetStore(StoreType type, IBrxBase** ppStore) = 0; // slot 7
    // Drops the manager's reference to its store of the type; nothing stored is removed.
    virtual HRESULT DeleteStore(StoreType type, IBrxBase* pStore) = 0; // slot 8
};
} // namespace rv::ql::cred
