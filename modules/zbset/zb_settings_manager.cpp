#include "modules/zbset/zb_settings_manager.h"

#include "core/trace.h"
#include "modules/zbset/store_result.h"
#include "modules/zbset/zb_settings_list.h"
#include "modules/zbset/zb_settings_object.h"

namespace zbSet
{
namespace
{
// Our own settings object behind the interface, with a reference; empty for a foreign one.
rv::CSmartPtr<CZbSettings> ImplOf(IZbSettings* settings)
{
    rv::CSmartPtr<CZbSettings> impl;
    void* p = nullptr;
    if (settings != nullptr && BRX_SUCCEEDED(settings->QueryInterface(CZbSettings::kImplIid, &p)))
        impl.Attach(static_cast<CZbSettings*>(p));
    return impl;
}

// Hands a new object out with one reference.
template <class T, class Itf> BRXRESULT HandOut(std::unique_ptr<T> object, Itf** out)
{
    object->AddRef();
    *out = static_cast<Itf*>(object.release());
    return BRX_S_OK;
}
// The checks Create and Get start with: settings is cleared and key is path normalized,
// which must name something below the root.
BRXRESULT SettingsKey(LPCWSTR path, IZbSettings** settings, std::wstring& key)
{
    if (settings == nullptr || path == nullptr)
    {
        TraceError(L"path or settings is NULL");
        return BRX_E_INVALIDARG;
    }
    *settings = nullptr;
    key = zbLib::NormalizeKeyPath(path);
    if (key.empty())
    {
        TraceError(L"Empty settings path");
        return BRX_E_INVALIDARG;
    }
    return BRX_S_OK;
}
} // namespace

BRXRESULT CZbSettingsManager::FinalConstruct()
{
    const DWORD err = zbLib::CSettingsDb::Open(m_db);
    if (err != ERROR_SUCCESS)
    {
        TraceError(L"Failed to open the settings store: %lu", err);
        return ResultFromStore(err);
    }
    return BRX_S_OK;
}

BRXRESULT CZbSettingsManager::MakeSettings(const std::wstring& path, IZbSettings** settings)
{
    try
    {
        auto object = std::make_unique<CZbSettings>();
        object->Init(m_db, path);
        return HandOut<CZbSettings, IZbSettings>(std::move(object), settings);
    }
    catch (const std::bad_alloc&)
    {
        TraceError(L"Out of memory making the settings of %s", path);
        return BRX_E_OUTOFMEMORY;
    }
}

BRXRESULT CZbSettingsManager::Create(LPCWSTR path, IZbSettings** settings)
{
    std::wstring key;
    if (const BRXRESULT r = SettingsKey(path, settings, key); BRX_FAILED(r))
        return r;
    return MakeSettings(key, settings);
}

BRXRESULT CZbSettingsManager::Exists(LPCWSTR path)
{
    if (path == nullptr)
    {
        TraceError(L"path is NULL");
        return BRX_E_INVALIDARG;
    }
    bool exists = false;
    const DWORD err = m_db->KeyExists(zbLib::StoreRoot::Settings, path, exists);
    if (err != ERROR_SUCCESS)
    {
        TraceError(L"Failed to look up %s: %lu", path, err);
        return ResultFromStore(err);
    }
    return exists ? BRX_S_OK : BRX_S_FALSE;
}

BRXRESULT CZbSettingsManager::Get(LPCWSTR path, IZbSettings** settings)
{
    std::wstring key;
    if (const BRXRESULT r = SettingsKey(path, settings, key); BRX_FAILED(r))
        return r;
    bool exists = false;
    const DWORD err = m_db->KeyExists(zbLib::StoreRoot::Settings, key, exists);
    if (err != ERROR_SUCCESS)
    {
        TraceError(L"Failed to look up %s: %lu", key, err);
        return ResultFromStore(err);
    }
    if (!exists)
    {
        // Not an error to the callers: they create the key next.
        TraceInfo(L"No settings at %s", key);
        return ZBSET_E_NOT_FOUND;
    }
    return MakeSettings(key, settings);
}

BRXRESULT CZbSettingsManager::Discard(IZbSettings* settings)
{
    rv::CSmartPtr<CZbSettings> impl = ImplOf(settings);
    if (!impl)
    {
        TraceError(L"Not a settings object of this module");
        return BRX_E_INVALIDARG;
    }
    impl->Discard();
    return BRX_S_OK;
}

BRXRESULT CZbSettingsManager::Put(IZbSettings* settings)
{
    rv::CSmartPtr<CZbSettings> impl = ImplOf(settings);
    if (!impl)
    {
        TraceError(L"Not a settings object of this module");
        return BRX_E_INVALIDARG;
    }
    return impl->Commit();
}

BRXRESULT CZbSettingsManager::PutEx(IZbSettings* settings, DWORD /*flags*/)
{
    return Put(settings);
}

BRXRESULT CZbSettingsManager::EnumSettings(LPCWSTR path, IZbSettingsList** list)
{
    if (list == nullptr || path == nullptr)
    {
        TraceError(L"path or list is NULL");
        return BRX_E_INVALIDARG;
    }
    *list = nullptr;
    try
    {
        std::vector<std::wstring> names;
        const DWORD err = m_db->ListSubKeys(zbLib::StoreRoot::Settings, path, names);
        if (err != ERROR_SUCCESS)
        {
            TraceError(L"Failed to list the keys of %s: %lu", path, err);
            return ResultFromStore(err);
        }
        auto object = std::make_unique<CZbSettingsList>();
        object->Init(std::move(names));
        return HandOut<CZbSettingsList, IZbSettingsList>(std::move(object), list);
    }
    catch (const std::bad_alloc&)
    {
        TraceError(L"Out of memory listing %s", path);
        return BRX_E_OUTOFMEMORY;
    }
}

BRXRESULT CZbSettingsManager::Delete(LPCWSTR path)
{
    if (path == nullptr)
    {
        TraceError(L"path is NULL");
        return BRX_E_INVALIDARG;
    }
    const std::wstring key = zbLib::NormalizeKeyPath(path);
    if (key.empty())
    {
        TraceError(L"Refusing to delete the settings root");
        return BRX_E_INVALIDARG;
    }
    const DWORD err = m_db->DeleteKey(zbLib::StoreRoot::Settings, key);
    if (err == ERROR_FILE_NOT_FOUND)
        return BRX_S_FALSE; // nothing to remove is not a failure
    if (err != ERROR_SUCCESS)
    {
        TraceError(L"Failed to delete %s: %lu", key, err);
        return ResultFromStore(err);
    }
    return BRX_S_OK;
}

BRXRESULT CZbSettingsManager::DeleteEx(LPCWSTR path, DWORD /*flags*/)
{
    return Delete(path);
}
BRXRESULT CZbSettingsManager::BeginWrite()
{
    const DWORD err = m_db->BeginWrite();
    if (err != ERROR_SUCCESS)
    {
        TraceError(L"Failed to begin a write transaction: %lu", err);
        return ResultFromStore(err);
    }
    return BRX_S_OK;
}

BRXRESULT CZbSettingsManager::EndWrite(BOOL commit)
{
    const DWORD err = m_db->EndWrite(commit != FALSE);
    if (err != ERROR_SUCCESS)
    {
        TraceError(L"Failed to %s the write transaction: %lu", commit ? L"commit" : L"end", err);
        return ResultFromStore(err);
    }
    return BRX_S_OK;
}

BRXRESULT CZbSettingsManager::GetChangeStamp(QWORD* stamp, BOOL* inWrite)
{
    if (stamp == nullptr || inWrite == nullptr)
    {
        TraceError(L"stamp or inWrite is NULL");
        return BRX_E_INVALIDARG;
    }
    *inWrite = m_db->InWrite() ? TRUE : FALSE;
    uint64_t value = 0;
    const DWORD err = m_db->ChangeStamp(value);
    if (err != ERROR_SUCCESS)
    {
        TraceError(L"Failed to read the store's change stamp: %lu", err);
        return ResultFromStore(err);
    }
    *stamp = value;
    return BRX_S_OK;
}
} // namespace zbSet
