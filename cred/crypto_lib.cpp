/*
 * Creates empty toolkit contexts and keys, and converts RSA keys between DER and key objects. A
 * private key travels as eight numbers: the Set methods parse the DER and pass the numbers to
 * SetPrivateNumbers for import, while GetPrivateKeyInfo reads them back and hands them to
 * WritePrivateKeyInfo. Public keys go through the toolkit's own encoder and decoder. A Set call
 * that fails returns before Attach, whereas Initialize destroys the old object first.
 */
#include "cred/crypto_lib.h"

#include "core/trace.h"
#include "cred/rsa_private_key_der.h"
#include "cred/toolkit_library.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace rsabsafe_lib::crypto_lib
{
namespace
{
constexpr size_t kRsaNumberCount = 8;
// The toolkit's names of the numbers, in the order of the key's DER.
constexpr const char* kRsaNumberNames[kRsaNumberCount] = {
    OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// The order must match kRsaNumberNames, because SetPrivateNumbers pairs the two by index. The
// spans only point at the caller's bytes.
std::array<std::span<const BYTE>, kRsaNumberCount> NumbersInOrder(const SRsaPrivateNumbers& k)
{
    return {k.n, k.e, k.d, k.p, k.q, k.dp, k.dq, k.qinv};
}

struct CClearNumber
{
    // Overwrites the number before freeing it, since all but the modulus and the public exponent
    // are secret.
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};

// The key's DER into out, then the toolkit's buffer back.
bool CopyDerOut(unsigned char* der, int length, rv::CSecureBytes& out)
{
    if (length <= 0)
        return false;
    // An allocation failure is caught here so that the toolkit's buffer is still freed below.
    bool copied = true;
    try
    {
        out.assign(der, der + length);
    }
    catch (const std::bad_alloc&)
    {
        copied = false;
    }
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
    // A missing context or key type attaches nothing, so it ends in the same trace and false as a
    // failed creation.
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
    if (data == nullptr || size == 0)
        return false;
    SRsaPrivateNumbers numbers;
    std::span<const BYTE> rsaPrivateKey;
    return ReadPrivateKeyInfo({data, size}, numbers, rsaPrivateKey) && SetPrivateNumbers(numbers);
}

bool CBKey::SetRsaPrivateKey(const BYTE* data, size_t size)
{
    if (data == nullptr || size == 0)
        return false;
    SRsaPrivateNumbers numbers;
    return ReadRsaPrivateKey({data, size}, numbers) && SetPrivateNumbers(numbers);
}

bool CBKey::SetPrivateNumbers(const SRsaPrivateNumbers& numbers)
{
    OSSL_LIB_CTX* context = ToolkitLibraryContext();
    if (context == nullptr)
        return false;
    const auto magnitudes = NumbersInOrder(numbers);
    size_t total = 0;
    for (const auto& magnitude : magnitudes)
        total += magnitude.size();
    // The toolkit takes big numbers in the machine's own byte order.
    rv::CSecureBytes native;
    try
    {
        native.resize(total);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    // One slot more than the numbers, for the end marker at which the toolkit stops reading.
    OSSL_PARAM params[kRsaNumberCount + 1];
    BYTE* at = native.data();
    for (size_t i = 0; i < kRsaNumberCount; ++i)
    {
        // DER magnitudes are big-endian, so on a little-endian machine 01 02 03 becomes 03 02 01.
        // Only the copy is reversed; the caller's bytes stay as they are.
        std::memcpy(at, magnitudes[i].data(), magnitudes[i].size());
        if constexpr (std::endian::native == std::endian::little)
            std::reverse(at, at + magnitudes[i].size());
        // The parameter keeps a pointer, not a copy: native must not be resized from here on and
        // must live until EVP_PKEY_fromdata has returned.
        params[i] = OSSL_PARAM_construct_BN(kRsaNumberNames[i], at, magnitudes[i].size());
        at += magnitudes[i].size();
    }
    params[kRsaNumberCount] = OSSL_PARAM_construct_end();
    EVP_PKEY_CTX* import = EVP_PKEY_CTX_new_from_name(context, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    const bool imported = import != nullptr && EVP_PKEY_fromdata_init(import) == 1 &&
                          EVP_PKEY_fromdata(import, &key, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(import);
    if (!imported)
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
    // The decoder moves p past what it has read. A 294-byte key passed with size 300 leaves p at
    // data + 294 and is refused.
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
    std::unique_ptr<BIGNUM, CClearNumber> values[kRsaNumberCount];
    size_t total = 0;
    for (size_t i = 0; i < kRsaNumberCount; ++i)
    {
        BIGNUM* value = nullptr;
        // Passing a null value makes the toolkit allocate the number, which the holder below then
        // owns. A public key has no private exponent, so the loop ends at the third name with
        // false.
        if (EVP_PKEY_get_bn_param(WrapperGetHandle(), kRsaNumberNames[i], &value) != 1)
            return false;
        values[i].reset(value);
        total += static_cast<size_t>(BN_num_bytes(value));
    }
    rv::CSecureBytes magnitudes;
    try
    {
        // Sized once, so that the views taken below stay valid. A 2048-bit key with exponent 65537
        // needs at most 256 + 3 + 256 + 5 * 128 = 1155 bytes.
        magnitudes.resize(total);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    std::span<const BYTE> views[kRsaNumberCount];
    BYTE* at = magnitudes.data();
    for (size_t i = 0; i < kRsaNumberCount; ++i)
    {
        // Writes big-endian without leading zeros and returns the length counted above, so the
        // eight numbers fill the buffer exactly.
        const int size = BN_bn2bin(values[i].get(), at);
        views[i] = {at, static_cast<size_t>(size)};
        at += size;
    }
    const SRsaPrivateNumbers numbers{views[0], views[1], views[2], views[3],
                                     views[4], views[5], views[6], views[7]};
    return WritePrivateKeyInfo(numbers, out);
}

bool CBKey::GetPublicKeyInfo(rv::CSecureBytes& out) const
{
    if (!WrapperIsValid())
        return false;
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(WrapperGetHandle(), &der);
    return CopyDerOut(der, length, out);
}

bool CBKey::Share(const CBKey& other)
{
    // The extra reference is taken before Attach because each holder frees its own; without it the
    // key would be released twice.
    if (!other.WrapperIsValid() || EVP_PKEY_up_ref(other.WrapperGetHandle()) != 1)
        return false;
    Attach(other.WrapperGetHandle());
    return true;
}
} // namespace rsabsafe_lib::crypto_lib
