#include "config/default_configuration.h"

#include "config/configuration_key.h"
#include "core/module_statics.h"
#include "core/trace.h"
#include "core/zb_settings_loader.h"

namespace rv::ql
{
CDefaultConfiguration& CDefaultConfiguration::GetInstance()
{
    zbLib::CScopedLock guard(rv::core::DefaultConfigurationGuard(), INFINITE, 0);
    // Built the first time under the module's guard; destroyed with the module's statics.
    static CDefaultConfiguration instance;
    return instance;
}

void CDefaultConfiguration::Reset()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_keyAlgorithmType = 0;
    m_keySize = 0;
    m_digestType = 0;
    m_certValidity = 0;
    m_sslMethod = 0;
    m_sessionCaching = true;
    m_sessionCacheSize = 0;
    m_sessionCacheTimeout = 0;
    m_tcpConnectTimeout = 0;
    m_sslConnectTimeout = 0;
    m_syncCallTimeout = 0;
    m_idleConnectionTimeout = 0;
    m_keepAliveTime = 0;
    m_keepAliveInterval = 0;
    m_cryptoType = 0;
}

bool CDefaultConfiguration::SetDefaults(DWORD cryptoType)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_keyAlgorithmType = kDefaultKeyAlgorithmType;
    m_certValidity = kDefaultCertValidityYears;
    m_sessionCaching = kDefaultSessionCaching;
    m_sessionCacheSize = kDefaultSessionCacheSize;
    m_sessionCacheTimeout = kDefaultSessionCacheTimeoutSeconds;
    m_tcpConnectTimeout = kDefaultTcpConnectTimeoutMs;
    m_sslConnectTimeout = kDefaultSslConnectTimeoutMs;
    m_syncCallTimeout = kDefaultSyncCallTimeoutMs;
    m_idleConnectionTimeout = kDefaultIdleConnectionTimeoutMs;
    m_keepAliveTime = kDefaultKeepAliveTimeMs;
    m_keepAliveInterval = kDefaultKeepAliveIntervalMs;
    if (cryptoType < eCrypto_Legacy || cryptoType > eCrypto_Strong)
        return false;
    // Type 1 never reaches the fields: its 512-bit keys and MD5 are no longer safe.
    const CryptoDefaults defaults = DefaultsForCryptoType(cryptoType);
    m_keySize = defaults.keySize;
    m_digestType = defaults.digestType;
    m_sslMethod = defaults.sslMethod;
    return true;
}

bool CDefaultConfiguration::Initialize(bool setDefaults)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    DWORD stored = 0;
    {
        // The loader must outlive the objects of its module.
        rv::core::ZbSettingsLoader loader;
        SmartPtr<IZbSettingsManager> manager;
        SmartPtr<IZbSettings> settings;
        if (BRX_FAILED(loader.CreateZbSettingsManager(manager.GetAddressOf())) || !manager)
            TraceError(L"Failed to create the Settings manager object");
        else if (BRX_FAILED(manager->Get(kConfigurationBasePath, settings.GetAddressOf())) || !settings)
            TraceError(L"Failed to get the settings key from zbsettings");
        else if (BRX_FAILED(settings->GetDword(kCryptoTypeValue, &stored)))
        {
            TraceError(L"Failed to get the default crypto type value from zbsettings");
            stored = 0;
        }
    }
    if (stored == eCrypto_Legacy)
        TraceWarning(L"CryptoType 1 (512-bit keys, MD5) is no longer supported; using CryptoType 2");
    m_cryptoType = EffectiveCryptoType(stored);
    if (setDefaults && !SetDefaults(m_cryptoType))
    {
        TraceError(L"Failed to set the default parameters needed");
        return false;
    }
    return true;
}

bool CDefaultConfiguration::WriteParameters(zbLib::KVC* kvc)
{
    const wchar_t* failed = nullptr;
    if (!kvc->SetByte(eParam_KeyAlgorithmType, m_keyAlgorithmType))
        failed = L"key algorithm type";
    else if (!kvc->SetDWORD(eParam_KeySize, m_keySize))
        failed = L"key size";
    else if (!kvc->SetByte(eParam_DigestAlgorithmType, m_digestType))
        failed = L"digest algorithm type";
    else if (!kvc->SetWord(eParam_CertValidityPeriod, m_certValidity))
        failed = L"cert validity period";
    else if (!kvc->SetByte(eParam_SSLMethodType, m_sslMethod))
        failed = L"SSL method type";
    else if (!kvc->SetBool(eParam_SSLCachingMode, m_sessionCaching))
        failed = L"SSL caching mode";
    else if (!kvc->SetInt(eParam_SSLSessionCacheSize, m_sessionCacheSize))
        failed = L"SSL session cache size";
    else if (!kvc->SetInt(eParam_SSLSessionCacheTimeout, m_sessionCacheTimeout))
        failed = L"SSL session cache timeout";
    else if (!kvc->SetDWORD(eParam_SyncConnectTimeoutTCP, m_tcpConnectTimeout))
        failed = L"Sync connect timeout - TCP";
    else if (!kvc->SetDWORD(eParam_SyncConnectTimeoutSSL, m_sslConnectTimeout))
        failed = L"Sync connect timeout - SSL";
    else if (!kvc->SetDWORD(eParam_SyncCallTimeout, m_syncCallTimeout))
        failed = L"Sync call timeout";
    else if (!kvc->SetDWORD(eParam_IdleConnectionTimeout, m_idleConnectionTimeout))
        failed = L"Idle connection timeout";
    else if (!kvc->SetDWORD(eParam_KeepAliveTime, m_keepAliveTime))
        failed = L"Keep Alive time";
    else if (!kvc->SetDWORD(eParam_KeepAliveInterval, m_keepAliveInterval))
        failed = L"Keep Alive interval";
    if (failed == nullptr)
        return true;
    TraceError(L"Failed to set the default %ls", failed);
    return false;
}

bool CDefaultConfiguration::ReadParameters(zbLib::KVC* kvc)
{
    const wchar_t* failed = nullptr;
    if (!kvc->GetByte(eParam_KeyAlgorithmType, &m_keyAlgorithmType))
        failed = L"key algorithm type";
    else if (!kvc->GetDWORD(eParam_KeySize, &m_keySize))
        failed = L"key size";
    else if (!kvc->GetByte(eParam_DigestAlgorithmType, &m_digestType))
        failed = L"digest algorithm type";
    else if (!kvc->GetWord(eParam_CertValidityPeriod, &m_certValidity))
        failed = L"cert validity period";
    else if (!kvc->GetByte(eParam_SSLMethodType, &m_sslMethod))
        failed = L"SSL method type";
    else if (!kvc->GetBool(eParam_SSLCachingMode, &m_sessionCaching))
        failed = L"SSL session caching mode";
    else if (!kvc->GetInt(eParam_SSLSessionCacheSize, &m_sessionCacheSize))
        failed = L"SSL session cache size";
    else if (!kvc->GetInt(eParam_SSLSessionCacheTimeout, &m_sessionCacheTimeout))
        failed = L"SSL session cache timeout";
    else if (!kvc->GetDWORD(eParam_SyncConnectTimeoutTCP, &m_tcpConnectTimeout))
        failed = L"Sync connect timeout - TCP";
    else if (!kvc->GetDWORD(eParam_SyncConnectTimeoutSSL, &m_sslConnectTimeout))
        failed = L"Sync connect timeout - SSL";
    else if (!kvc->GetDWORD(eParam_SyncCallTimeout, &m_syncCallTimeout))
        failed = L"Sync call timeout";
    else if (!kvc->GetDWORD(eParam_IdleConnectionTimeout, &m_idleConnectionTimeout))
        failed = L"Idle connection timeout";
    else if (!kvc->GetDWORD(eParam_KeepAliveTime, &m_keepAliveTime))
        failed = L"Keep Alive time";
    else if (!kvc->GetDWORD(eParam_KeepAliveInterval, &m_keepAliveInterval))
        failed = L"Keep Alive interval";
    if (failed == nullptr)
        return true;
    TraceError(L"Failed to get the default %ls", failed);
    return false;
}

bool CDefaultConfiguration::Create(IConfiguration* configuration)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    Reset();
    if (configuration == nullptr)
    {
        TraceError(L"Invalid parameter passed");
        return false;
    }
    if (!Initialize(true))
    {
        TraceError(L"Default parameters not initialized");
        return false;
    }
    SmartPtr<zbLib::KVC> kvc;
    if (FAILED(configuration->GetData(kvc.GetAddressOf())) || !kvc)
    {
        TraceError(L"Failed to get the KVC data for the default configuration");
        return false;
    }
    if (!WriteParameters(kvc.Get()))
        return false;
    if (configuration->Save(0) != 0)
    {
        TraceError(L"Failed to save the default configuration in zbsettings");
        return false;
    }
    return true;
}

bool CDefaultConfiguration::Load(IConfiguration* configuration)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    Reset();
    if (configuration == nullptr)
    {
        TraceError(L"Invalid parameter passed");
        return false;
    }
    if (!Initialize(false))
    {
        TraceError(L"Default crypto value not initialized");
        return false;
    }
    SmartPtr<zbLib::KVC> kvc;
    if (FAILED(configuration->GetData(kvc.GetAddressOf())) || !kvc)
    {
        TraceError(L"Failed to get the KVC data for the default configuration");
        return false;
    }
    return ReadParameters(kvc.Get());
}

#define QL_DEFAULT_GETTER(type, name, field)                                                                 \
    type CDefaultConfiguration::name()                                                                       \
    {                                                                                                        \
        zbLib::CScopedLock guard(m_lock, INFINITE, 0);                                                       \
        return field;                                                                                        \
    }

QL_DEFAULT_GETTER(BYTE, GetKeyAlgorithmType, m_keyAlgorithmType)
QL_DEFAULT_GETTER(DWORD, GetKeySize, m_keySize)
QL_DEFAULT_GETTER(BYTE, GetDigestType, m_digestType)
QL_DEFAULT_GETTER(WORD, GetCertValidity, m_certValidity)
QL_DEFAULT_GETTER(BYTE, GetSSLMethod, m_sslMethod)
QL_DEFAULT_GETTER(bool, GetSessionCaching, m_sessionCaching)
QL_DEFAULT_GETTER(INT, GetSessionCacheSize, m_sessionCacheSize)
QL_DEFAULT_GETTER(INT, GetSessionCacheTimeout, m_sessionCacheTimeout)
QL_DEFAULT_GETTER(DWORD, GetCryptoType, m_cryptoType)
QL_DEFAULT_GETTER(DWORD, GetTCPConnectTimeout, m_tcpConnectTimeout)
QL_DEFAULT_GETTER(DWORD, GetSSLConnectTimeout, m_sslConnectTimeout)
QL_DEFAULT_GETTER(DWORD, GetSyncCallTimeout, m_syncCallTimeout)
QL_DEFAULT_GETTER(DWORD, GetIdleConnectionTimeout, m_idleConnectionTimeout)
QL_DEFAULT_GETTER(DWORD, GetKeepAliveTime, m_keepAliveTime)
QL_DEFAULT_GETTER(DWORD, GetKeepAliveInterval, m_keepAliveInterval)

#undef QL_DEFAULT_GETTER
} // namespace rv::ql
