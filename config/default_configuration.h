// The component's communication and crypto parameters: one process-wide object, filled
// from configuration 1 when it is created (defaults) or loaded (stored values), and read
// through its getters. The stored values win over CryptoType: key size, digest and TLS
// method are fixed when configuration 1 is created.
#pragma once

#include "config/default_parameter.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/configuration.h"

namespace rv::ql
{
class CDefaultConfiguration
{
public:
    // The one instance, built on first use and destroyed at unload.
    static CDefaultConfiguration& GetInstance();

    CDefaultConfiguration(const CDefaultConfiguration&) = delete;
    CDefaultConfiguration& operator=(const CDefaultConfiguration&) = delete;

    // Writes the defaults of the current CryptoType into the configuration's collection
    // and saves it. Called by the configuration manager for a new configuration 1 only.
    bool Create(IConfiguration* configuration);
    // Reads every parameter from a loaded configuration 1; a missing or mistyped one
    // fails, leaving the fields read so far.
    bool Load(IConfiguration* configuration);

    BYTE GetKeyAlgorithmType();
    DWORD GetKeySize();
    BYTE GetDigestType();
    WORD GetCertValidity();
    BYTE GetSSLMethod();
    bool GetSessionCaching();
    INT GetSessionCacheSize();
    INT GetSessionCacheTimeout();
    DWORD GetCryptoType();
    DWORD GetTCPConnectTimeout();
    DWORD GetSSLConnectTimeout();
    DWORD GetSyncCallTimeout();
    DWORD GetIdleConnectionTimeout();
    DWORD GetKeepAliveTime();
    DWORD GetKeepAliveInterval();

private:
    CDefaultConfiguration() = default;
    ~CDefaultConfiguration() = default;

    // Every field 0 but the caching mode, which is on.
    void Reset();
    // The defaults of the type; false (key size, digest and method kept) for a type that is
    // not one of 1 to 3.
    bool SetDefaults(DWORD cryptoType);
    // Reads CryptoType from the store (2 when it is missing or out of range), then sets the
    // defaults when asked to.
    bool Initialize(bool setDefaults);
    // Writes the fields into the collection; false after tracing the first failed setter.
    bool WriteParameters(zbLib::KVC* kvc);
    bool ReadParameters(zbLib::KVC* kvc);

    zbLib::CCriticalSection m_lock;
    BYTE m_keyAlgorithmType = 0;
    DWORD m_keySize = 0;
    BYTE m_digestType = 0;
    WORD m_certValidity = 0;
    BYTE m_sslMethod = 0;
    bool m_sessionCaching = false;
    INT m_sessionCacheSize = 0;
    INT m_sessionCacheTimeout = 0;
    DWORD m_tcpConnectTimeout = 0;
    DWORD m_sslConnectTimeout = 0;
    DWORD m_syncCallTimeout = 0;
    DWORD m_idleConnectionTimeout = 0;
    DWORD m_keepAliveTime = 0;
    DWORD m_keepAliveInterval = 0;
    DWORD m_cryptoType = 0;
};
} // namespace rv::ql
