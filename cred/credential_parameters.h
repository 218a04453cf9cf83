// The default parameters that the key pair, the request and the certificate read from the
// working collection, with the defaults of each crypto type. The configuration manager
// owns these values; this is the part of them that the credential needs.
#pragma once

#include "qlmod/kvc.h"

namespace rv::ql::cred
{
enum CredentialParameterKey : DWORD
{
    eParam_KeyAlgorithmType = 1,    // BYTE, 1 = RSA
    eParam_KeySize = 2,             // DWORD, bits
    eParam_DigestAlgorithmType = 3, // BYTE, a DigestAlgorithmType
    eParam_CertValidityPeriod = 5,  // WORD, years
};

struct CCredentialParameters
{
    BYTE keyAlgorithmType = 1;
    DWORD keySize = 1024;
    BYTE digestAlgorithmType = 2;
    WORD certValidityPeriod = 10;

    // The defaults of crypto type 2 (1024 bits, SHA-1) or 3 (2048, SHA-256); any other
    // type, 1 (512 bits, MD5) included, counts as 2.
    static CCredentialParameters ForCryptoType(DWORD cryptoType);

    // Writes the four values under their keys; false when a setter fails.
    bool WriteTo(zbLib::KVC* collection) const;
};
} // namespace rv::ql::cred
