#include "cred/crypto_lib.h"

#include "core/trace.h"
#include "cred/toolkit_library.h"

#include <openssl/x509.h>

#include <climits>

namespace rsabsafe_lib::crypto_lib
{
namespace
{
// The key's DER into out, then the toolkit's buffer back (wiped first when it held a secret).
bool CopyDerOut(unsigned char* der, int length, bool secret, rv::CSecureBytes& out)
{
    if (length <= 0)
        return false;
    bool copied = true;
    try
    {
        out.assign(der, der + length);
    }
    catch (const std::bad_alloc&)
    {
        copied = false;
    }
    if (secret)
        OPENSSL_clear_free(der, static_cast<size_t>(length));
    else
        OPENSSL_free(der);
    return copied;
}
} // namespace

bool CBAlgorithm::Initialize()
{
    Destroy();
    Attach(EVP_MD_CTX_new());
    if (WrapperIsValid())
        return true;
    TraceError(L"B_CreateAlgorithmObject algorithm == %ld", TakeToolkitError());
    return false;
}

bool CBCipherAlgorithm::Initialize()
{
    Destroy();
    Attach(EVP_CIPHER_CTX_new());
    if (WrapperIsValid())
        return true;
    TraceError(L"B_CreateAlgorithmObject algorithm == %ld", TakeToolkitError());
    return false;
}

bool CBKeyGenAlgorithm::Initialize(const char* keyType)
{
    Destroy();
    OSSL_LIB_CTX* context = ToolkitLibraryContext();
    if (context != nullptr && keyType != nullptr)
        Attach(EVP_PKEY_CTX_new_from_name(context, keyType, nullptr));
    if (WrapperIsValid())
        return true;
    TraceError(L"B_CreateAlgorithmObject algorithm == %ld", TakeToolkitError());
    return false;
}

bool CBKey::Initialize()
{
    Destroy();
    Attach(EVP_PKEY_new());
    if (WrapperIsValid())
        return true;
    TraceError(L"B_CreateKeyObject key == %ld", TakeToolkitError());
    return false;
}

bool CBKey::SetPrivateKeyInfo(const BYTE* data, size_t size)
{
    OSSL_LIB_CTX* context = ToolkitLibraryContext();
    if (data == nullptr || size == 0 || size > static_cast<size_t>(LONG_MAX) || context == nullptr)
        return false;
    const unsigned char* p = data;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(size));
    if (info == nullptr)
        return false;
    const bool whole = p == data + size;
    EVP_PKEY* key = whole ? EVP_PKCS82PKEY_ex(info, context, nullptr) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(info); // wipes the key bytes it holds
    if (key == nullptr)
        return false;
    if (!EVP_PKEY_is_a(key, "RSA"))
    {
        EVP_PKEY_free(key);
        return false;
    }
    Attach(key);
    return true;
}

bool CBKey::SetPublicKeyInfo(const BYTE* data, size_t size)
{
    OSSL_LIB_CTX* context = ToolkitLibraryContext();
    if (data == nullptr || size == 0 || size > static_cast<size_t>(LONG_MAX) || context == nullptr)
        return false;
    const unsigned char* p = data;
    EVP_PKEY* key = d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(size), context, nullptr);
    if (key == nullptr)
        return false;
    if (p != data + size || !EVP_PKEY_is_a(key, "RSA"))
    {
        EVP_PKEY_free(key);
        return false;
    }
    Attach(key);
    return true;
}

bool CBKey::GetPrivateKeyInfo(rv::CSecureBytes& out) const
{
    if (!WrapperIsValid())
        return false;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(WrapperGetHandle());
    if (info == nullptr)
        return false;
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    return CopyDerOut(der, length, true, out);
}

bool CBKey::GetPublicKeyInfo(rv::CSecureBytes& out) const
{
    if (!WrapperIsValid())
        return false;
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(WrapperGetHandle(), &der);
    return CopyDerOut(der, length, false, out);
}

bool CBKey::CheckPrivateKey() const
{
    OSSL_LIB_CTX* context = ToolkitLibraryContext();
    if (!WrapperIsValid() || context == nullptr)
        return false;
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(context, WrapperGetHandle(), nullptr);
    if (check == nullptr)
        return false;
    const bool ok = EVP_PKEY_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    return ok;
}
} // namespace rsabsafe_lib::crypto_lib
