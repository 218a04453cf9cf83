// Conversions of an RSA private key between the forms the credential keeps:
//  - type 1: the PKCS #8 PrivateKeyInfo encrypted with PBES2 (PBKDF2, then RC2-CBC with
//    PKCS #5 padding and 192 effective key bits) under a fresh random 24-byte secret, with
//    an 8-byte salt and an 8-byte IV; the encrypted key is the bare cipher output and the
//    secret, IV and salt are handed out beside it;
//  - type 2: the key re-encoded on its own (PKCS #1 RSAPrivateKey DER);
//  - the PKCS #1 RSAPrivateKey taken out of a PKCS #8 PrivateKeyInfo.
#pragma once

#include "cred/message_digest.h"

namespace rv::ql::utilities
{
class CKeyTypeConverter
{
public:
    CKeyTypeConverter() = delete;

    static constexpr DWORD kSecretSize = 24;
    static constexpr DWORD kSaltSize = 8;
    static constexpr DWORD kIvSize = 8;
    static constexpr DWORD kIterations = 1000;
    static constexpr DWORD kDerivedKeySize = 24;
    static constexpr DWORD kEffectiveKeyBits = 192;
    static constexpr DWORD kBlockSize = 8;

    // Type 1. The PRF of PBKDF2 is HMAC-SHA-256 for digest type 3, HMAC-SHA-1 otherwise;
    // unwrapping must be given the digest type that wrapping was given.
    static bool WrapKey(DWORD type, DigestAlgorithmType prf, zbLib::IMemory* privateKeyInfo,
                        zbLib::IMemory** encrypted, zbLib::IMemory** secret, zbLib::IMemory** iv,
                        zbLib::IMemory** salt);
    // Type 1. Every input must have its exact length, and the result must decode as a
    // private key: a wrong secret, salt, IV or a damaged ciphertext fails.
    static bool UnwrapKey(DWORD type, DigestAlgorithmType prf, zbLib::IMemory* encrypted,
                          zbLib::IMemory* secret, zbLib::IMemory* iv, zbLib::IMemory* salt,
                          zbLib::IMemory** privateKeyInfo);

    // Type 2.
    static bool WrapKey(DWORD type, zbLib::IMemory* privateKeyInfo, zbLib::IMemory** wrapped);

    // The PKCS #1 RSAPrivateKey inside a PKCS #8 PrivateKeyInfo.
    static bool UnwrapKey(zbLib::IMemory* privateKeyInfo, zbLib::IMemory** rsaPrivateKey);
};
} // namespace rv::ql::utilities
