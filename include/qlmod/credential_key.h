// The keys of the machine credential's collection (ICredential::GetData).
//
// Stored form (configuration 2): MachineID, CreationTime, PrivSymmKey, PrivIV, Salt,
// EncPrivKey, PubKey, CSR, Cert, CertHash. Loaded form: MachineID, CreationTime, Salt,
// PrivKey, Cert, CertHash. Only MachineID, CreationTime and CertHash are kept in the clear;
// every other value is a blob of the data-protection API.
#pragma once

#include "qlmod/types.h"

namespace rv::ql::cred
{
enum CredentialKey : DWORD
{
    eCred_MachineID = 0x65,    // 16 bytes: the machine GUID in memory order
    eCred_CreationTime = 0x66, // SYSTEMTIME (UTC) of creation or of the last renewal
    eCred_PrivSymmKey = 0x67,  // 24-byte secret of the private-key wrap
    eCred_PrivIV = 0x68,       // 8-byte IV of the private-key wrap
    eCred_Salt = 0x69,         // 8-byte salt of the private-key wrap
    eCred_EncPrivKey = 0x6a,   // the wrapped PKCS #8 PrivateKeyInfo
    eCred_PrivKey = 0x6b,      // PKCS #1 RSAPrivateKey DER
    eCred_PubKey = 0x6c,       // SubjectPublicKeyInfo DER
    eCred_CSR = 0x6d,          // certificate request DER
    eCred_Cert = 0x6e,         // self-signed certificate DER
    eCred_CertHash = 0x6f,     // digest of the certificate DER
};

constexpr DWORD kMachineIdSize = 16;
} // namespace rv::ql::cred
