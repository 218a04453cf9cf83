// The crypto strengths that choose the defaults of the default configuration's parameters
// (the parameters are declared for hosts in qlmod/default_parameter.h), and the defaults.
#pragma once

#include "platform/win/win_types.h"
#include "qlmod/default_parameter.h"

namespace rv::ql
{
// The DWORD value CryptoType under the configuration base key. It is only ever read.
enum CryptoType : DWORD
{
    eCrypto_Legacy = 1, // 512-bit keys and MD5: no longer safe, used as eCrypto_Standard
    eCrypto_Standard = 2,
    eCrypto_Strong = 3,
};

constexpr const wchar_t* kCryptoTypeValue = L"CryptoType";

// The defaults that depend on the crypto type.
struct CryptoDefaults
{
    DWORD keySize;
    BYTE digestType;
    BYTE sslMethod;
};

// The defaults of a crypto type as it is used: 0, 1 and values above 3 count as 2.
constexpr DWORD EffectiveCryptoType(DWORD stored)
{
    return stored == eCrypto_Strong ? eCrypto_Strong : eCrypto_Standard;
}

constexpr CryptoDefaults DefaultsForCryptoType(DWORD cryptoType)
{
    return EffectiveCryptoType(cryptoType) == eCrypto_Strong ? CryptoDefaults{2048, 3, 2}
                                                             : CryptoDefaults{1024, 2, 1};
}

// The defaults that are the same for every crypto type.
constexpr BYTE kDefaultKeyAlgorithmType = 1;
constexpr WORD kDefaultCertValidityYears = 10;
constexpr bool kDefaultSessionCaching = true;
constexpr INT kDefaultSessionCacheSize = 30;
constexpr INT kDefaultSessionCacheTimeoutSeconds = 7200;
constexpr DWORD kDefaultTcpConnectTimeoutMs = 5000;
constexpr DWORD kDefaultSslConnectTimeoutMs = 30000;
constexpr DWORD kDefaultSyncCallTimeoutMs = 45000;
constexpr DWORD kDefaultIdleConnectionTimeoutMs = 180000;
constexpr DWORD kDefaultKeepAliveTimeMs = 30000;
constexpr DWORD kDefaultKeepAliveIntervalMs = 5000;
} // namespace rv::ql
