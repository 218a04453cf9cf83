// The numbered parameters of the default configuration (configuration 1): the keys of its
// collection, which a host also uses in the configurations it hands to the component.
#pragma once

#include "qlmod/types.h"

namespace rv::ql
{
enum DefaultParameter : DWORD
{
    eParam_KeyAlgorithmType = 1,       // BYTE: 1 RSA
    eParam_KeySize = 2,                // DWORD: bits
    eParam_DigestAlgorithmType = 3,    // BYTE: 1 MD5, 2 SHA-1, 3 SHA-256
    eParam_CertValidityPeriod = 5,     // WORD: years
    eParam_SSLMethodType = 6,          // BYTE
    eParam_SSLCachingMode = 7,         // bool
    eParam_SSLSessionCacheSize = 8,    // INT: entries
    eParam_SSLSessionCacheTimeout = 9, // INT: seconds
    eParam_SyncConnectTimeoutTCP = 10, // DWORD: ms
    eParam_SyncConnectTimeoutSSL = 11, // DWORD: ms
    eParam_SyncCallTimeout = 12,       // DWORD: ms
    eParam_IdleConnectionTimeout = 13, // DWORD: ms
    eParam_KeepAliveTime = 14,         // DWORD: ms
    eParam_KeepAliveInterval = 15,     // DWORD: ms
};
} // namespace rv::ql
