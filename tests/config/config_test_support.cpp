/*
 * Gives the configuration tests two routes to the same stored data: CStoreAccess reads and writes
 * values through a settings manager of its own, while GetManager reaches the code under test
 * through GetFactory. Both ConfigurationPath overloads build the path under one base path, so a
 * planted value lands where the stored one is looked for. A failed store call comes back as false,
 * nullopt, or an empty or shorter list, and the test decides what that means. RunChild and
 * ChildAction are the two ends of one environment variable, through which the parent tells the
 * re-run program which step to carry out.
 */
#include "tests/config/config_test_support.h"

#include "platform/zblib/data_blob.h"
#include "qlmod/class_ids.h"
#include "tests/support/child_process.h"

#include <cstdlib>

extern "C" BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory);

namespace qltest
{
CStoreAccess::CStoreAccess()
{
    m_loader.CreateZbSettingsManager(m_manager.GetAddressOf());
}

CStoreAccess::~CStoreAccess()
{
    // The manager is let go of while the loader that created it still exists.
    m_manager.SmartPtrRelease();
}

bool CStoreAccess::Exists(const std::wstring& path)
{
    return m_manager && m_manager->Exists(path.c_str()) == BRX_S_OK;
}

std::optional<std::vector<BYTE>> CStoreAccess::GetBinary(const std::wstring& path, const wchar_t* name)
{
    rv::SmartPtr<IZbSettings> settings;
    if (!m_manager || BRX_FAILED(m_manager->Get(path.c_str(), settings.GetAddressOf())))
        return std::nullopt;
    DWORD size = 0;
    // The first call passes no buffer and only asks for the size, so the "more data" result counts
    // as success here.
    const BRXRESULT r = settings->GetBinary(name, nullptr, &size);
    if (BRX_FAILED(r) && r != zbSet::ZBSET_E_MORE_DATA)
        return std::nullopt;
    std::vector<BYTE> bytes(size);
    // A stored value of zero bytes skips the second read and comes back as an empty vector, which
    // stays distinct from nullopt, the answer when nothing could be read.
    if (size > 0 && BRX_FAILED(settings->GetBinary(name, bytes.data(), &size)))
        return std::nullopt;
    return bytes;
}

bool CStoreAccess::PutBinary(const std::wstring& path, const wchar_t* name, const std::vector<BYTE>& bytes)
{
    rv::SmartPtr<IZbSettings> settings;
    return m_manager && BRX_SUCCEEDED(m_manager->Create(path.c_str(), settings.GetAddressOf())) &&
           BRX_SUCCEEDED(settings->PutBinary(name, bytes.data(), static_cast<DWORD>(bytes.size()))) &&
           BRX_SUCCEEDED(m_manager->Put(settings.Get()));
}

bool CStoreAccess::PutDword(const std::wstring& path, const wchar_t* name, DWORD value)
{
    rv::SmartPtr<IZbSettings> settings;
    return m_manager && BRX_SUCCEEDED(m_manager->Create(path.c_str(), settings.GetAddressOf())) &&
           BRX_SUCCEEDED(settings->PutDword(name, value)) && BRX_SUCCEEDED(m_manager->Put(settings.Get()));
}

bool CStoreAccess::Delete(const std::wstring& path)
{
    return m_manager && BRX_SUCCEEDED(m_manager->Delete(path.c_str()));
}

std::vector<std::wstring> CStoreAccess::SubKeys(const std::wstring& path)
{
    std::vector<std::wstring> names;
    rv::SmartPtr<IZbSettingsList> list;
    DWORD count = 0;
    if (!m_manager || BRX_FAILED(m_manager->EnumSettings(path.c_str(), list.GetAddressOf())) || !list ||
        BRX_FAILED(list->GetCount(&count)))
        return names;
    for (DWORD i = 0; i < count; ++i)
    {
        // Holds 63 characters and the terminator. The size is in bytes and is set anew for each
        // item, and an item that cannot be fetched is left out of the list.
        wchar_t buffer[64] = {};
        DWORD cb = sizeof(buffer);
        if (BRX_SUCCEEDED(list->GetItem(i, buffer, &cb)))
            names.emplace_back(buffer);
    }
    return names;
}

std::optional<std::vector<BYTE>> CStoreAccess::ConfigurationData(DWORD key)
{
    return GetBinary(ConfigurationPath(key), rv::ql::kConfigurationDataValue);
}

bool CStoreAccess::PutConfiguration(DWORD key, zbLib::KVC* collection)
{
    std::vector<BYTE> bytes;
    return zbLib::SaveToBytes(collection, bytes) &&
           PutBinary(ConfigurationPath(key), rv::ql::kConfigurationDataValue, bytes);
}

rv::SmartPtr<zbLib::KVC> CStoreAccess::ConfigurationCollection(DWORD key)
{
    rv::SmartPtr<zbLib::KVC> kvc = NewCollection();
    const auto bytes = ConfigurationData(key);
    // A missing value ends the same way as one that does not load, so callers test the pointer
    // first.
    if (!bytes || !zbLib::LoadFromBytes(bytes->data(), bytes->size(), kvc.Get()))
        kvc.SmartPtrRelease();
    return kvc;
}

std::wstring ConfigurationPath(DWORD key)
{
    return ConfigurationPath(std::to_wstring(key));
}

std::wstring ConfigurationPath(const std::wstring& name)
{
    return std::wstring(rv::ql::kConfigurationBasePath) + L"\\" + name;
}

rv::SmartPtr<rv::ql::IConfigurationManager> GetManager()
{
    rv::SmartPtr<IBrxFactory> factory;
    rv::SmartPtr<rv::ql::IConfigurationManager> manager;
    if (BRX_SUCCEEDED(GetFactory(qlmod::CLSID_ConfigurationManager, factory.GetVoidAddressOf())) && factory)
        factory->CreateInstance(rv::ql::IConfigurationManager::IID, manager.GetVoidAddressOf());
    return manager;
}

rv::SmartPtr<zbLib::KVC> NewCollection()
{
    rv::SmartPtr<zbLib::KVC> kvc;
    zbLib::CreateKVC(kvc.GetAddressOf());
    return kvc;
}

rv::SmartPtr<zbLib::KVC> DataOf(rv::ql::IConfiguration* configuration)
{
    rv::SmartPtr<zbLib::KVC> kvc;
    if (configuration != nullptr)
        configuration->GetData(kvc.GetAddressOf());
    return kvc;
}

int RunChild(const std::string& action, const std::string& test)
{
    return RunSelf(test, {{"QLCONFIG_CHILD_ACTION", action}});
}

std::string ChildAction()
{
    const char* action = std::getenv("QLCONFIG_CHILD_ACTION");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return action != nullptr ? action : "";
}
} // namespace qltest
