/*
 * Keeps one machine credential and two stores, trust and session cache, in memory, backed by the
 * configuration manager's stored key-value collections. Load attaches that manager, brings up the
 * stores, then either loads the stored credential or, when its certificate has expired, renews the
 * certificate around the same keys. createCredential builds a new credential in a separate
 * collection, proves that it loads, and only then saves it. Secrets are sealed before they enter a
 * collection, and plaintext is wiped as soon as it has been used. The methods share m_lock and
 * call each other while holding it, and m_pCredential is set only after the steps before it have
 * succeeded.
 */
#include "cred/credential_manager.h"

#include "config/configuration_key.h"
#include "config/configuration_manager.h"
#include "config/default_configuration.h"
#include "core/kvc_access.h"
#include "core/result_convert.h"
#include "core/secure_memory_helper.h"
#include "core/trace.h"
#include "core/zbcatch.h"
#include "cred/asym_key.h"
#include "cred/asym_key_pair.h"
#include "cred/certificate.h"
#include "cred/certificate_signing_request.h"
#include "cred/credential.h"
#include "cred/credential_key.h"
#include "cred/key_type_converter.h"
#include "cred/message_digest.h"
#include "platform/win/clock.h"
#include "platform/win/data_protection.h"
#include "platform/win/state_dir.h"
#include "qlmod/state_errors.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <type_traits>
#include <vector>

namespace rv::ql::cred
{
namespace
{
using utilities::CKeyTypeConverter;
using utilities::CMessageDigest;
using utilities::DigestAlgorithmType;

// The private-key wrap of the credential: password-based encryption of the PKCS #8 key.
constexpr DWORD kWrapPasswordBased = 1;

// A plaintext memory object whose bytes are wiped when it is replaced or goes, on every
// path: memory objects themselves do not wipe what they held.
class CPlaintext
{
public:
    CPlaintext() = default;
    ~CPlaintext() { Wipe(); }
    // A copy would share the same memory object, and whichever of the two went first would wipe
    // the bytes under the other.
    CPlaintext(const CPlaintext&) = delete;
    CPlaintext& operator=(const CPlaintext&) = delete;

    // The slot for an out-parameter; what was held is wiped and released first.
    zbLib::IMemory** Receive()
    {
        Wipe();
        return m_pMemory.GetAddressOf();
    }
    zbLib::IMemory* Get() const { return m_pMemory.Get(); }
    explicit operator bool() const { return static_cast<bool>(m_pMemory); }

    // Zeroes the bytes but keeps the object and its size, so the bool test still gives true after
    // a wipe. Code that wipes early must not use the content again.
    void Wipe()
    {
        // Empty objects and objects without a buffer are skipped. Wiping twice does no harm, which
        // matters because the destructor wipes again after an explicit call.
        if (m_pMemory && m_pMemory->GetSize() > 0 && m_pMemory->GetData() != nullptr)
            OPENSSL_cleanse(m_pMemory->GetData(), m_pMemory->GetSize());
    }

private:
    SmartPtr<zbLib::IMemory> m_pMemory;
};

// Read from the default configuration on every call. Wrapping in createCredential, unwrapping in
// UnwrapPrivateKeyInfo and the certificate hash all take their digest from here, so a change of
// the configured value reaches all three.
DigestAlgorithmType DigestType()
{
    return static_cast<DigestAlgorithmType>(CDefaultConfiguration::GetInstance().GetDigestType());
}

// A new collection holding every key of source (objects shared); NULL when it cannot be made.
SmartPtr<zbLib::KVC> CopyOf(zbLib::KVC* source)
{
    // Setting or removing a key in the copy leaves the source's keys alone, but the values are the
    // same objects. Writing into a value's bytes would therefore show in both collections, so
    // values are replaced, not edited.
    SmartPtr<zbLib::KVC> copy;
    if (BRX_FAILED(zbLib::CreateKVC(copy.GetAddressOf())) || !copy || !copy->CopyFrom(source, true))
        copy.SmartPtrRelease();
    return copy;
}

// Whether the certificate made at creation for years years has expired at now. The
// expiry moves the creation's year on (a 29 February the year lacks becomes 1 March); a
// time that cannot be converted counts as valid.
bool HasExpired(const SYSTEMTIME& creation, WORD years, const SYSTEMTIME& now)
{
    int64_t notBefore = 0;
    int64_t notAfter = 0;
    int64_t present = 0;
    if (!CCertificate::ValidityTimes(creation, years, &notBefore, &notAfter) ||
        !win::UnixFromSystemTime(now, &present))
        return false;
    // ValidityTimes works in whole seconds, so the creation's milliseconds are added back to the
    // expiry. With notAfter = 1000 and 250 ms the expiry is 1000250: a present of 1000 s and 250
    // ms is still valid, and one of 251 ms gives 1000251, which is expired.
    const int64_t expiryMs = notAfter * 1000 + creation.wMilliseconds;
    const int64_t presentMs = present * 1000 + now.wMilliseconds;
    return expiryMs < presentMs;
}

// The collection of a configuration; NULL when it has none.
SmartPtr<zbLib::KVC> DataOf(IConfiguration* configuration, HRESULT* pResult)
{
    SmartPtr<zbLib::KVC> data;
    HRESULT hr = configuration->GetData(data.GetAddressOf());
    // Success without a collection is turned into E_POINTER. The returned pointer is thus set
    // exactly when *pResult is a success code, and callers can test the pointer and return the
    // result.
    if (SUCCEEDED(hr) && !data)
        hr = E_POINTER;
    if (FAILED(hr))
        data.SmartPtrRelease();
    *pResult = hr;
    return data;
}

// The trace texts for one kind of store. Each is used as a format string with a single HRESULT
// argument, so it must hold exactly one 32-bit conversion.
struct SStoreTexts
{
    const wchar_t* allocate;
    const wchar_t* initialize;
    const wchar_t* load;
};

constexpr SStoreTexts kAuthTrustStoreTexts{L"Failed to allocate AuthTrustStore: 0x%08X",
                                           L"Failed to initialize the AuthTrustStore object: 0x%08X",
                                           L"Failed to load the AuthTrustStore object: 0x%08X"};
constexpr SStoreTexts kSessionCacheStoreTexts{L"Failed to allocate SessionCacheStore: 0x%08X",
                                              L"Failed to initialize the SessionCacheStore object: 0x%08X",
                                              L"Failed to load the SessionCacheStore object: 0x%08X"};

// Makes the store in slot, unless it is there, over the configuration manager and loads it.
template <class TStore, class TInterface>
HRESULT CreateStore(SmartPtr<TInterface>& slot, IConfigurationManager* configurationManager,
                    const SStoreTexts& texts)
{
    // A store that is already held answers S_OK, also when it was first made with nothing stored.
    // HRESULT_CONFIG_NOT_STORED is therefore seen only by the call that fills the slot.
    if (slot)
        return S_OK;
    SmartPtr<TInterface> store;
    if (!TStore::CreateInstance(store.GetAddressOf()) || !store)
    {
        TraceError(texts.allocate, E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // The downcast holds because the object was made by TStore::CreateInstance just above.
    // Initialize and Load are called on the class itself, not through the interface.
    auto* impl = static_cast<TStore*>(store.Get());
    HRESULT hr = impl->Initialize(configurationManager);
    if (FAILED(hr))
    {
        // Not kept: the next call initialises a new store rather than handing out one that
        // can never store anything.
        TraceError(texts.initialize, hr);
        return hr;
    }
    hr = impl->Load();
    if (FAILED(hr))
        TraceError(texts.load, hr);
    // Nothing stored yet is an empty list; a list that did not load is tried again later,
    // so that its entries are never written over by an empty one.
    if (SUCCEEDED(hr) || hr == HRESULT_CONFIG_NOT_STORED)
        slot = store;
    // HRESULT_CONFIG_NOT_STORED is returned although the slot is now filled. Callers must treat it
    // as a usable, empty store and not as a failure.
    return hr;
}
} // namespace

CCredentialManager::~CCredentialManager()
{
    m_pAuthTrustStore.SmartPtrRelease();
    m_pCredential.SmartPtrRelease();
    m_pConfigurationManager.SmartPtrRelease();
    m_pSessionCacheStore.SmartPtrRelease();
}

// Works in two steps that are remembered separately: getting the manager, then reading the
// configurations. When the read fails the manager stays attached, so a first run with nothing
// stored can still go on to create a configuration through it.
HRESULT CCredentialManager::AttachConfigurationManager()
{
    // Load, GetStore and others call this with m_lock already held, so the lock has to be one that
    // its owning thread can enter again. The same nesting occurs throughout the class.
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pConfigurationManager)
    {
        CConfigurationManager* manager = CConfigurationManager::TryInstance();
        if (manager == nullptr)
        {
            TraceError(L"Failed to allocate the ConfigurationManager object");
            return E_OUTOFMEMORY;
        }
        m_pConfigurationManager.Attach(manager);
    }
    if (!m_configurationsLoaded)
    {
        // Tried again by later calls: one failed read must not keep the stored
        // configurations away for the manager's whole life.
        const HRESULT hr = m_pConfigurationManager->LoadConfiguration(eConfig_All);
        if (FAILED(hr))
        {
            TraceError(L"Failed to load all configurations: %08X", hr);
            return hr;
        }
        m_configurationsLoaded = true;
    }
    return S_OK;
}

// Tells a store that was lost from one that was never filled. Both files must exist: the rules
// file shows that setup got past the configurations, and the machine key shows that a secret was
// once sealed. With either one absent, an empty store counts as a normal first run.
bool CCredentialManager::StoreWasLost()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    // Only the initial setup makes the rules file, after the configurations; the machine key
    // comes with the first secret.
    if (!win::StateFileExists(win::kMachineKeyFile) || !win::StateFileExists(win::kFirewallRulesFile))
        return false;
    // The warning is given once per manager, while the answer stays true on later calls. Load can
    // be repeated without filling the trace.
    if (!m_lostStoreTraced)
    {
        m_lostStoreTraced = true;
        TraceWarning(
            L"The settings store registry.db holds no configuration while %hs and %hs remain: it was "
            L"lost, and with it this machine's credential and its trust list; paired machines must pair "
            L"again",
            win::kMachineKeyFile, win::kFirewallRulesFile);
    }
    return true;
}

// Attaches the configurations, creates both stores, then brings in the credential. It can be
// called again: parts already held are kept, and parts that failed before are tried once more.
// Callers can tell nothing stored (HRESULT_CONFIG_NOT_STORED) from a lost store
// (HRESULT_STORE_LOST).
HRESULT CCredentialManager::Load()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    HRESULT hr = AttachConfigurationManager();
    // Only the not-stored result is looked into; other read failures pass through unchanged, since
    // they say nothing about whether the store was lost.
    if (hr == HRESULT_CONFIG_NOT_STORED && StoreWasLost())
        hr = qlmod::HRESULT_STORE_LOST;
    if (FAILED(hr))
        return hr;

    // The stores come before the credential so that they are there even when no credential is
    // stored or it does not load. Their failures do not end the load, because GetStore tries again
    // for a slot that stayed empty.
    if (CreateAuthTrustStore() == HRESULT_CONFIG_NOT_STORED)
        TraceInfo(L"Authorization trust store not loaded");
    if (CreateSessionCacheStore() == HRESULT_CONFIG_NOT_STORED)
        TraceInfo(L"Session cache store not loaded");

    SmartPtr<IConfiguration> credentialConfiguration;
    hr =
        m_pConfigurationManager->GetConfiguration(eConfig_Credential, credentialConfiguration.GetAddressOf());
    if (SUCCEEDED(hr) && !credentialConfiguration)
        hr = E_FAIL;
    if (FAILED(hr))
    {
        TraceError(L"Default credential configuration data not generated");
        return hr;
    }
    // A credential already held is kept as it is: it is neither read again nor checked again for
    // expiry by this call.
    if (m_pCredential)
        return S_OK;

    SmartPtr<zbLib::KVC> stored = DataOf(credentialConfiguration.Get(), &hr);
    if (!stored)
    {
        TraceError(L"Failed to get the credential config KVC data: 0x%08X", hr);
        return hr;
    }
    // An empty configuration 2 is one whose creation did not complete: nothing is stored.
    if (stored->IsEmpty())
    {
        TraceError(L"Default credential configuration data not generated");
        return HRESULT_CONFIG_NOT_STORED;
    }

    // System time is UTC, as is the creation time written by createCredential, so a change of time
    // zone or daylight saving does not move the expiry.
    SYSTEMTIME now = {};
    ::GetSystemTime(&now);
    SYSTEMTIME creation = {};
    if (!KvcGetSystemTime(stored.Get(), eCred_CreationTime, &creation))
    {
        TraceError(L"Failed to get the creation time in the KVC: 0x%08X", E_FAIL);
        return E_FAIL;
    }
    // Expiry is worked out from the stored creation time and the configured number of years; the
    // certificate itself does not have to be unsealed for it. Changing the configured validity
    // also moves the expiry of credentials already stored.
    if (HasExpired(creation, CDefaultConfiguration::GetInstance().GetCertValidity(), now))
    {
        SmartPtr<IConfiguration> defaultConfiguration;
        hr = m_pConfigurationManager->GetConfiguration(eConfig_Default, defaultConfiguration.GetAddressOf());
        if (SUCCEEDED(hr) && !defaultConfiguration)
            hr = E_FAIL;
        if (FAILED(hr))
        {
            TraceError(L"Failed to get the default configuration data: 0x%08X", hr);
            return hr;
        }
        // The renewal sets m_pCredential itself when it succeeds. When it fails, its result is the
        // result of the load and the expired credential is not put in use.
        return HandleCertificateExpiry(defaultConfiguration.Get(), credentialConfiguration.Get());
    }

    SmartPtr<ICredential> credential;
    hr = loadCredential(stored.Get(), credential);
    if (FAILED(hr))
    {
        TraceError(L"Failed to set the data on the new credential object");
        return hr;
    }
    // Assigned only once loading has fully succeeded, so a failed load leaves no half-filled
    // credential behind.
    m_pCredential = credential;
    return S_OK;
}

// Returns the credential that is held, or makes one first. *ppCredential must be null or a valid
// interface pointer on entry, because a non-null value is released before it is overwritten.
HRESULT CCredentialManager::CreateCredential(ICredential** ppCredential)
{
    if (ppCredential == nullptr)
        return E_POINTER;
    if (*ppCredential != nullptr)
    {
        (*ppCredential)->Release();
        *ppCredential = nullptr;
    }
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pCredential)
    {
        const HRESULT hr = createCredential();
        if (FAILED(hr))
            return hr;
    }
    // createCredential can report success without a credential being held, when a stored one
    // exists but did not load. GetCredential then answers E_FAIL, so the caller never gets S_OK
    // with a null pointer.
    return GetCredential(ppCredential);
}

// Hands out the held credential and never loads or creates one; Load or CreateCredential has to
// have succeeded before. The in-out rule for the pointer is the same as in CreateCredential.
HRESULT CCredentialManager::GetCredential(ICredential** ppCredential)
{
    if (ppCredential == nullptr)
        return E_POINTER;
    if (*ppCredential != nullptr)
    {
        (*ppCredential)->Release();
        *ppCredential = nullptr;
    }
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pConfigurationManager)
    {
        TraceError(L"Configuration manager object is not initialized");
        return E_FAIL;
    }
    if (!m_pCredential)
    {
        TraceError(L"No credentials exist");
        return E_FAIL;
    }
    // The reference is added under the lock, so the credential cannot be dropped by
    // DeleteCredential between the check and the hand-out. The caller owns this reference and must
    // release it.
    m_pCredential->AddRef();
    *ppCredential = m_pCredential.Get();
    return S_OK;
}

// Removes the credential from memory and from the store. The caller must pass the very object that
// is held: null or an earlier credential gives E_FAIL and changes nothing.
HRESULT CCredentialManager::DeleteCredential(ICredential* pCredential)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pCredential)
    {
        TraceError(L"No credentials exist");
        return E_FAIL;
    }
    if (pCredential != m_pCredential.Get())
        return E_FAIL;
    // The held reference goes before the stored data. If the deletion below fails, the manager no
    // longer hands the credential out, though callers that took a reference earlier still have
    // theirs.
    m_pCredential.SmartPtrRelease();
    const HRESULT hr = m_pConfigurationManager->DeleteConfiguration(eConfig_Credential);
    if (FAILED(hr))
    {
        TraceError(L"Failed to delete the credential configuration data: 0x%08X", hr);
        return hr;
    }
    return S_OK;
}

// Returns the requested store and creates it on first use, so it also works when Load was not
// called or failed early. As with the credential, *ppStore must be null or valid on entry.
HRESULT CCredentialManager::GetStore(StoreType type, IBrxBase** ppStore)
{
    if (ppStore == nullptr)
        return E_POINTER;
    if (*ppStore != nullptr)
    {
        (*ppStore)->Release();
        *ppStore = nullptr;
    }
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    // A store needs the configuration manager; its own load reports what is stored.
    auto held = [this](auto& slot, auto create, const wchar_t* notLoaded) -> IBrxBase*
    {
        if (!slot)
        {
            // The result is left aside on purpose: with no configurations stored yet the attach
            // fails, but the store can still be made as an empty one. Whether that worked is
            // decided by create.
            AttachConfigurationManager();
            const HRESULT hr = create();
            if (hr == HRESULT_CONFIG_NOT_STORED)
                TraceInfo(L"%ls", notLoaded);
            else if (FAILED(hr))
                return nullptr;
        }
        // A borrowed pointer, held alive by the slot while m_lock is kept. The reference that the
        // caller owns comes from the QueryInterface at the end.
        return slot.Get();
    };
    IBrxBase* store = nullptr;
    if (type == eStore_AuthTrust)
        store = held(
            m_pAuthTrustStore, [this] { return CreateAuthTrustStore(); },
            L"Authorization trust store not loaded");
    else if (type == eStore_SessionCache)
        store = held(
            m_pSessionCacheStore, [this] { return CreateSessionCacheStore(); },
            L"Session Cache store not loaded");
    else
        return E_INVALIDARG;
    if (store == nullptr)
        return E_POINTER;
    return rv::utils::BrxresultToHresult(
        store->QueryInterface(IBrxBase::IID, reinterpret_cast<void**>(ppStore)));
}

// Lets go of the manager's reference to a store. No configuration is deleted here, so a later
// GetStore creates the store again from what is stored.
HRESULT CCredentialManager::DeleteStore(StoreType type, IBrxBase* pStore)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (pStore == nullptr)
    {
        TraceInfo(L"Input store pointer is NULL");
        return E_INVALIDARG;
    }
    // Only the manager's own store goes.
    auto drop = [pStore](auto& slot, const wchar_t* missing, const wchar_t* notAStore) -> HRESULT
    {
        if (!slot)
        {
            TraceError(L"%ls", missing);
            return E_INVALIDARG;
        }
        // slot is a reference, so its type is decayed to get a smart pointer of the same
        // interface. Comparing two pointers of one interface is needed because pStore is an
        // IBrxBase pointer, whose address may differ from the slot's for the same object.
        std::decay_t<decltype(slot)> asked;
        if (BRX_FAILED(asked.QueryFrom(pStore)) || !asked)
        {
            TraceInfo(L"%ls", notAStore);
            return E_INVALIDARG;
        }
        if (asked.Get() != slot.Get())
            return E_INVALIDARG;
        slot.SmartPtrRelease();
        return S_OK;
    };
    if (type == eStore_AuthTrust)
        return drop(m_pAuthTrustStore, L"No Auth store exists", L"QI for IAuthTrustStore failed");
    if (type == eStore_SessionCache)
        return drop(m_pSessionCacheStore, L"No Session Cache store exists",
                    L"QI for ISessionCacheStore failed");
    return E_INVALIDARG;
}

// Fills *pID with a new identifier, which createCredential uses as the machine ID. The pointer
// must not be null, and on failure the identifier is left all zero.
HRESULT CCredentialManager::GetNewID(GUID* pID)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    std::memset(pID, 0, sizeof(*pID));
    // A random identifier (RFC 4122 version 4) from the toolkit's random source.
    BYTE bytes[sizeof(GUID)] = {};
    const HRESULT status = RAND_bytes(bytes, sizeof(bytes)) == 1 ? S_OK : E_FAIL;
    if (FAILED(status))
    {
        TraceError(L"UuidCreate == 0X%08X", status);
        return status;
    }
    std::memcpy(pID, bytes, sizeof(*pID));
    // The local bytes are wiped because they hold raw random output; the identifier has its own
    // copy by now.
    OPENSSL_cleanse(bytes, sizeof(bytes));
    // The top four bits of Data3 become the version, 4, and the other twelve stay random: 0xABCD
    // becomes 0x4BCD.
    pID->Data3 = static_cast<uint16_t>((pID->Data3 & 0x0FFF) | 0x4000);
    // The top two bits of this byte become the variant, binary 10: 0xFF becomes 0xBF and 0x12
    // becomes 0x92. With the version's four bits, 122 of the 128 bits stay random.
    pID->Data4[0] = static_cast<BYTE>((pID->Data4[0] & 0x3F) | 0x80);
    return status;
}

// Makes an empty, initialised credential for loadCredential to fill. If Initialize fails the
// reference is dropped, so the caller's pointer is set only on success.
HRESULT CCredentialManager::InitializeCredential(SmartPtr<ICredential>& credential)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!CCredential::CreateInstance(credential.GetAddressOf()) || !credential)
    {
        TraceError(L"Failed to create new credential object");
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = static_cast<CCredential*>(credential.Get())->Initialize();
    if (FAILED(hr))
    {
        credential.SmartPtrRelease();
        TraceError(L"Failed to initialize the new credential object");
        return hr;
    }
    return S_OK;
}

// Runs with whatever configuration manager is attached at this moment, which is why Load and
// GetStore call AttachConfigurationManager first.
HRESULT CCredentialManager::CreateAuthTrustStore()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    return CreateStore<CAuthTrustStore>(m_pAuthTrustStore, m_pConfigurationManager.Get(),
                                        kAuthTrustStoreTexts);
}

HRESULT CCredentialManager::CreateSessionCacheStore()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    return CreateStore<CSessionCacheStore>(m_pSessionCacheStore, m_pConfigurationManager.Get(),
                                           kSessionCacheStoreTexts);
}

// Seals a value and puts the sealed bytes under key in the collection. It destroys its input:
// after the size and argument checks the caller's memory is zeroed, on success and on failure
// alike, so anything else that needs the plaintext has to be done before this call.
HRESULT CCredentialManager::EncryptCredentialValue(zbLib::IMemory* pMemoryCredValue, zbLib::KVC* pKVCCred,
                                                   DWORD key, bool* pChanged)
{
    if (pMemoryCredValue == nullptr || pKVCCred == nullptr)
    {
        TraceError(L"pMemoryCredValue or pKVCCred == NULL");
        return E_INVALIDARG;
    }
    std::vector<BYTE> blob;
    const DWORD size = pMemoryCredValue->GetSize();
    HRESULT hr = CSecureMemoryHelper::Encrypt(pMemoryCredValue->GetData(), size, &blob);
    // The plaintext goes whatever the sealing gave.
    if (size > 0 && pMemoryCredValue->GetData() != nullptr)
        OPENSSL_cleanse(pMemoryCredValue->GetData(), size);
    if (FAILED(hr))
    {
        TraceError(L"Failed to encrypt the data: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::IMemory> sealed;
    if (BRX_FAILED(
            zbLib::CreateMemory(blob.data(), static_cast<DWORD>(blob.size()), sealed.GetAddressOf())) ||
        !sealed)
        return E_POINTER;
    // A new object is set under the key; an earlier sealed value is not written into. Collections
    // made with CopyOf share their values, so this keeps the source's value as it was.
    if (!pKVCCred->SetObject(key, sealed.Get()))
        return E_OUTOFMEMORY;
    // The flag is only ever raised and never cleared, so one variable can collect the outcome of
    // several calls. Null is allowed for callers that do not need it.
    if (pChanged != nullptr)
        *pChanged = true;
    return S_OK;
}

// The reverse of EncryptCredentialValue: reads the sealed bytes under key and returns the
// plaintext in a new memory object. The collection is not changed. The caller has to wipe the
// result, which is why the callers here receive it in a CPlaintext.
HRESULT CCredentialManager::DecryptCredentialValue(zbLib::KVC* pKVCCred, DWORD key,
                                                   zbLib::IMemory** ppPlainText)
{
    if (pKVCCred == nullptr || ppPlainText == nullptr)
    {
        TraceError(L"pKVCCred or ppPlainText == NULL");
        return E_INVALIDARG;
    }
    if (*ppPlainText != nullptr)
    {
        (*ppPlainText)->Release();
        *ppPlainText = nullptr;
    }
    SmartPtr<zbLib::IMemory> blob;
    if (!KvcGetMemory(pKVCCred, key, blob.GetAddressOf()) || !blob)
    {
        TraceError(L"Failed to get the DEP value from the credential KVC data object");
        return E_FAIL;
    }
    CSecureBytes plain;
    const HRESULT hr = CSecureMemoryHelper::Decrypt(blob->GetData(), blob->GetSize(), &plain);
    if (FAILED(hr))
    {
        TraceError(L"Failed to decrypt the data: %08X", hr);
        return hr;
    }
    if (BRX_FAILED(zbLib::CreateMemory(plain.data(), static_cast<DWORD>(plain.size()), ppPlainText)) ||
        *ppPlainText == nullptr)
        return E_POINTER;
    return S_OK;
}

// Recovers the PKCS #8 private key in two layers: first the four stored values are unsealed, then
// they are used to undo the password-based wrap. On failure *pFailure is set to the text to trace
// and the caller does the tracing; on success it is not touched.
HRESULT CCredentialManager::UnwrapPrivateKeyInfo(zbLib::KVC* pKVCCred, zbLib::IMemory** ppPrivateKeyInfo,
                                                 const wchar_t** pFailure)
{
    // These four are declared outside the table because parts refers to them. Being CPlaintext,
    // they are wiped on every return, including one from the middle of the loop.
    CPlaintext secret;
    CPlaintext iv;
    CPlaintext salt;
    CPlaintext encrypted;
    struct CPart
    {
        DWORD key;
        CPlaintext& value;
        const wchar_t* failure;
    };
    const CPart parts[] = {
        {eCred_PrivSymmKey, secret,
         L"Failed to get the priv symm key data from the credential KVC data object"},
        {eCred_PrivIV, iv, L"Failed to get the priv IV data value from the credential KVC data object"},
        {eCred_Salt, salt, L"Failed to get the salt data value from the credential KVC data object"},
        {eCred_EncPrivKey, encrypted,
         L"Failed to get the enc priv key data from the credential KVC data object"},
    };
    for (const CPart& part : parts)
    {
        const HRESULT hr = DecryptCredentialValue(pKVCCred, part.key, part.value.Receive());
        if (FAILED(hr))
        {
            *pFailure = part.failure;
            return hr;
        }
    }
    // The wrap kind and the source of the digest are the same as for WrapKey in createCredential;
    // the two calls have to be changed together or stored keys no longer unwrap.
    if (!CKeyTypeConverter::UnwrapKey(kWrapPasswordBased, DigestType(), encrypted.Get(), secret.Get(),
                                      iv.Get(), salt.Get(), ppPrivateKeyInfo) ||
        *ppPrivateKeyInfo == nullptr)
    {
        *pFailure = L"Failed to unwrap the private key from encrypted BER format";
        return E_FAIL;
    }
    return S_OK;
}

// Stores a certificate as two entries, the sealed DER and its digest. createCredential and the
// renewal both use it, so the pair is always written together and the hash belongs to the
// certificate beside it.
HRESULT CCredentialManager::SealCertificate(ICertificate* pCertificate, zbLib::KVC* pKVCCred)
{
    SmartPtr<zbLib::IMemory> certificateDer;
    HRESULT hr = pCertificate->GetRawData(eStorage_BER, certificateDer.GetAddressOf());
    if (FAILED(hr) || !certificateDer)
    {
        TraceError(L"Failed to get the raw cert data: 0x%08X", hr);
        return FAILED(hr) ? hr : E_POINTER;
    }
    // The hash first: the sealing wipes the plaintext.
    SmartPtr<zbLib::IMemory> digest;
    if (!CMessageDigest::GetDigest(DigestType(), certificateDer.Get(), digest.GetAddressOf()) || !digest)
    {
        TraceError(L"Failed to initialize the Message digest for the cert hash");
        return E_FAIL;
    }
    hr = EncryptCredentialValue(certificateDer.Get(), pKVCCred, eCred_Cert, nullptr);
    if (FAILED(hr))
    {
        TraceError(L"Failed to encrypt the certificate data: %08X", hr);
        return hr;
    }
    // The digest goes in unsealed, unlike the certificate, and is set only after the sealing
    // worked.
    if (!pKVCCred->SetObject(eCred_CertHash, digest.Get()))
        return E_OUTOFMEMORY;
    return S_OK;
}

// Builds a machine credential from nothing: ID and time, key pair, signing request, certificate,
// sealed collection, trial load, save. It returns early when a credential is held or one is
// already stored, since a replacement would give the machine a new identity. Nothing reaches the
// store before the save near the end.
HRESULT CCredentialManager::createCredential()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (m_pCredential)
        return S_OK;
    // On a first run Load fails with nothing stored, yet leaves the manager attached, and that is
    // all the check below asks for.
    if (!m_pConfigurationManager || !m_configurationsLoaded)
        Load(); // loads a credential stored meanwhile; what it reports is looked at below
    if (!m_pConfigurationManager)
    {
        TraceError(L"Configuration manager object is not initialized");
        return E_FAIL;
    }

    SmartPtr<IConfiguration> defaultConfiguration;
    HRESULT hr =
        m_pConfigurationManager->GetConfiguration(eConfig_Default, defaultConfiguration.GetAddressOf());
    if (SUCCEEDED(hr) && !defaultConfiguration)
        hr = E_FAIL;
    if (FAILED(hr))
    {
        TraceError(L"Failed to get the default configuration data: 0x%08X", hr);
        return hr;
    }
    SmartPtr<zbLib::KVC> defaults = DataOf(defaultConfiguration.Get(), &hr);
    if (!defaults)
    {
        TraceError(L"Failed to get the default config KVC data: 0x%08X", hr);
        return hr;
    }
    {
        SmartPtr<IConfiguration> present;
        hr = m_pConfigurationManager->GetConfiguration(eConfig_Credential, present.GetAddressOf());
        if (SUCCEEDED(hr) && present)
        {
            HRESULT dataResult = S_OK;
            // Data that cannot be read counts as present: only a collection that was read and
            // found empty may be replaced.
            SmartPtr<zbLib::KVC> presentData = DataOf(present.Get(), &dataResult);
            // An empty one is what a creation that did not complete left: made anew below.
            if (!presentData || !presentData->IsEmpty())
            {
                TraceError(L"Default credential configuration data already present");
                // Never replaced; when it does not load, a cause of its own (a machine key
                // that cannot be used, a damaged store) is the caller's answer.
                if (!m_pCredential)
                {
                    const HRESULT loaded = Load();
                    // E_FAIL is let through because it names no particular cause, and
                    // CreateCredential reaches the same E_FAIL through GetCredential when no
                    // credential is held. More specific codes are returned at once so that they
                    // are not lost.
                    if (FAILED(loaded) && loaded != E_FAIL)
                        return loaded;
                }
                return S_OK;
            }
        }
        else if (hr != HRESULT_CONFIG_NOT_STORED)
        {
            // Stored but unreadable: never replaced by a new credential.
            TraceError(L"Failed to create the credential configuration data: 0x%08X", hr);
            return hr;
        }
    }

    // working holds the defaults plus the ID and time and serves as input to the key, request and
    // certificate steps. It is never saved; the collection to be stored is built separately below.
    SmartPtr<zbLib::KVC> working = CopyOf(defaults.Get());
    if (!working)
    {
        TraceError(L"Failed to copy the data from the default config to the credential KVC data object");
        return E_OUTOFMEMORY;
    }

    GUID id = {};
    hr = GetNewID(&id);
    if (FAILED(hr))
    {
        TraceError(L"Failed to generate a new ID: 0x%08X", hr);
        return hr;
    }
    SmartPtr<zbLib::IMemory> machineId;
    // Copies kMachineIdSize bytes straight from the GUID in memory, so that constant must not
    // exceed the size of a GUID. The first fields are thus stored in the machine's own byte order.
    if (BRX_FAILED(zbLib::CreateMemory(&id, kMachineIdSize, machineId.GetAddressOf())) || !machineId)
    {
        TraceError(L"Failed to create memory object for the ID: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    if (!working->SetObject(eCred_MachineID, machineId.Get()))
    {
        TraceError(L"Failed to set the machineID in the KVC");
        return E_OUTOFMEMORY;
    }
    // One reading of the clock goes into both working and stored. The creation time that
    // HasExpired reads later is therefore the same one that was given to the certificate step.
    SYSTEMTIME now = {};
    ::GetSystemTime(&now);
    if (!working->SetSystemTime(eCred_CreationTime, now))
    {
        TraceError(L"Failed to set the creation time in the KVC");
        return E_OUTOFMEMORY;
    }

    SmartPtr<IAsymKeyPair> keyPair;
    if (!CAsymKeyPair::CreateInstance(keyPair.GetAddressOf()) || !keyPair)
    {
        TraceError(L"Failed to allocate AsymKeyPair: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // The order is fixed by the inputs: the request needs the key pair, and the certificate needs
    // the key pair and the request.
    hr = keyPair->Create(working.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to generate a new AsymKeyPair: 0x%08X", hr);
        return hr;
    }
    SmartPtr<ICertificateSigningRequest> request;
    if (!CCertificateSigningRequest::CreateInstance(request.GetAddressOf()) || !request)
    {
        TraceError(L"Failed to allocate CertificateSigningRequest: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    hr = request->Create(working.Get(), keyPair.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to generate a new Certificate Signing Request: 0x%08X", hr);
        return hr;
    }
    SmartPtr<ICertificate> certificate;
    if (!CCertificate::CreateInstance(certificate.GetAddressOf()) || !certificate)
    {
        TraceError(L"Failed to allocate Certificate: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    hr = certificate->Create(working.Get(), keyPair.Get(), request.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to generate a new Certificate from the CSR: 0x%08X", hr);
        return hr;
    }

    // The stored form is built apart and reaches configuration 2 only for the save.
    SmartPtr<zbLib::KVC> stored;
    if (BRX_FAILED(zbLib::CreateKVC(stored.GetAddressOf())) || !stored)
    {
        TraceError(L"Failed to create the credential KVC data object");
        return E_OUTOFMEMORY;
    }
    // Only the ID and the time are carried over; the other defaults stay out of the stored
    // credential. The sealed keys, request and certificate are added below.
    if (!stored->SetObject(eCred_MachineID, machineId.Get()) ||
        !stored->SetSystemTime(eCred_CreationTime, now))
        return E_OUTOFMEMORY;

    const DigestAlgorithmType digestType = DigestType();
    bool changed = false;
    {
        SmartPtr<IAsymKey> privateKey;
        hr = keyPair->GetKey(eKeyType_Private, privateKey.GetAddressOf());
        if (FAILED(hr) || !privateKey)
        {
            TraceError(L"Failed to get the key data: 0x%08X", hr);
            return FAILED(hr) ? hr : E_POINTER;
        }
        // Declared within this block so that the bare key and the wrap's secret, IV and salt are
        // wiped at its end or at an early return, before the remaining steps run.
        CPlaintext privateKeyInfo;
        hr = privateKey->GetRawData(eStorage_BER, privateKeyInfo.Receive());
        if (FAILED(hr) || !privateKeyInfo)
        {
            TraceError(L"Failed to get the raw key data: 0x%08X", hr);
            return FAILED(hr) ? hr : E_POINTER;
        }
        CPlaintext encrypted;
        CPlaintext secret;
        CPlaintext iv;
        CPlaintext salt;
        // The wrap produces a fresh secret, IV and salt along with the encrypted key.
        // UnwrapPrivateKeyInfo needs all four, so a missing one counts as a failed wrap.
        if (!CKeyTypeConverter::WrapKey(kWrapPasswordBased, digestType, privateKeyInfo.Get(),
                                        encrypted.Receive(), secret.Receive(), iv.Receive(),
                                        salt.Receive()) ||
            !encrypted || !secret || !iv || !salt)
        {
            TraceError(L"Failed to wrap the private key in encrypted BER format");
            return E_INVALIDARG;
        }
        // The bare private key is not needed once it is wrapped, so it is wiped now and not left
        // until the block ends.
        privateKeyInfo.Wipe();
        // The wrapped key and what unwraps it are stored side by side, so the protection of the
        // key rests on this second sealing of each value.
        hr = EncryptCredentialValue(secret.Get(), stored.Get(), eCred_PrivSymmKey, &changed);
        if (FAILED(hr))
        {
            TraceError(L"Failed to encrypt the symmetric key data: %08X", hr);
            return hr;
        }
        hr = EncryptCredentialValue(iv.Get(), stored.Get(), eCred_PrivIV, &changed);
        if (FAILED(hr))
        {
            TraceError(L"Failed to encrypt the IV data: %08X", hr);
            return hr;
        }
        hr = EncryptCredentialValue(salt.Get(), stored.Get(), eCred_Salt, &changed);
        if (FAILED(hr))
        {
            TraceError(L"Failed to encrypt the salt data: %08X", hr);
            return hr;
        }
        hr = EncryptCredentialValue(encrypted.Get(), stored.Get(), eCred_EncPrivKey, &changed);
        if (FAILED(hr))
        {
            TraceError(L"Failed to encrypt the priv key data: %08X", hr);
            return hr;
        }
    }
    {
        SmartPtr<IAsymKey> publicKey;
        hr = keyPair->GetKey(eKeyType_Public, publicKey.GetAddressOf());
        if (FAILED(hr) || !publicKey)
        {
            TraceError(L"Failed to get the pub key data: 0x%08X", hr);
            return FAILED(hr) ? hr : E_POINTER;
        }
        SmartPtr<zbLib::IMemory> publicKeyInfo;
        hr = publicKey->GetRawData(eStorage_BER, publicKeyInfo.GetAddressOf());
        if (FAILED(hr) || !publicKeyInfo)
        {
            TraceError(L"Failed to get the raw pub key data: 0x%08X", hr);
            return FAILED(hr) ? hr : E_POINTER;
        }
        // The public key and the request are not secret, but they are sealed like the rest because
        // the renewal reads them back through DecryptCredentialValue.
        hr = EncryptCredentialValue(publicKeyInfo.Get(), stored.Get(), eCred_PubKey, &changed);
        if (FAILED(hr))
        {
            TraceError(L"Failed to encrypt the pub key data: %08X", hr);
            return hr;
        }
    }
    {
        SmartPtr<zbLib::IMemory> requestDer;
        hr = request->GetRawData(eStorage_BER, requestDer.GetAddressOf());
        if (FAILED(hr) || !requestDer)
        {
            TraceError(L"Failed to get the raw CSR data: 0x%08X", hr);
            return FAILED(hr) ? hr : E_POINTER;
        }
        hr = EncryptCredentialValue(requestDer.Get(), stored.Get(), eCred_CSR, &changed);
        if (FAILED(hr))
        {
            TraceError(L"Failed to encrypt the CSR data: %08X", hr);
            return hr;
        }
    }
    hr = SealCertificate(certificate.Get(), stored.Get());
    if (FAILED(hr))
        return hr;

    // Loaded before it is saved: a credential that does not load is never stored.
    SmartPtr<ICredential> credential;
    // This takes the path that later loads take: unseal, unwrap, seal for use. It works on its own
    // copy, so stored still has the entries that loadCredential removes.
    hr = loadCredential(stored.Get(), credential);
    if (FAILED(hr))
    {
        TraceError(L"Failed to set the credential information KVC");
        return hr;
    }

    SmartPtr<IConfiguration> credentialConfiguration;
    hr = m_pConfigurationManager->CreateConfiguration(eConfig_Credential,
                                                      credentialConfiguration.GetAddressOf());
    if (SUCCEEDED(hr) && !credentialConfiguration)
        hr = E_FAIL;
    if (FAILED(hr))
    {
        TraceError(L"Failed to create the credential configuration data: 0x%08X", hr);
        return hr;
    }
    SmartPtr<zbLib::KVC> previous = DataOf(credentialConfiguration.Get(), &hr);
    if (!previous)
    {
        TraceError(L"Failed to get the credential config KVC data: 0x%08X", hr);
        return hr;
    }
    // CreateConfiguration can hand back a configuration that already has content. The emptiness
    // test decides whether this creation may write to it.
    if (!previous->IsEmpty())
    {
        // Another process stored a credential after the configurations were read: it is
        // the machine's credential, and this one is dropped.
        TraceError(L"Default credential configuration data already present");
        return LoadStoredCredential(credentialConfiguration.Get());
    }
    hr = credentialConfiguration->SetData(stored.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to set the credential config KVC data: 0x%08X", hr);
        return hr;
    }
    TraceInfo(L"Updating credential configuration data...");
    const HRESULT saved = credentialConfiguration->Save(0);
    // Compared with zero and not tested with SUCCEEDED, so a positive result also counts as a
    // failed save.
    if (saved != 0)
    {
        TraceError(L"Failed to save the credential configuration data: %d", saved);
        // Nothing of this creation stays, in memory or in the store.
        credentialConfiguration->SetData(previous.Get());
        // The configuration is deleted as well as emptied, so that the next attempt finds nothing
        // stored. The caller gets E_FAIL whether or not this deletion works.
        hr = m_pConfigurationManager->DeleteConfiguration(eConfig_Credential);
        if (FAILED(hr))
            TraceError(L"Failed to delete the credential configuration data: 0x%08X", hr);
        return E_FAIL;
    }
    // Set only after the save, so the credential in memory is also the one in the store.
    m_pCredential = credential;
    return S_OK;
}

// Takes over the credential in the given configuration without checking its expiry.
// createCredential uses it when another process was first to store one; the credential built in
// the meantime is dropped unsaved.
HRESULT CCredentialManager::LoadStoredCredential(IConfiguration* pCredentialConfiguration)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    HRESULT hr = S_OK;
    SmartPtr<zbLib::KVC> stored = DataOf(pCredentialConfiguration, &hr);
    if (!stored)
    {
        TraceError(L"Failed to get the credential config KVC data: 0x%08X", hr);
        return hr;
    }
    SmartPtr<ICredential> credential;
    hr = loadCredential(stored.Get(), credential);
    if (FAILED(hr))
    {
        TraceError(L"Failed to set the data on the new credential object");
        return hr;
    }
    m_pCredential = credential;
    return S_OK;
}

// Turns a stored collection into a usable credential. The stored form has a wrapped private key in
// four parts; the form in use has the raw key, sealed, under eCred_PrivKey. The caller's pointer
// is cleared first and set last, so it is null after any failure, and pKVC itself is not changed.
HRESULT CCredentialManager::loadCredential(zbLib::KVC* pKVC, SmartPtr<ICredential>& credential)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    credential.SmartPtrRelease();
    if (pKVC == nullptr)
    {
        TraceError(L"Invalid KVC");
        return E_FAIL;
    }
    SmartPtr<ICredential> loading;
    HRESULT hr = InitializeCredential(loading);
    if (FAILED(hr))
        return hr;

    // Working on a copy keeps the two forms apart: the key entry added here does not get into the
    // collection that is saved, and the entries removed here stay in it.
    SmartPtr<zbLib::KVC> copy;
    if (BRX_FAILED(zbLib::CreateKVC(copy.GetAddressOf())) || !copy)
    {
        TraceError(L"Failed to create the credential KVC data object");
        return E_FAIL;
    }
    if (!copy->CopyFrom(pKVC, true))
    {
        TraceError(L"Failed to copy the data to the credential KVC data object");
        return E_FAIL;
    }

    CPlaintext privateKeyInfo;
    const wchar_t* failure = nullptr;
    hr = UnwrapPrivateKeyInfo(copy.Get(), privateKeyInfo.Receive(), &failure);
    if (FAILED(hr))
    {
        TraceError(L"%ls", failure);
        return hr;
    }
    CPlaintext rsaPrivateKey;
    // This overload takes off the PKCS #8 envelope and leaves the bare RSA key, where the earlier
    // call undid the password-based encryption.
    if (!CKeyTypeConverter::UnwrapKey(privateKeyInfo.Get(), rsaPrivateKey.Receive()) || !rsaPrivateKey)
    {
        TraceError(L"Failed to unwrap the raw private key from BER format");
        return E_FAIL;
    }
    privateKeyInfo.Wipe();
    std::vector<BYTE> blob;
    // The key is sealed again straight away, so the credential object receives it in sealed form
    // only. Wiping comes before the result is looked at, so a failed sealing leaves no plaintext
    // either.
    hr = CSecureMemoryHelper::Encrypt(rsaPrivateKey.Get()->GetData(), rsaPrivateKey.Get()->GetSize(), &blob);
    rsaPrivateKey.Wipe();
    if (FAILED(hr))
    {
        TraceError(L"Failed to encrypt the data: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::IMemory> sealed;
    if (BRX_FAILED(
            zbLib::CreateMemory(blob.data(), static_cast<DWORD>(blob.size()), sealed.GetAddressOf())) ||
        !sealed || !copy->SetObject(eCred_PrivKey, sealed.Get()))
    {
        TraceError(L"Failed to set the priv key data to the credential KVC data object");
        return E_OUTOFMEMORY;
    }

    // The entries that only the stored form needs, each with the text to trace when its removal
    // fails. Once eCred_PrivKey is set, the wrapped key and its unwrapping secret need not stay in
    // memory, and the public key and request serve the renewal, which reads them from the stored
    // form.
    struct CRemoval
    {
        DWORD key;
        const wchar_t* failure;
    };
    static constexpr CRemoval kRemovals[] = {
        {eCred_PrivSymmKey, L"Failed to remove the priv symm key data from the credential KVC data object"},
        {eCred_PrivIV, L"Failed to remove the priv IV data from the credential KVC data object"},
        {eCred_EncPrivKey, L"Failed to remove the priv key data from the credential KVC data object"},
        {eCred_PubKey, L"Failed to remove the public key data from the credential KVC data object"},
        {eCred_CSR, L"Failed to remove the CSR data from the credential KVC data object"},
    };
    for (const CRemoval& removal : kRemovals)
    {
        // A failed removal ends the load, so the stored form passed in has to contain all of these
        // entries.
        if (!copy->Remove(removal.key))
        {
            TraceError(L"%ls", removal.failure);
            return E_FAIL;
        }
    }
    hr = loading->SetData(copy.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to set the credential KVC data");
        return hr;
    }
    credential = loading;
    return S_OK;
}

// Renews an expired certificate while the machine keeps its identity: ID, key pair and signing
// request come from the stored credential, and only the creation time, the certificate and its
// hash are new. Until the save succeeds m_pCredential is not touched, and each early return leaves
// the stored collection as it was.
HRESULT CCredentialManager::HandleCertificateExpiry(IConfiguration* pDefaultConfiguration,
                                                    IConfiguration* pCredentialConfiguration)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (pCredentialConfiguration == nullptr)
    {
        TraceError(L"Invalid credential configuration");
        return E_FAIL;
    }
    HRESULT hr = S_OK;
    SmartPtr<zbLib::KVC> stored = DataOf(pCredentialConfiguration, &hr);
    if (!stored)
    {
        // DataOf gives E_POINTER when the configuration answered but had no collection; that is
        // reported as E_FAIL, as for a missing configuration. Other codes are passed on.
        if (hr == E_POINTER)
        {
            TraceError(L"Invalid KVC");
            return E_FAIL;
        }
        TraceError(L"Failed to get the credential config KVC data: 0x%08X", hr);
        return hr;
    }
    SmartPtr<zbLib::KVC> defaults;
    if (pDefaultConfiguration != nullptr)
        defaults = DataOf(pDefaultConfiguration, &hr);
    else
        hr = E_POINTER;
    if (!defaults)
    {
        TraceError(L"Failed to get the default config KVC data: 0x%08X", hr);
        return hr;
    }

    // As in createCredential, working only feeds the certificate step. The defaults supply the
    // current settings, and the ID and new time are added to them.
    SmartPtr<zbLib::KVC> working = CopyOf(defaults.Get());
    if (!working)
    {
        TraceError(L"Failed to copy the data from the default config to the credential KVC data object");
        return E_OUTOFMEMORY;
    }
    SmartPtr<zbLib::IMemory> machineId;
    // The stored ID is taken over and not drawn anew, so the renewed certificate is made for the
    // same machine ID.
    if (!KvcGetMemory(stored.Get(), eCred_MachineID, machineId.GetAddressOf()) || !machineId)
    {
        TraceError(L"Failed to get the Machine ID data value from the credential KVC data object");
        return E_FAIL;
    }
    if (!working->SetObject(eCred_MachineID, machineId.Get()))
    {
        TraceError(L"Failed to set the Machine ID in the KVC");
        return E_OUTOFMEMORY;
    }
    // The new validity period starts now and not at the old expiry. The same value goes into
    // renewed below, so the next load measures from this moment.
    SYSTEMTIME now = {};
    ::GetSystemTime(&now);
    if (!working->SetSystemTime(eCred_CreationTime, now))
    {
        TraceError(L"Failed to set the creation time in the KVC");
        return E_OUTOFMEMORY;
    }

    // The stored key pair and request, rebuilt.
    SmartPtr<IAsymKey> privateKey;
    {
        // The bare key lives in this block only and is wiped at its end; from here on the key
        // object is used.
        CPlaintext privateKeyInfo;
        const wchar_t* failure = nullptr;
        hr = UnwrapPrivateKeyInfo(stored.Get(), privateKeyInfo.Receive(), &failure);
        if (FAILED(hr))
        {
            TraceError(L"%ls", failure);
            return hr;
        }
        if (!CAsymKey::CreateInstance(privateKey.GetAddressOf()) || !privateKey)
        {
            TraceError(L"Failed to allocate private AsymKey: 0x%08X", E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
        // The key object takes the PKCS #8 form as it was unwrapped, so the step down to the raw
        // RSA key that loadCredential makes is not needed here.
        hr = privateKey->SetRawData(eKeyType_Private, eStorage_BER, privateKeyInfo.Get());
        if (FAILED(hr))
        {
            TraceError(L"Failed to set the raw data on the private key: 0x%08X", hr);
            return hr;
        }
    }
    SmartPtr<IAsymKey> publicKey;
    {
        // Held as CPlaintext like the private key, although it is public: DecryptCredentialValue
        // returns a fresh object, and wiping it costs nothing.
        CPlaintext publicKeyInfo;
        hr = DecryptCredentialValue(stored.Get(), eCred_PubKey, publicKeyInfo.Receive());
        if (FAILED(hr))
        {
            TraceError(L"Failed to get the pub key data from the credential KVC data object");
            return hr;
        }
        if (!CAsymKey::CreateInstance(publicKey.GetAddressOf()) || !publicKey)
        {
            TraceError(L"Failed to allocate public AsymKey: 0x%08X", E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
        hr = publicKey->SetRawData(eKeyType_Public, eStorage_BER, publicKeyInfo.Get());
        if (FAILED(hr))
        {
            TraceError(L"Failed to set the raw data on the public key: 0x%08X", hr);
            return hr;
        }
    }
    SmartPtr<IAsymKeyPair> keyPair;
    if (!CAsymKeyPair::CreateInstance(keyPair.GetAddressOf()) || !keyPair)
    {
        TraceError(L"Failed to allocate AsymKeyPair: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // The pair is put together from its stored halves and Create is not called on it, because
    // Create would generate new keys.
    hr = keyPair->SetKey(eKeyType_Private, privateKey.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to set the private key on the AsymKeyPair object: 0x%08X", hr);
        return hr;
    }
    hr = keyPair->SetKey(eKeyType_Public, publicKey.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to set the public key on the AsymKeyPair object: 0x%08X", hr);
        return hr;
    }
    SmartPtr<ICertificateSigningRequest> request;
    {
        CPlaintext requestDer;
        hr = DecryptCredentialValue(stored.Get(), eCred_CSR, requestDer.Receive());
        if (FAILED(hr))
        {
            TraceError(L"Failed to get the CSR data from the credential KVC data object");
            return hr;
        }
        if (!CCertificateSigningRequest::CreateInstance(request.GetAddressOf()) || !request)
        {
            TraceError(L"Failed to allocate CertificateSigningRequest: 0x%08X", E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
        // The original request is used again, so the certificate step gets the same three kinds of
        // input as at creation: settings, key pair and request.
        hr = request->SetRawData(eStorage_BER, requestDer.Get());
        if (FAILED(hr))
        {
            TraceError(L"Failed to set the raw CSR data on the Certificate Signing Request: 0x%08X", hr);
            return hr;
        }
    }
    SmartPtr<ICertificate> certificate;
    if (!CCertificate::CreateInstance(certificate.GetAddressOf()) || !certificate)
    {
        TraceError(L"Failed to allocate Certificate: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    hr = certificate->Create(working.Get(), keyPair.Get(), request.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to generate a new Certificate from the CSR: 0x%08X", hr);
        return hr;
    }

    // The renewed form is a copy: the stored collection changes only with a save that
    // succeeded, and the new creation time never goes without the new certificate.
    SmartPtr<zbLib::KVC> renewed = CopyOf(stored.Get());
    if (!renewed)
    {
        TraceError(L"Failed to create the credential KVC data object");
        return E_OUTOFMEMORY;
    }
    TraceInfo(L"Setting the creation date time to the credential configuration");
    // The time is changed in the copy only. If it reached the stored collection without a new
    // certificate, HasExpired would take the old certificate for a valid one.
    if (!renewed->SetSystemTime(eCred_CreationTime, now))
        return E_OUTOFMEMORY;
    // Replaces the sealed certificate and its hash in the copy; the sealed keys and the request
    // remain the shared objects from the stored collection.
    hr = SealCertificate(certificate.Get(), renewed.Get());
    if (FAILED(hr))
        return hr;

    SmartPtr<ICredential> credential;
    // The same trial load as in createCredential: a renewed form that cannot be loaded never gets
    // as far as SetData.
    hr = loadCredential(renewed.Get(), credential);
    if (FAILED(hr))
    {
        TraceError(L"Failed to set the credential information KVC");
        return hr;
    }
    hr = pCredentialConfiguration->SetData(renewed.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to set the credential config KVC data: 0x%08X", hr);
        return hr;
    }
    TraceInfo(L"Updating credential configuration data after certificate expiry...");
    const HRESULT saved = pCredentialConfiguration->Save(0);
    // Any result other than zero counts as a failed save, as in createCredential. Here the
    // configuration is not deleted, because it still holds the machine's only key pair.
    if (saved != 0)
    {
        TraceError(L"Failed to save the credential configuration data: %d", saved);
        // The previous credential stays as it was, and the next load renews again.
        pCredentialConfiguration->SetData(stored.Get());
        return E_FAIL;
    }
    // The renewed credential takes the manager's slot; callers that still hold a reference to an
    // earlier object are not affected and have to fetch the new one themselves.
    m_pCredential = credential;
    return S_OK;
}
} // namespace rv::ql::cred
