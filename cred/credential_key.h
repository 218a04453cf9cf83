// The stored and loaded key sets of the machine credential (the keys themselves are declared
// for hosts in qlmod/credential_key.h).
#pragma once

#include "qlmod/credential_key.h"

#include <array>

namespace rv::ql::cred
{
constexpr std::array<DWORD, 10> kStoredCredentialKeys = {
    eCred_MachineID,  eCred_CreationTime, eCred_PrivSymmKey, eCred_PrivIV, eCred_Salt,
    eCred_EncPrivKey, eCred_PubKey,       eCred_CSR,         eCred_Cert,   eCred_CertHash};
constexpr std::array<DWORD, 6> kLoadedCredentialKeys = {eCred_MachineID, eCred_CreationTime, eCred_Salt,
                                                        eCred_PrivKey,   eCred_Cert,         eCred_CertHash};
} // namespace rv::ql::cred
