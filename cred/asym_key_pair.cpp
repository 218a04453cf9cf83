/*
 * Generates an RSA pair with OpenSSL or takes its halves one at a time, and gives them out as
 * encoded key objects or as shared toolkit keys. Create fills both halves, SetKey fills one from a
 * stored encoding, and GetKey and ShareKey need the half they are asked for to be present. These
 * four methods hold m_lock from start to end, so no other call sees a half that is still being
 * built. Toolkit errors go to the trace through TakeToolkitError, while the caller gets a plain
 * E_FAIL.
 */
#include "cred/asym_key_pair.h"

#include "core/kvc_access.h"
#include "cred/asym_key.h"
#include "cred/create_instance.h"
#include "cred/toolkit_library.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace rv::ql::cred
{
namespace
{
using rsabsafe_lib::TakeToolkitError;

// A memory object with the bytes; wiped before it goes when it held a private key.
class CKeyBytes
{
public:
    explicit CKeyBytes(bool secret) : m_secret(secret) {}
    ~CKeyBytes()
    {
        // Create may have failed or the memory may still be empty, so both pointers are tested
        // before the wipe.
        if (m_secret && m_memory && m_memory->GetData() != nullptr)
            OPENSSL_cleanse(m_memory->GetData(), m_memory->GetSize());
    }
    BRXRESULT Create() { return zbLib::CreateMemory(DWORD{0}, m_memory.GetAddressOf()); }
    zbLib::IMemory* Get() const { return m_memory.Get(); }

private:
    bool m_secret;
    SmartPtr<zbLib::IMemory> m_memory;
};
} // namespace

CAsymKeyPair::~CAsymKeyPair()
{
    // The context goes first, then the public and the private half, which is also the order the
    // members would be destroyed in by themselves: the reverse of their declaration.
    m_context.Destroy();
    m_publicKey.Destroy();
    m_privateKey.Destroy();
}

bool CAsymKeyPair::CreateInstance(IAsymKeyPair** pp, IObjectOwner* owner)
{
    return CreateCredObject<CAsymKeyPair>(pp, owner);
}

HRESULT CAsymKeyPair::Create(zbLib::KVC* pParameters)
{
    // The lock stays held through the whole generation, so GetKey, SetKey and ShareKey on this
    // pair wait until it ends, which can take long for large key sizes.
    zbLib::CScopedLock guard(m_lock);
    if (pParameters == nullptr)
    {
        TraceError(L"KVC is NULL");
        return E_INVALIDARG;
    }
    // Algorithm type and key size must both be in the collection; neither has a default.
    BYTE algorithmType = 0;
    if (!KvcGetByte(pParameters, 1, &algorithmType))
    {
        TraceError(L"Failed to get the Asymmetric key algorithm type value from the input KVC");
        return E_INVALIDARG;
    }
    if (algorithmType != 1)
    {
        TraceError(L"Invalid algorithm type passed");
        return E_INVALIDARG;
    }
    DWORD keySize = 0;
    if (!KvcGetDword(pParameters, 2, &keySize))
    {
        TraceError(L"Failed to get the Asymmetric key size value from the input KVC");
        return E_INVALIDARG;
    }
    // Both limits are allowed: 512 and 4096 pass, 511 and 4097 are refused. The parameters are
    // checked before either half is touched, so a bad collection leaves the pair unchanged.
    if (keySize < kMinKeySize || keySize > kMaxKeySize)
    {
        TraceError(L"Invalid Key size passed");
        return E_INVALIDARG;
    }
    // One present half is enough to refuse. Otherwise a public half loaded by SetKey would be
    // replaced by one from an unrelated new pair.
    if (m_publicKey.WrapperIsValid() || m_privateKey.WrapperIsValid())
    {
        TraceError(L"Public/Private key pair already generated");
        return E_FAIL;
    }
    if (!m_publicKey.Initialize())
    {
        TraceError(L"Failed to create Public key");
        return E_FAIL;
    }
    if (!m_privateKey.Initialize())
    {
        TraceError(L"Failed to create Private key");
        return E_FAIL;
    }
    if (!m_context.Initialize())
    {
        TraceError(L"Failed to initialize certc context");
        return E_FAIL;
    }
    if (!m_context.HasRandomObject())
    {
        TraceError(L"C_GetRandomObject random algorithm == %ld", TakeToolkitError());
        return E_FAIL;
    }
    rsabsafe_lib::crypto_lib::CBKeyGenAlgorithm generation;
    if (!generation.Initialize("RSA"))
    {
        TraceError(L"Failed to create key generation algorithm object");
        return E_FAIL;
    }

    // OSSL_PARAM_construct_uint keeps the address, not the value, so these have to be variables
    // that live until EVP_PKEY_CTX_set_params has read them. A keySize of 2048 asks for a 2048-bit
    // modulus with exponent 65537.
    unsigned int bits = keySize;
    unsigned int exponent = kPublicExponent;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
        OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* context = generation.WrapperGetHandle();
    // The context must be set up for key generation before it accepts the size and exponent, so
    // this call comes ahead of EVP_PKEY_CTX_set_params. The traces name these steps B_..., though
    // the calls are OpenSSL's.
    if (EVP_PKEY_keygen_init(context) != 1)
    {
        TraceError(L"B_GenerateInit == %ld", TakeToolkitError());
        return E_FAIL;
    }
    if (EVP_PKEY_CTX_set_params(context, params) != 1)
    {
        TraceError(L"B_SetAlgorithmInfo == %ld", TakeToolkitError());
        return E_FAIL;
    }
    // Has to start as null: EVP_PKEY_generate then allocates a new key, while it would write into
    // an existing one.
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_generate(context, &generated) != 1 || generated == nullptr)
    {
        TraceError(L"B_GenerateKeypair == %ld", TakeToolkitError());
        return E_FAIL;
    }
    m_privateKey.Attach(generated);
    // The public half on its own, without the private parts.
    CSecureBytes publicInfo;
    // The public half is read from the key just generated, by way of its encoding, so the private
    // half has to be attached first and the two belong together.
    if (!m_privateKey.GetPublicKeyInfo(publicInfo) ||
        !m_publicKey.SetPublicKeyInfo(publicInfo.data(), publicInfo.size()))
    {
        TraceError(L"B_GenerateKeypair == %ld", TakeToolkitError());
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CAsymKeyPair::GetKey(DWORD keyType, IAsymKey** ppKey)
{
    zbLib::CScopedLock guard(m_lock);
    if (keyType != eKeyType_Private && keyType != eKeyType_Public)
    {
        TraceError(L"Asymmetric Key type is invalid");
        return E_INVALIDARG;
    }
    if (ppKey == nullptr)
    {
        TraceError(L"ppKey is NULL");
        return E_POINTER;
    }
    const bool isPrivate = keyType == eKeyType_Private;
    // The rest of the method works on this reference; only the encoding call, the wiping and the
    // trace texts still depend on which half it is.
    const rsabsafe_lib::crypto_lib::CBKey& half = isPrivate ? m_privateKey : m_publicKey;
    if (!half.WrapperIsValid())
    {
        if (isPrivate)
            TraceError(L"Private key is invalid");
        else
            TraceError(L"Public key is invalid");
        return E_FAIL;
    }
    SmartPtr<IAsymKey> key;
    if (!CAsymKey::CreateInstance(key.GetAddressOf()))
    {
        TraceError(L"Failed to allocate AsymKey: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    CSecureBytes encoding;
    const bool encoded = isPrivate ? half.GetPrivateKeyInfo(encoding) : half.GetPublicKeyInfo(encoding);
    if (!encoded)
    {
        if (isPrivate)
            TraceError(L"B_GetKeyInfo - Private key == %ld", TakeToolkitError());
        else
            TraceError(L"B_GetKeyInfo - Public key == %ld", TakeToolkitError());
        return E_FAIL;
    }
    // SetRawData copies the bytes, so this temporary can wipe a private encoding on every return
    // below, failures included, without affecting the key handed out.
    CKeyBytes bytes(isPrivate);
    if (BRX_FAILED(bytes.Create()))
    {
        if (isPrivate)
            TraceError(L"Failed to create memory object for the private key data: 0x%08X", E_OUTOFMEMORY);
        else
            TraceError(L"Failed to create memory object for the public key data: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    if (!zbLib::AssignMemory(bytes.Get(), encoding.data(), static_cast<DWORD>(encoding.size())))
    {
        if (isPrivate)
            TraceError(L"Failed to set the memory for the private key data");
        else
            TraceError(L"Failed to set the memory for the public key data");
        return E_FAIL;
    }
    const HRESULT hr = key->SetRawData(keyType, eStorage_BER, bytes.Get());
    if (FAILED(hr))
    {
        if (isPrivate)
            TraceError(L"Failed to set the raw data on the private key object: 0x%08X", hr);
        else
            TraceError(L"Failed to set the raw data on the public key object: 0x%08X", hr);
        return hr;
    }
    // The caller's old key is released only now that the new one is complete, so after any failure
    // above *ppKey is still what it was. Detach passes on the one reference without releasing it.
    if (*ppKey != nullptr)
        (*ppKey)->Release();
    *ppKey = key.Detach();
    return S_OK;
}

HRESULT CAsymKeyPair::ShareKey(DWORD keyType, rsabsafe_lib::crypto_lib::CBKey& key)
{
    zbLib::CScopedLock guard(m_lock);
    if (keyType != eKeyType_Private && keyType != eKeyType_Public)
    {
        TraceError(L"Asymmetric Key type is invalid");
        return E_INVALIDARG;
    }
    const bool isPrivate = keyType == eKeyType_Private;
    // A failing Share is what reports a missing half here, so there is no separate WrapperIsValid
    // test as in GetKey.
    if (!key.Share(isPrivate ? m_privateKey : m_publicKey))
    {
        if (isPrivate)
            TraceError(L"Private key is invalid");
        else
            TraceError(L"Public key is invalid");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CAsymKeyPair::SetKey(DWORD keyType, IAsymKey* pKey)
{
    zbLib::CScopedLock guard(m_lock);
    if (keyType != eKeyType_Private && keyType != eKeyType_Public)
    {
        TraceError(L"Asymmetric Key type is invalid");
        // A wrong key type gives E_FAIL here, whereas GetKey and ShareKey answer E_INVALIDARG.
        return E_FAIL;
    }
    const bool isPrivate = keyType == eKeyType_Private;
    rsabsafe_lib::crypto_lib::CBKey& half = isPrivate ? m_privateKey : m_publicKey;
    if (pKey == nullptr)
    {
        TraceError(L"AsymKey pointer is null");
        return E_INVALIDARG;
    }
    if (half.WrapperIsValid())
    {
        if (isPrivate)
            TraceError(L"Private key data has already been generated");
        else
            TraceError(L"Public key data has already been generated");
        return E_FAIL;
    }
    // With a CAsymKey this becomes the key's own memory object, which is wiped when that key goes,
    // so it is used only during this call while the caller keeps pKey alive. A CAsymKey stored as
    // eStorage_Wrapped fails here, since it does not convert back to eStorage_BER.
    SmartPtr<zbLib::IMemory> data;
    const HRESULT hr = pKey->GetRawData(eStorage_BER, data.GetAddressOf());
    if (FAILED(hr) || !data)
    {
        if (isPrivate)
            TraceError(L"Failed to get the raw private key data");
        else
            TraceError(L"Failed to get the raw public key data");
        // A success without data is turned into E_FAIL, so the caller is not told that a half was
        // loaded when none was.
        return FAILED(hr) ? hr : E_FAIL;
    }
    if (!half.Initialize())
    {
        if (isPrivate)
            TraceError(L"Failed to create Private key");
        else
            TraceError(L"Failed to create Public key");
        return E_FAIL;
    }
    // Each call loads one half, so the caller has to supply both encodings from the same pair.
    const bool loaded = isPrivate ? half.SetPrivateKeyInfo(data->GetData(), data->GetSize())
                                  : half.SetPublicKeyInfo(data->GetData(), data->GetSize());
    if (!loaded)
    {
        // An empty key object would block a later SetKey with the right bytes.
        half.Destroy();
        if (isPrivate)
            TraceError(L"B_SetKeyInfo - Private key == %ld", TakeToolkitError());
        else
            TraceError(L"B_SetKeyInfo - Public key == %ld", TakeToolkitError());
        return E_FAIL;
    }
    return S_OK;
}
} // namespace rv::ql::cred
