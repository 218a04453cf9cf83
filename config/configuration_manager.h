// The process's configuration manager: enumerates, loads, creates, hands out and deletes
// the stored configurations. It lives as long as somebody holds a reference.
//
// Stored data is never replaced by a new configuration: a configuration is created afresh
// only when the store answers that it holds nothing for the key. A stored configuration
// that does not load stays as it is and is reported, with its load's code, by
// GetConfiguration and CreateConfiguration until it loads or is deleted.
//
// Other processes change the store too: LoadConfiguration of a key reads it again when the
// store changed since it was read (and answers at once when nothing changed), so that what it
// hands out is what is stored now.
#pragma once

#include "config/configuration.h"
#include "core/module_statics.h"
#include "core/object_impl.h"
#include "core/singleton.h"
#include "core/zb_settings_loader.h"
#include "platform/zblib/critical_section.h"
#include "platform/zblib/factory_registry.h"
#include "qlmod/configuration.h"

#include <map>
#include <string>
#include <vector>

namespace rv::ql
{
class CConfigurationManager
    : public CObjectImpl<IBrxBaseSingletonImpl<CConfigurationManager>, IConfigurationManager>
{
public:
    CConfigurationManager() = default;
    ~CConfigurationManager() override;

    static CSingletonSlot& SingletonSlot() { return rv::core::ConfigurationManagerSlot(); }

    HRESULT LoadConfiguration(DWORD key) override;
    HRESULT CreateConfiguration(DWORD key, IConfiguration** ppOut) override;
    HRESULT GetConfiguration(DWORD key, IConfiguration** ppOut) override;
    HRESULT DeleteConfiguration(DWORD key) override;

    // Creates the settings manager and registers the entry factories, once.
    HRESULT Initialize();
    // Loads every stored configuration, unless one is loaded already.
    HRESULT LoadAllConfigurations();

private:
    // The names of the base key's sub-keys, in the store's order; 0x80070490 when there
    // are none.
    HRESULT ReadConfigurationNames(std::vector<std::wstring>& names);
    // A configuration of the key read from the store. On 0x80070490 (nothing stored)
    // *ppConfiguration still holds the new, empty configuration.
    HRESULT ReadConfiguration(DWORD key, CConfiguration** ppConfiguration);
    // Fills the default configuration from a loaded configuration 1.
    HRESULT LoadDefaults(CConfiguration* configuration);
    // Adds a loaded or created configuration to the map; only allocation can fail.
    HRESULT Insert(CConfiguration* configuration);
    HRESULT FailLoadAll(HRESULT hr);
    // The store's change stamp; false when the settings manager gives none.
    bool CurrentStamp(QWORD* stamp);

    zbLib::CCriticalSection m_lock;
    // Declared before everything that holds objects of the settings module.
    rv::core::ZbSettingsLoader m_loader;
    SmartPtr<IZbSettingsManager> m_pSettingsManager;
    SmartPtr<IZbSettingsTransactions> m_pTransactions;
    std::wstring m_basePath;
    std::map<DWORD, SmartPtr<CConfiguration>> m_configurations;
    // Stored configurations that did not load, with the code of their load.
    std::map<DWORD, HRESULT> m_unreadable;
    // Keys that LoadConfiguration found not stored, with the store's stamp of that look.
    std::map<DWORD, QWORD> m_absent;
    SmartPtr<zbLib::IFactoryRegistry> m_pRegistry;
    bool m_authTrustFactoryRegistered = false;
    bool m_sessionCacheFactoryRegistered = false;
};
} // namespace rv::ql
