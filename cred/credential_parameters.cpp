#include "cred/credential_parameters.h"

namespace rv::ql::cred
{
CCredentialParameters CCredentialParameters::ForCryptoType(DWORD cryptoType)
{
    CCredentialParameters parameters;
    // Type 1 (512-bit keys, MD5) is no longer safe and gets the values of type 2.
    if (cryptoType == 3)
    {
        parameters.keySize = 2048;
        parameters.digestAlgorithmType = 3;
    }
    return parameters;
}

bool CCredentialParameters::WriteTo(zbLib::KVC* collection) const
{
    return collection != nullptr && collection->SetByte(eParam_KeyAlgorithmType, keyAlgorithmType) &&
           collection->SetDWORD(eParam_KeySize, keySize) &&
           collection->SetByte(eParam_DigestAlgorithmType, digestAlgorithmType) &&
           collection->SetWord(eParam_CertValidityPeriod, certValidityPeriod);
}
} // namespace rv::ql::cred
