// What the configuration tests share: direct access to the settings store (to plant and
// read stored values as another process would), the manager through the module's class
// table, and re-running this test program as a second process on the same state directory.
#pragma once

#include "config/configuration_key.h"
#include "core/zb_settings_loader.h"
#include "qlmod/configuration.h"
#include "qlmod/smart_ptr.h"

#include <optional>
#include <string>
#include <vector>

namespace qltest
{
// The settings store reached through its own settings manager, as a separate user sees it.
class CStoreAccess
{
public:
    CStoreAccess();
    ~CStoreAccess();

    bool Exists(const std::wstring& path);
    std::optional<std::vector<BYTE>> GetBinary(const std::wstring& path, const wchar_t* name);
    bool PutBinary(const std::wstring& path, const wchar_t* name, const std::vector<BYTE>& bytes);
    bool PutDword(const std::wstring& path, const wchar_t* name, DWORD value);
    bool Delete(const std::wstring& path);
    std::vector<std::wstring> SubKeys(const std::wstring& path);

    // The stored "Data" of a configuration, and a collection stored as it.
    std::optional<std::vector<BYTE>> ConfigurationData(DWORD key);
    bool PutConfiguration(DWORD key, zbLib::KVC* collection);
    // The stored "Data" of a configuration as a collection; empty when it does not load.
    rv::SmartPtr<zbLib::KVC> ConfigurationCollection(DWORD key);

private:
    rv::core::ZbSettingsLoader m_loader;
    rv::SmartPtr<IZbSettingsManager> m_manager;
};

std::wstring ConfigurationPath(DWORD key);
std::wstring ConfigurationPath(const std::wstring& name);

// The configuration manager singleton, through GetFactory as a host gets it.
rv::SmartPtr<rv::ql::IConfigurationManager> GetManager();

rv::SmartPtr<zbLib::KVC> NewCollection();
// The collection of a configuration (its own, shared).
rv::SmartPtr<zbLib::KVC> DataOf(rv::ql::IConfiguration* configuration);

// Runs this program again as a child process on the same state directory, with the
// child action named by the environment variable QLCONFIG_CHILD_ACTION; gives its exit
// status (0 when every check in it passed).
int RunChild(const std::string& action, const std::string& test = "ConfigChild.Run");
// The action this process runs as a child, or empty.
std::string ChildAction();
} // namespace qltest
