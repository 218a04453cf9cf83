#include "config/configuration_manager.h"

#include "config/configuration_key.h"
#include "config/default_configuration.h"
#include "config/entry_factories.h"
#include "config/settings_data.h"
#include "core/result_convert.h"
#include "core/trace.h"
#include "core/zbcatch.h"

namespace rv::ql
{
namespace
{
// The answer a list may give to a size query, besides "more data".
constexpr BRXRESULT kSizeQueryAnswer = 0x80000200u;

void HandOut(CConfiguration* configuration, IConfiguration** ppOut)
{
    configuration->AddRef();
    *ppOut = configuration;
}
} // namespace

CConfigurationManager::~CConfigurationManager()
{
    m_configurations.clear();
    m_pSettingsManager.SmartPtrRelease();
    if (m_pRegistry)
    {
        // Only what this instance registered: registrations are counted per identifier.
        if (m_authTrustFactoryRegistered)
        {
            const BRXRESULT r = m_pRegistry->Revoke(IID_AuthTrustEntry);
            if (BRX_FAILED(r))
                TraceError(L"Failed to revoke factory for IID_AuthTrustEntry: 0x%08X", r);
        }
        if (m_sessionCacheFactoryRegistered)
        {
            const BRXRESULT r = m_pRegistry->Revoke(IID_SessionCacheEntry);
            if (BRX_FAILED(r))
                TraceError(L"Failed to revoke factory for IID_SessionCacheEntry: 0x%08X", r);
        }
        m_pRegistry.SmartPtrRelease();
    }
    // Configurations handed out may outlive the manager and still hold the settings
    // manager: its module stays loaded while any of its objects lives.
    if (m_loader.ModuleObjectCount() == 0)
        m_loader.Unload();
    else
        m_loader.Abandon();
}

HRESULT CConfigurationManager::Initialize()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (m_pSettingsManager)
        return S_OK;
    const HRESULT hr =
        SettingsResultToHresult(m_loader.CreateZbSettingsManager(m_pSettingsManager.GetAddressOf()));
    if (FAILED(hr) || !m_pSettingsManager)
    {
        m_pSettingsManager.SmartPtrRelease();
        TraceError(L"Failed to create Settings manager object: 0x%08X", hr);
        return FAILED(hr) ? hr : E_FAIL;
    }
    if (BRX_FAILED(m_pTransactions.QueryFrom(m_pSettingsManager.Get())))
        m_pTransactions.SmartPtrRelease();
    BRXRESULT r = zbLib::GetFactoryRegistry(m_pRegistry.GetAddressOf());
    if (BRX_FAILED(r) || !m_pRegistry)
    {
        TraceError(L"Failed to get the factory registry: 0x%08X", r);
        return rv::utils::BrxresultToHresult(BRX_FAILED(r) ? r : BRX_E_FAIL);
    }
    r = m_pRegistry->Register(IID_AuthTrustEntry, &AuthTrustEntryFactory);
    if ((r & 0x80000000u) != 0)
    {
        TraceError(L"Failed to register factory for IID_AuthTrustEntry: 0x%08X", r);
        return rv::utils::BrxresultToHresult(r);
    }
    m_authTrustFactoryRegistered = true;
    r = m_pRegistry->Register(IID_SessionCacheEntry, &SessionCacheEntryFactory);
    if ((r & 0x80000000u) != 0)
    {
        TraceError(L"Failed to register factory for IID_SessionCacheEntry: 0x%08X", r);
        return rv::utils::BrxresultToHresult(r);
    }
    m_sessionCacheFactoryRegistered = true;
    return S_OK;
}

HRESULT CConfigurationManager::ReadConfigurationNames(std::vector<std::wstring>& names)
{
    names.clear();
    SmartPtr<IZbSettingsList> list;
    BRXRESULT r = m_pSettingsManager->EnumSettings(m_basePath.c_str(), list.GetAddressOf());
    if (BRX_FAILED(r))
    {
        const HRESULT hr = SettingsResultToHresult(r);
        TraceError(L"EnumSettings call failed: 0x%08X", hr);
        return hr;
    }
    if (!list)
    {
        TraceError(L"EnumSettings call - (pSettings == NULL)");
        return E_POINTER;
    }
    DWORD count = 0;
    r = list->GetCount(&count);
    if (BRX_FAILED(r))
    {
        const HRESULT hr = SettingsResultToHresult(r);
        TraceError(L"Settings - GetCount failed: 0x%08X", hr);
        return hr;
    }
    if (count == 0)
    {
        TraceWarning(L"Settings - GetCount returned no configurations");
        return HRESULT_CONFIG_NOT_STORED;
    }
    for (DWORD index = 0; index < count; ++index)
    {
        DWORD cb = 0;
        r = list->GetItem(index, nullptr, &cb);
        if (BRX_FAILED(r) && r != zbSet::ZBSET_E_MORE_DATA && r != kSizeQueryAnswer)
        {
            const HRESULT hr = SettingsResultToHresult(r);
            TraceError(L"Settings - GetItem failed: hr=0x%08X", hr);
            return hr;
        }
        if (cb == 0)
        {
            TraceError(L"Invalid Data Size at index %d", index);
            return E_FAIL;
        }
        ZBTRY
        {
            // One character more than asked for, so that the name always ends.
            std::vector<wchar_t> buffer(cb / sizeof(wchar_t) + 1, L'\0');
            r = list->GetItem(index, buffer.data(), &cb);
            if (BRX_FAILED(r))
            {
                const HRESULT hr = SettingsResultToHresult(r);
                TraceError(L"Settings - Failed to get item: 0x%08X", hr);
                return hr;
            }
            names.emplace_back(buffer.data());
        }
        ZBCATCH
        if (ZBCAUGHT())
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CConfigurationManager::ReadConfiguration(DWORD key, CConfiguration** ppConfiguration)
{
    SmartPtr<CConfiguration> configuration;
    if (!CConfiguration::CreateInstance(configuration.GetAddressOf()))
    {
        TraceError(L"Failed to allocate configuration object");
        return E_OUTOFMEMORY;
    }
    HRESULT hr = configuration->Initialize(m_basePath.c_str(), key, m_pSettingsManager.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to initialize new config: 0x%08X", hr);
        return hr;
    }
    hr = configuration->ReadStored();
    if (SUCCEEDED(hr) || hr == HRESULT_CONFIG_NOT_STORED)
        *ppConfiguration = configuration.Detach();
    return hr;
}

HRESULT CConfigurationManager::LoadDefaults(CConfiguration* configuration)
{
    if (configuration->GetKey() != eConfig_Default)
        return S_OK;
    if (!CDefaultConfiguration::GetInstance().Load(configuration))
    {
        TraceError(L"Failed to load the default configuration and store it: 0x%08X", E_FAIL);
        m_unreadable[eConfig_Default] = E_FAIL;
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CConfigurationManager::Insert(CConfiguration* configuration)
{
    ZBTRY
    {
        // An earlier configuration of the key stays.
        m_configurations.try_emplace(configuration->GetKey(), configuration);
        m_unreadable.erase(configuration->GetKey());
        m_absent.erase(configuration->GetKey());
    }
    ZBCATCH
    if (ZBCAUGHT())
        return E_OUTOFMEMORY;
    return S_OK;
}

bool CConfigurationManager::CurrentStamp(QWORD* stamp)
{
    BOOL inWrite = FALSE;
    return m_pTransactions && BRX_SUCCEEDED(m_pTransactions->GetChangeStamp(stamp, &inWrite));
}

HRESULT CConfigurationManager::FailLoadAll(HRESULT hr)
{
    TraceError(L"Failed to load configurations: 0x%08X", hr);
    m_configurations.clear();
    return hr;
}

HRESULT CConfigurationManager::LoadAllConfigurations()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_configurations.empty())
        return S_OK;
    if (m_basePath.empty())
    {
        ZBTRY
        {
            m_basePath = kConfigurationBasePath;
        }
        ZBCATCH
        if (ZBCAUGHT())
        {
            TraceError(L"Failed to copy zbsettings path for storing configurations");
            return FailLoadAll(E_OUTOFMEMORY);
        }
    }
    HRESULT hr = Initialize();
    if (FAILED(hr))
    {
        TraceError(L"Failed to create the settings object and register the instance factory");
        return FailLoadAll(hr);
    }
    m_unreadable.clear();
    m_absent.clear();
    std::vector<std::wstring> names;
    ZBTRY
    {
        hr = ReadConfigurationNames(names);
    }
    ZBCATCH
    if (ZBCAUGHT())
        hr = E_OUTOFMEMORY;
    if (FAILED(hr))
        return FailLoadAll(hr);

    for (size_t index = 0; index < names.size(); ++index)
    {
        DWORD key = 0;
        if (!ParseConfigurationName(names[index].c_str(), &key))
        {
            // Something else under the base key must not keep the configurations from loading.
            TraceWarning(L"Settings sub-key %ls is not a configuration: skipped", names[index]);
            continue;
        }
        SmartPtr<CConfiguration> configuration;
        hr = ReadConfiguration(key, configuration.GetAddressOf());
        if (FAILED(hr))
        {
            TraceError(L"Failed to load configuration at %d: 0x%08X", static_cast<int>(index), hr);
            if (hr != HRESULT_CONFIG_NOT_STORED)
                m_unreadable[key] = hr;
            continue;
        }
        hr = LoadDefaults(configuration.Get());
        if (SUCCEEDED(hr))
            hr = Insert(configuration.Get());
        if (FAILED(hr))
            return FailLoadAll(hr);
    }
    if (m_configurations.empty())
    {
        // Nothing usable: "not stored" only when nothing stored failed to load, so that a
        // caller never creates afresh over stored data.
        hr = m_unreadable.empty() ? HRESULT_CONFIG_NOT_STORED : m_unreadable.begin()->second;
        if (hr == HRESULT_CONFIG_NOT_STORED)
            TraceWarning(L"Settings - no stored configurations");
        return FailLoadAll(hr);
    }
    return S_OK;
}

HRESULT CConfigurationManager::LoadConfiguration(DWORD key)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (key == eConfig_Invalid)
    {
        TraceError(L"Invalid configuration key passed");
        return E_INVALIDARG;
    }
    if (key == eConfig_All)
        return LoadAllConfigurations();
    if (m_basePath.empty())
    {
        TraceError(L"Invalid path for zbSettings key");
        return E_FAIL;
    }
    HRESULT hr = Initialize();
    if (FAILED(hr))
    {
        TraceError(L"Failed to create the settings object and register the instance factory");
        return hr;
    }
    if (auto it = m_configurations.find(key); it != m_configurations.end())
    {
        // Read again only what another process (or another configuration object) changed.
        hr = it->second->Refresh();
        if (hr == S_FALSE)
        {
            TraceError(L"Configuration settings have already been loaded");
            return S_OK;
        }
        if (hr == S_OK)
        {
            TraceInfo(L"Configuration %lu changed in the store and was read again", key);
            return LoadDefaults(it->second.Get());
        }
        if (hr == HRESULT_CONFIG_NOT_STORED)
            TraceInfo(L"Configuration %lu is no longer stored", key);
        else
            TraceError(L"Failed to read configuration %lu again: 0x%08X", key, hr);
        return hr;
    }
    // A key found missing is looked for again only once the store changed.
    QWORD stamp = 0;
    const bool stampTaken = CurrentStamp(&stamp);
    if (auto absent = m_absent.find(key); stampTaken && absent != m_absent.end() && absent->second == stamp)
        return HRESULT_CONFIG_NOT_STORED;
    const auto notStored = [&]
    {
        ZBTRY
        {
            if (stampTaken)
                m_absent[key] = stamp;
        }
        ZBCATCH
        return HRESULT_CONFIG_NOT_STORED;
    };
    std::vector<std::wstring> names;
    ZBTRY
    {
        hr = ReadConfigurationNames(names);
    }
    ZBCATCH
    if (ZBCAUGHT())
        hr = E_OUTOFMEMORY;
    if (hr == HRESULT_CONFIG_NOT_STORED)
        return notStored();
    if (FAILED(hr))
        return hr;
    for (size_t index = 0; index < names.size(); ++index)
    {
        DWORD found = 0;
        if (!ParseConfigurationName(names[index].c_str(), &found) || found != key)
            continue;
        SmartPtr<CConfiguration> configuration;
        hr = ReadConfiguration(key, configuration.GetAddressOf());
        if (hr == HRESULT_CONFIG_NOT_STORED)
            return notStored();
        if (FAILED(hr))
        {
            TraceError(L"Failed to load configuration at %d: error 0x%08X", static_cast<int>(index), hr);
            m_unreadable[key] = hr;
            return hr;
        }
        hr = LoadDefaults(configuration.Get());
        if (FAILED(hr))
            return hr;
        return Insert(configuration.Get());
    }
    return notStored();
}

HRESULT CConfigurationManager::CreateConfiguration(DWORD key, IConfiguration** ppOut)
{
    if (ppOut == nullptr)
        return E_POINTER;
    if (*ppOut != nullptr)
    {
        (*ppOut)->Release();
        *ppOut = nullptr;
    }
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pSettingsManager)
    {
        TraceError(L"Settings manager object is not initialized");
        return E_FAIL;
    }
    if (!IsConfigurationKey(key))
    {
        TraceError(L"Invalid configuration key passed");
        return E_INVALIDARG;
    }
    if (auto it = m_configurations.find(key); it != m_configurations.end())
    {
        HandOut(it->second.Get(), ppOut);
        return S_OK;
    }
    // A configuration stored after the first load (by another process), or one that did
    // not load, must not be replaced: read the store before creating anything.
    SmartPtr<CConfiguration> configuration;
    HRESULT hr = ReadConfiguration(key, configuration.GetAddressOf());
    if (SUCCEEDED(hr))
    {
        TraceInfo(L"Configuration %lu is stored already: the stored one is used", key);
        hr = LoadDefaults(configuration.Get());
        if (FAILED(hr))
            return hr;
    }
    else if (hr == HRESULT_CONFIG_NOT_STORED)
    {
        if (key == eConfig_Default && !CDefaultConfiguration::GetInstance().Create(configuration.Get()))
        {
            TraceError(L"Failed to create the default configuration and store it in zbsettings: 0x%08X",
                       E_FAIL);
            return E_FAIL;
        }
    }
    else
    {
        TraceError(L"Stored configuration %lu could not be read and is not replaced: 0x%08X", key, hr);
        m_unreadable[key] = hr;
        return hr;
    }
    hr = Insert(configuration.Get());
    if (FAILED(hr))
        return hr;
    HandOut(configuration.Get(), ppOut);
    return S_OK;
}

HRESULT CConfigurationManager::GetConfiguration(DWORD key, IConfiguration** ppOut)
{
    if (ppOut == nullptr)
        return E_POINTER;
    if (*ppOut != nullptr)
    {
        (*ppOut)->Release();
        *ppOut = nullptr;
    }
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (key == eConfig_Invalid)
    {
        TraceError(L"Invalid configuration key passed");
        return E_INVALIDARG;
    }
    if (auto it = m_configurations.find(key); it != m_configurations.end())
    {
        HandOut(it->second.Get(), ppOut);
        return S_OK;
    }
    // Stored but unreadable is not "not stored": a caller must not create it afresh.
    if (auto it = m_unreadable.find(key); it != m_unreadable.end())
        return it->second;
    if (m_configurations.empty())
        return E_FAIL;
    return HRESULT_CONFIG_NOT_STORED;
}

HRESULT CConfigurationManager::DeleteConfiguration(DWORD key)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!IsConfigurationKey(key) || key == eConfig_Default)
    {
        TraceError(L"Invalid configuration key passed");
        return E_INVALIDARG;
    }
    auto it = m_configurations.find(key);
    if (it == m_configurations.end())
    {
        // A stored configuration that did not load can be deleted, so that it can be made anew.
        if (m_unreadable.count(key) == 0 || !m_pSettingsManager)
            return E_FAIL;
        SmartPtr<CConfiguration> unreadable;
        if (!CConfiguration::CreateInstance(unreadable.GetAddressOf()))
        {
            TraceError(L"Failed to allocate configuration object");
            return E_OUTOFMEMORY;
        }
        HRESULT hr = unreadable->Initialize(m_basePath.c_str(), key, m_pSettingsManager.Get());
        if (SUCCEEDED(hr))
            hr = unreadable->Delete();
        if (FAILED(hr))
        {
            TraceError(L"Failed to delete config: 0x%08X", hr);
            return hr;
        }
        m_unreadable.erase(key);
        return S_OK;
    }
    const HRESULT hr = it->second->Delete();
    if (FAILED(hr))
    {
        TraceError(L"Failed to delete config: 0x%08X", hr);
        return hr;
    }
    m_configurations.erase(it);
    return S_OK;
}
} // namespace rv::ql
