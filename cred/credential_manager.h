// The process's credential manager: creates the machine credential on first use, stores
// it protected as configuration 2, loads it on later starts, renews its certificate once it
// has expired, and owns the trust store and the session-cache store.
//
// A credential is held only once it has been loaded completely: a creation, load or
// renewal that fails leaves the manager without one, so that the next call tries again.
// Configuration 2 changes only together with a successful save: a failed creation drops
// the configuration it made, a failed renewal puts the previous collection back.
#pragma once

#include "core/module_statics.h"
#include "core/object_impl.h"
#include "core/singleton.h"
#include "cred/auth_trust_store.h"
#include "cred/session_cache_store.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/configuration.h"
#include "qlmod/credential_manager.h"

namespace rv::ql::cred
{
class CCredentialManager : public CObjectImpl<IBrxBaseSingletonImpl<CCredentialManager>, ICredentialManager>
{
public:
    CCredentialManager() = default;
    ~CCredentialManager() override;

    static CSingletonSlot& SingletonSlot() { return rv::core::CredentialManagerSlot(); }

    HRESULT Load() override;
    HRESULT CreateCredential(ICredential** ppCredential) override;
    HRESULT GetCredential(ICredential** ppCredential) override;
    HRESULT DeleteCredential(ICredential* pCredential) override;
    HRESULT GetStore(StoreType type, IBrxBase** ppStore) override;
    HRESULT DeleteStore(StoreType type, IBrxBase* pStore) override;

private:
    // Takes the configuration manager and loads every stored configuration; the load is
    // tried again by later calls until it has succeeded once.
    HRESULT AttachConfigurationManager();
    // A new random (version 4) identifier; a negative status on failure.
    HRESULT GetNewID(GUID* pID);
    // A new credential object with an empty collection in credential.
    HRESULT InitializeCredential(SmartPtr<ICredential>& credential);
    HRESULT CreateAuthTrustStore();
    HRESULT CreateSessionCacheStore();

    // Seals the plaintext into pKVCCred under key; the plaintext is wiped on every path.
    static HRESULT EncryptCredentialValue(zbLib::IMemory* pMemoryCredValue, zbLib::KVC* pKVCCred, DWORD key,
                                          bool* pChanged);
    // Opens the blob under key; the caller wipes the plaintext.
    static HRESULT DecryptCredentialValue(zbLib::KVC* pKVCCred, DWORD key, zbLib::IMemory** ppPlainText);
    // The PKCS #8 private key of a stored credential, unwrapped from its four sealed parts; on
    // failure *pFailure is the text for the caller's trace. The caller wipes the plaintext.
    static HRESULT UnwrapPrivateKeyInfo(zbLib::KVC* pKVCCred, zbLib::IMemory** ppPrivateKeyInfo,
                                        const wchar_t** pFailure);
    // Stores the certificate sealed, with its hash, into pKVCCred; traced.
    static HRESULT SealCertificate(ICertificate* pCertificate, zbLib::KVC* pKVCCred);

    HRESULT createCredential();
    // Loads a stored credential collection into a new credential object handed out in
    // credential; the stored collection is not changed.
    HRESULT loadCredential(zbLib::KVC* pKVC, SmartPtr<ICredential>& credential);
    // Loads configuration 2 as it is stored, without the expiry test.
    HRESULT LoadStoredCredential(IConfiguration* pCredentialConfiguration);
    HRESULT HandleCertificateExpiry(IConfiguration* pDefaultConfiguration,
                                    IConfiguration* pCredentialConfiguration);

    // Whether a store that holds no configuration is one that was lost: the state directory
    // still holds what a machine that was set up keeps beside it. Traced once per manager.
    bool StoreWasLost();

    zbLib::CCriticalSection m_lock;
    SmartPtr<IConfigurationManager> m_pConfigurationManager;
    bool m_configurationsLoaded = false;
    bool m_lostStoreTraced = false;
    SmartPtr<ICredential> m_pCredential;
    SmartPtr<IAuthTrustStore> m_pAuthTrustStore;
    SmartPtr<ISessionCacheStore> m_pSessionCacheStore;
};
} // namespace rv::ql::cred
