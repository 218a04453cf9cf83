// Holders of the algorithm and key objects of the crypto toolkit (OpenSSL's EVP layer).
// An algorithm object is a digest or signing context, a cipher context or a key-generation
// context, each in a holder of its own; a key object is an EVP_PKEY.
#pragma once

#include "core/secure_bytes.h"
#include "cred/wrapper.h"

#include <openssl/evp.h>

namespace rsabsafe_lib::crypto_lib
{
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
class CBKey : public CWrapper<EVP_PKEY, EVP_PKEY_free>
{
public:
    bool Initialize();

    // A PKCS #8 PrivateKeyInfo, DER, exactly size bytes.
    bool SetPrivateKeyInfo(const BYTE* data, size_t size);
    // An X.509 SubjectPublicKeyInfo, DER, exactly size bytes.
    bool SetPublicKeyInfo(const BYTE* data, size_t size);

    // The key's PKCS #8 PrivateKeyInfo DER (a private key only).
    bool GetPrivateKeyInfo(rv::CSecureBytes& out) const;
    // The key's SubjectPublicKeyInfo DER.
    bool GetPublicKeyInfo(rv::CSecureBytes& out) const;

    // A full consistency check of a private key (modulus, exponents, CRT values, primes).
    bool CheckPrivateKey() const;
};
} // namespace rsabsafe_lib::crypto_lib
