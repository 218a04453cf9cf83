/*
 * Converts RSA private keys between a plain PrivateKeyInfo and two other forms. Type 1 encrypts
 * the whole PrivateKeyInfo through RunPbes2 under a fresh random secret, salt and IV, which are
 * handed out beside the ciphertext and are all needed again to unwrap it. Type 2 encrypts nothing
 * and cuts out the RSAPrivateKey inside. Both WrapKey methods and the type 1 UnwrapKey pass the
 * key through IsIntactPrivateKey, while the two-argument UnwrapKey only walks the DER structure.
 * Each method checks its arguments, clears its outputs, and sets them only when nothing can fail
 * any more.
 */
#include "cred/key_type_converter.h"

#include "core/secure_bytes.h"
#include "core/trace.h"
#include "core/zbcatch.h"
#include "cred/cert_lib.h"
#include "cred/crypto_lib.h"
#include "cred/rsa_private_key_der.h"
#include "cred/toolkit_library.h"
#include "qlmod/smart_ptr.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <span>

namespace rv::ql::utilities
{
namespace
{
using rsabsafe_lib::TakeToolkitError;

// The largest type 2 encoding the callers make room for.
constexpr size_t kMaxWrappedSize = 4096;

// The pointer itself is not tested here, so callers check it for null first.
bool HasBytes(zbLib::IMemory* memory)
{
    return memory->GetData() != nullptr && memory->GetSize() != 0;
}

// An output must come in as null or as a reference the caller owns, because whatever it holds is
// released. An uninitialized pointer would be released too. Once this has run, a failing method
// leaves the output null.
void ReleaseOut(zbLib::IMemory** out)
{
    if (*out != nullptr)
    {
        (*out)->Release();
        *out = nullptr;
    }
}

// A memory object that holds a secret until it is handed out; wiped if it is dropped.
class CSecretMemory
{
public:
    // The destructor's body runs before m_memory gives up its reference, so the bytes are still
    // there to wipe. After Detach the pointer is null and nothing is wiped, which leaves the
    // caller's copy intact.
    ~CSecretMemory() { Wipe(); }
    bool Create() { return BRX_SUCCEEDED(zbLib::CreateMemory(DWORD{0}, m_memory.GetAddressOf())); }
    bool Assign(const BYTE* data, size_t size)
    {
        // The old bytes are wiped before SetSize, while their buffer and length are still at hand.
        Wipe();
        if (!m_memory->SetSize(static_cast<DWORD>(size)))
            return false;
        // An empty assignment skips the copy, as memcpy must not be given null pointers even for
        // zero bytes.
        if (size != 0)
            std::memcpy(m_memory->GetData(), data, size);
        return true;
    }
    zbLib::IMemory* Detach() { return m_memory.Detach(); }

private:
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed.
    void Wipe()
    {
        if (m_memory && m_memory->GetData() != nullptr)
            OPENSSL_cleanse(m_memory->GetData(), m_memory->GetSize());
    }
    SmartPtr<zbLib::IMemory> m_memory;
};

// One deleter for the three toolkit types that RunPbes2 holds in a unique_ptr; the overload is
// picked by pointer type, so ciphers are freed through it as well.
struct CFreeKdf
{
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};

// PBES2 with the fixed parameters: PBKDF2 over the secret and salt, then RC2-CBC-Pad under
// the derived key and the IV. out gets the produced bytes.
bool RunPbes2(bool encrypt, DigestAlgorithmType prf, const BYTE* secret, const BYTE* salt, const BYTE* iv,
              const BYTE* in, size_t inSize, CSecureBytes& out)
{
    // OpenSSL reads a null library context as its default one. The null test keeps PBKDF2 from
    // being fetched there: kdf and kdfContext stay null, and the function returns before the
    // cipher is fetched.
    OSSL_LIB_CTX* library = rsabsafe_lib::ToolkitLibraryContext();
    std::unique_ptr<EVP_KDF, CFreeKdf> kdf(library != nullptr ? EVP_KDF_fetch(library, "PBKDF2", nullptr)
                                                              : nullptr);
    std::unique_ptr<EVP_KDF_CTX, CFreeKdf> kdfContext(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!kdfContext)
    {
        TraceError(L"Failed to create symmetric key");
        return false;
    }

    rsabsafe_lib::crypto_lib::CBCipherAlgorithm algorithm;
    if (!algorithm.Initialize())
    {
        TraceError(L"Failed to create the key type conversion algorithm object");
        return false;
    }
    EVP_CIPHER_CTX* cipherContext = algorithm.WrapperGetHandle();
    std::unique_ptr<EVP_CIPHER, CFreeKdf> cipher(EVP_CIPHER_fetch(library, "RC2-CBC", nullptr));
    unsigned int keyBits = CKeyTypeConverter::kEffectiveKeyBits;
    // The parameter array stores the address of keyBits and not its value, so the variable must
    // live until the parameters have been set.
    const OSSL_PARAM cipherParams[] = {
        OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_RC2_KEYBITS, &keyBits),
        OSSL_PARAM_construct_end(),
    };
    // This first init names the cipher without a key, because RC2's key schedule depends on the
    // key length and the effective key bits, and both must be set before a key goes in. The IV
    // length is compared because the later init reads that many bytes from iv.
    if (!cipher ||
        EVP_CipherInit_ex2(cipherContext, cipher.get(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(cipherContext, static_cast<int>(CKeyTypeConverter::kDerivedKeySize)) !=
            1 ||
        EVP_CIPHER_CTX_set_params(cipherContext, cipherParams) != 1 ||
        EVP_CIPHER_CTX_get_iv_length(cipherContext) != static_cast<int>(CKeyTypeConverter::kIvSize))
    {
        TraceError(L"B_SetAlgorithmInfo == %ld", TakeToolkitError());
        return false;
    }

    CSecureBytes key(CKeyTypeConverter::kDerivedKeySize);
    unsigned int iterations = CKeyTypeConverter::kIterations;
    // A value of 1 switches off OpenSSL's lower limits on salt length, iteration count and key
    // size for PBKDF2, so the derivation is not refused over the fixed parameters.
    int pkcs5 = 1; // the salt and iteration count are fixed by the stored format
    // A writable array, because the parameter constructor takes a char pointer. Any prf other than
    // eDigest_SHA256 is treated as SHA1. "SHA256" needs 7 of the 8 bytes with its terminator, so a
    // longer digest name needs a larger array.
    char digestName[8] = "SHA1";
    if (prf == eDigest_SHA256)
        std::strcpy(digestName, "SHA256");
    // The casts only satisfy the constructors' signatures; the derivation reads these buffers.
    // Exactly kSecretSize and kSaltSize bytes are read whatever the caller holds, which is why
    // UnwrapKey checks the lengths beforehand.
    const OSSL_PARAM kdfParams[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<BYTE*>(secret),
                                          CKeyTypeConverter::kSecretSize),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<BYTE*>(salt),
                                          CKeyTypeConverter::kSaltSize),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };
    // The second init passes a null cipher, which keeps the cipher, key length and effective bits
    // set above and adds only the key and the IV.
    if (EVP_KDF_derive(kdfContext.get(), key.data(), key.size(), kdfParams) != 1 ||
        EVP_CipherInit_ex2(cipherContext, nullptr, key.data(), iv, encrypt ? 1 : 0, nullptr) != 1)
    {
        if (encrypt)
            TraceError(L"B_EncryptInit == %ld", TakeToolkitError());
        else
            TraceError(L"B_DecryptInit == %ld", TakeToolkitError());
        return false;
    }

    // Padding adds at most one block to the input. With RC2's 8-byte block, encrypting 20 bytes
    // gives 16 from the update and 8 from the final call, 24 in all; encrypting 16 bytes also
    // gives 24, because a full block of padding is added. Decrypting those 24 bytes of the first
    // case gives 16 and then 4.
    CSecureBytes produced;
    ZBTRY
    {
        produced.resize(inSize + CKeyTypeConverter::kBlockSize);
    }
    ZBCATCH
    if (ZBCAUGHT())
    {
        TraceError(L"Failed to allocate memory for the converted data needed");
        return false;
    }
    int updateLength = 0;
    if (EVP_CipherUpdate(cipherContext, produced.data(), &updateLength, in, static_cast<int>(inSize)) != 1)
    {
        if (encrypt)
            TraceError(L"B_EncryptUpdate == %ld", TakeToolkitError());
        else
            TraceError(L"B_DecryptUpdate == %ld", TakeToolkitError());
        return false;
    }
    int finalLength = 0;
    // When decrypting, this call checks and strips the padding, so a wrong secret or a damaged
    // ciphertext mostly fails here. Some pass by chance, and UnwrapKey catches those with
    // IsIntactPrivateKey.
    if (EVP_CipherFinal_ex(cipherContext, produced.data() + updateLength, &finalLength) != 1)
    {
        if (encrypt)
            TraceError(L"B_EncryptFinal == %ld", TakeToolkitError());
        else
            TraceError(L"B_DecryptFinal == %ld", TakeToolkitError());
        return false;
    }
    // Cut to the bytes really written, then swapped in, so that out is unchanged on every failure
    // path.
    produced.resize(static_cast<size_t>(updateLength + finalLength));
    out.swap(produced);
    return true;
}

bool InitializeContext(rsabsafe_lib::cert_lib::CCertCContext& context)
{
    if (!context.Initialize())
    {
        TraceError(L"Failed to initialize the certc context");
        return false;
    }
    return true;
}

// The format carries no integrity check of its own, so decrypted bytes (or bytes about to
// be wrapped) are accepted only as exactly the canonical encoding of one consistent RSA key:
// a damaged ciphertext that still has valid padding decodes to altered key material or to an
// altered header. The key is checked where it lies, without a decoded or re-encoded copy.
bool IsIntactPrivateKey(const BYTE* data, size_t size, std::span<const BYTE>* rsaPrivateKey = nullptr)
{
    rsabsafe_lib::crypto_lib::SRsaPrivateNumbers numbers;
    std::span<const BYTE> inner;
    if (data == nullptr || !rsabsafe_lib::crypto_lib::ReadPrivateKeyInfo({data, size}, numbers, inner) ||
        !rsabsafe_lib::crypto_lib::AreConsistent(numbers))
        return false;
    // Handed out only after both checks have passed. The span views the caller's bytes and owns
    // nothing, so they must stay in place and unchanged for as long as it is used.
    if (rsaPrivateKey != nullptr)
        *rsaPrivateKey = inner;
    return true;
}
} // namespace

// Type 1 only. A refused argument or key leaves the four outputs as they were; a later failure
// leaves all four null. They are filled together after the last step that can fail, so the caller
// never holds a ciphertext without the values that open it.
bool CKeyTypeConverter::WrapKey(DWORD type, DigestAlgorithmType prf, zbLib::IMemory* privateKeyInfo,
                                zbLib::IMemory** encrypted, zbLib::IMemory** secret, zbLib::IMemory** iv,
                                zbLib::IMemory** salt)
{
    if (type != 1 || privateKeyInfo == nullptr || encrypted == nullptr || secret == nullptr ||
        iv == nullptr || salt == nullptr)
    {
        TraceError(L"Invalid parameters passed");
        return false;
    }
    if (!HasBytes(privateKeyInfo))
    {
        TraceError(L"Invalid data passed");
        return false;
    }
    rsabsafe_lib::cert_lib::CCertCContext context;
    if (!InitializeContext(context))
        return false;
    if (!IsIntactPrivateKey(privateKeyInfo->GetData(), privateKeyInfo->GetSize()))
    {
        TraceError(L"B_SetKeyInfo - Private key == %ld", TakeToolkitError());
        return false;
    }

    ReleaseOut(encrypted);
    ReleaseOut(secret);
    ReleaseOut(iv);
    ReleaseOut(salt);
    // The ciphertext sits in a plain smart pointer, while the secret, IV and salt use
    // CSecretMemory and are wiped if a later step fails.
    SmartPtr<zbLib::IMemory> result;
    if (BRX_FAILED(zbLib::CreateMemory(DWORD{0}, result.GetAddressOf())))
    {
        TraceError(L"Failed to create memory object for the wrapped key data");
        return false;
    }
    CSecretMemory secretMemory;
    if (!secretMemory.Create())
    {
        TraceError(L"Failed to create memory object for the symmetric key data");
        return false;
    }
    CSecretMemory ivMemory;
    if (!ivMemory.Create())
    {
        TraceError(L"Failed to create memory object for the IV bytes data");
        return false;
    }
    CSecretMemory saltMemory;
    if (!saltMemory.Create())
    {
        TraceError(L"Failed to create memory object for the Salt data");
        return false;
    }
    if (!context.HasRandomObject())
    {
        TraceError(L"C_GetRandomObject random algorithm == %ld", TakeToolkitError());
        return false;
    }

    // Drawn anew on each call, so wrapping the same key twice gives different ciphertexts. The
    // caller must keep all three values, as UnwrapKey cannot derive any of them.
    CSecureBytes ivBytes(kIvSize);
    CSecureBytes saltBytes(kSaltSize);
    CSecureBytes secretBytes(kSecretSize);
    if (!context.GenerateRandomBytes(ivBytes.data(), ivBytes.size()))
    {
        TraceError(L"B_GenerateRandomBytes iv data == %ld", TakeToolkitError());
        return false;
    }
    if (!context.GenerateRandomBytes(saltBytes.data(), saltBytes.size()))
    {
        TraceError(L"B_GenerateRandomBytes salt data == %ld", TakeToolkitError());
        return false;
    }
    if (!context.GenerateRandomBytes(secretBytes.data(), secretBytes.size()))
    {
        TraceError(L"B_GenerateRandomBytes Symmetric key data == %ld", TakeToolkitError());
        return false;
    }
    if (!ivMemory.Assign(ivBytes.data(), ivBytes.size()))
    {
        TraceError(L"Failed to set the memory for the IV bytes");
        return false;
    }
    if (!saltMemory.Assign(saltBytes.data(), saltBytes.size()))
    {
        TraceError(L"Failed to set the memory for the salt bytes");
        return false;
    }
    if (!secretMemory.Assign(secretBytes.data(), secretBytes.size()))
    {
        TraceError(L"Failed to set the memory for the symmetric key");
        return false;
    }

    // The encryption reads the local byte buffers; the memory objects filled above hold equal
    // copies for the caller.
    CSecureBytes cipherText;
    if (!RunPbes2(true, prf, secretBytes.data(), saltBytes.data(), ivBytes.data(), privateKeyInfo->GetData(),
                  privateKeyInfo->GetSize(), cipherText))
        return false;
    if (!zbLib::AssignMemory(result.Get(), cipherText.data(), static_cast<DWORD>(cipherText.size())))
    {
        TraceError(L"Failed to copy the encrypted key data");
        return false;
    }
    *encrypted = result.Detach();
    *secret = secretMemory.Detach();
    *iv = ivMemory.Detach();
    *salt = saltMemory.Detach();
    return true;
}

// Reverses the type 1 WrapKey and needs the same prf. Another one derives a different key, which
// shows up as a padding failure or as a key that is not intact, not as an error about the digest.
// The ciphertext must be whole blocks, since padded CBC output always is.
bool CKeyTypeConverter::UnwrapKey(DWORD type, DigestAlgorithmType prf, zbLib::IMemory* encrypted,
                                  zbLib::IMemory* secret, zbLib::IMemory* iv, zbLib::IMemory* salt,
                                  zbLib::IMemory** privateKeyInfo)
{
    if (type != 1 || encrypted == nullptr || secret == nullptr || iv == nullptr || salt == nullptr ||
        privateKeyInfo == nullptr)
    {
        TraceError(L"Invalid parameters passed");
        return false;
    }
    // Exact lengths, so that nothing is read past what the caller handed in.
    if (!HasBytes(encrypted) || !HasBytes(secret) || !HasBytes(iv) || !HasBytes(salt) ||
        secret->GetSize() != kSecretSize || iv->GetSize() != kIvSize || salt->GetSize() != kSaltSize ||
        encrypted->GetSize() % kBlockSize != 0)
    {
        TraceError(L"Invalid data passed");
        return false;
    }
    ReleaseOut(privateKeyInfo);
    rsabsafe_lib::cert_lib::CCertCContext context;
    if (!InitializeContext(context))
        return false;

    CSecureBytes plainText;
    if (!RunPbes2(false, prf, secret->GetData(), salt->GetData(), iv->GetData(), encrypted->GetData(),
                  encrypted->GetSize(), plainText))
        return false;
    if (!IsIntactPrivateKey(plainText.data(), plainText.size()))
    {
        // The toolkit's error is taken although the text does not print it, so that it is not left
        // for a later trace to report.
        static_cast<void>(TakeToolkitError());
        TraceError(L"Decrypted data is not an intact private key");
        return false;
    }
    CSecretMemory result;
    if (!result.Create())
    {
        TraceError(L"Failed to create memory object for the private key data");
        return false;
    }
    if (!result.Assign(plainText.data(), plainText.size()))
    {
        TraceError(L"Failed to set the memory for the private key data");
        return false;
    }
    *privateKeyInfo = result.Detach();
    return true;
}

// Type 2 only. The result is the private key itself in the clear, so it is built in CSecretMemory
// and the caller must treat it as a secret.
bool CKeyTypeConverter::WrapKey(DWORD type, zbLib::IMemory* privateKeyInfo, zbLib::IMemory** wrapped)
{
    if (type != 2 || privateKeyInfo == nullptr || wrapped == nullptr)
    {
        TraceError(L"Invalid parameters passed");
        return false;
    }
    if (!HasBytes(privateKeyInfo))
    {
        TraceError(L"Invalid data passed");
        return false;
    }
    rsabsafe_lib::cert_lib::CCertCContext context;
    if (!InitializeContext(context))
        return false;
    // The key on its own is the RSAPrivateKey inside the checked PrivateKeyInfo, which is
    // already in its canonical encoding.
    std::span<const BYTE> rsaPrivateKey;
    // rsaPrivateKey now points into privateKeyInfo's own buffer, which must stay alive and
    // unchanged until Assign has copied from it.
    if (!IsIntactPrivateKey(privateKeyInfo->GetData(), privateKeyInfo->GetSize(), &rsaPrivateKey))
    {
        TraceError(L"B_SetKeyInfo - Private key == %ld", TakeToolkitError());
        return false;
    }
    ReleaseOut(wrapped);
    CSecretMemory result;
    if (!result.Create())
    {
        TraceError(L"Failed to create memory object for the wrapped key data");
        return false;
    }
    // The limit applies to the inner key, not to the PrivateKeyInfo around it, and exactly 4096
    // bytes still pass. An RSA key of 4096 bits encodes to about 2350 bytes and fits; one of 8192
    // bits needs over 4600 and would be refused.
    if (rsaPrivateKey.size() > kMaxWrappedSize)
    {
        TraceError(L"B_WrapKey == %ld", TakeToolkitError());
        return false;
    }
    if (!result.Assign(rsaPrivateKey.data(), rsaPrivateKey.size()))
    {
        TraceError(L"Failed to allocate memory for the converted data needed");
        return false;
    }
    *wrapped = result.Detach();
    return true;
}

// Finds the key by its position in the structure. The algorithm identifier is not looked at and
// the key's numbers are not checked, so success says only that a non-empty octet string stood in
// the right place.
bool CKeyTypeConverter::UnwrapKey(zbLib::IMemory* privateKeyInfo, zbLib::IMemory** rsaPrivateKey)
{
    if (privateKeyInfo == nullptr || rsaPrivateKey == nullptr)
    {
        TraceError(L"Invalid parameters passed");
        return false;
    }
    if (!HasBytes(privateKeyInfo))
    {
        TraceError(L"Invalid data passed");
        return false;
    }
    ReleaseOut(rsaPrivateKey);
    rsabsafe_lib::cert_lib::CListObject list;
    if (!list.Initialize())
    {
        TraceError(L"Failed to initialize the list object");
        return false;
    }
    rsabsafe_lib::cert_lib::CCertCContext context;
    if (!InitializeContext(context))
        return false;
    int tag = 0;
    if (!list.BERDecodeList(privateKeyInfo->GetData(), privateKeyInfo->GetSize(), &tag))
    {
        TraceError(L"C_BERDecodeList Private key == %ld", TakeToolkitError());
        return false;
    }
    // The outer element has to be a SEQUENCE, as the entry index used below has a meaning only for
    // PrivateKeyInfo's field order.
    if (tag != V_ASN1_SEQUENCE)
    {
        TraceError(L"Different encoding sequence found for private key");
        return false;
    }
    // version, privateKeyAlgorithm, privateKey
    ASN1_TYPE* entry = list.Entry(2);
    // Entries count from zero, so 2 is the third field; null covers a structure with fewer fields.
    // Attributes that may follow the key are ignored.
    if (entry == nullptr)
    {
        TraceError(L"C_GetListObjectEntry Private key == %ld", TakeToolkitError());
        return false;
    }
    // The type is tested first because value is a union, and octet_string may be read only for
    // that type. Requiring a positive length also makes the cast to size_t below lossless.
    if (entry->type != V_ASN1_OCTET_STRING || entry->value.octet_string == nullptr ||
        ASN1_STRING_length(entry->value.octet_string) <= 0)
    {
        TraceError(L"C_BERDecodeString Private key == %ld", TakeToolkitError());
        return false;
    }
    CSecretMemory result;
    if (!result.Create())
    {
        TraceError(L"Failed to create memory object for the private key data");
        return false;
    }
    // The bytes still belong to list, which must outlive the copy. Only the string's content is
    // copied, without its own header: 04 82 04 A4 followed by 1188 bytes yields just those 1188
    // bytes.
    const ASN1_OCTET_STRING* key = entry->value.octet_string;
    if (!result.Assign(ASN1_STRING_get0_data(key), static_cast<size_t>(ASN1_STRING_length(key))))
    {
        TraceError(L"Failed to copy the decoded private key data");
        return false;
    }
    *rsaPrivateKey = result.Detach();
    return true;
}
} // namespace rv::ql::utilities
