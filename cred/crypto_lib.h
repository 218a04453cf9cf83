// Holders of the algorithm and key objects of the crypto toolkit (OpenSSL's EVP layer).
// An algorithm object is a digest or signing context, a cipher context or a key-generation
// context, each in a holder of its own; a key object is an EVP_PKEY.
#pragma once

#include "core/secure_bytes.h"
#include "cred/wrapper.h"

#include <openssl/evp.h>

namespace rsabsafe_lib::crypto_lib
{
struct SRsaPrivateNumbers;

// A digest (or digest-and-sign) context.
class CBAlgorithm : public CWrapper<EVP_MD_CTX, EVP_MD_CTX_free>
{
public:
    bool Initialize();
};

// A cipher context (the private-key wrap).
class CBCipherAlgorithm : public CWrapper<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>
{
public:
    bool Initialize();
};

// A key-generation context for the named key type, in the component's library context.
class CBKeyGenAlgorithm : public CWrapper<EVP_PKEY_CTX, EVP_PKEY_CTX_free>
{
public:
    bool Initialize(const char* keyType);
};

// A key object. Initialize makes an empty key; the Set operations replace it by a decoded
// one and leave it as it was when the bytes do not decode. Only RSA keys are accepted.
//
// A private key goes in and out of its DER by its numbers alone (rsa_private_key_der.h):
// the toolkit's own encoders and decoders would leave copies of it in freed memory.
class CBKey : public CWrapper<EVP_PKEY, EVP_PKEY_free>
{
public:
    bool Initialize();

    // A PKCS #8 PrivateKeyInfo of an RSA key, canonical DER, exactly size bytes.
    bool SetPrivateKeyInfo(const BYTE* data, size_t size);
    // A PKCS #1 RSAPrivateKey (the form a loaded credential holds), canonical DER.
    bool SetRsaPrivateKey(const BYTE* data, size_t size);
    // An X.509 SubjectPublicKeyInfo, DER, exactly size bytes.
    bool SetPublicKeyInfo(const BYTE* data, size_t size);
    // Holds the same key object as other (one more reference to it); false when other is empty.
    bool Share(const CBKey& other);

    // The key's PKCS #8 PrivateKeyInfo DER (a private key only).
    bool GetPrivateKeyInfo(rv::CSecureBytes& out) const;
    // The key's SubjectPublicKeyInfo DER.
    bool GetPublicKeyInfo(rv::CSecureBytes& out) const;

private:
    bool SetPrivateNumbers(const SRsaPrivateNumbers& numbers);
};
} // namespace rsabsafe_lib::crypto_lib
