#include "config/configuration.h"

#include "config/configuration_key.h"
#include "config/settings_data.h"
#include "core/result_convert.h"
#include "core/trace.h"

#include <memory>
#include <new>

namespace rv::ql
{
bool CConfiguration::CreateInstance(CConfiguration** pp, IObjectOwner* owner)
{
    if (pp == nullptr)
        return false;
    if (*pp != nullptr)
    {
        (*pp)->Release();
        *pp = nullptr;
    }
    std::unique_ptr<CConfiguration> object;
    try
    {
        object = std::make_unique<CConfiguration>();
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    object->AddRef();
    *pp = object.release();
    if (owner != nullptr)
        (*pp)->SetOwnerAndNotify(owner);
    return true;
}

void* CConfiguration::FindInterface(REFIID iid)
{
    if (iid == IID_ConfigurationCompat)
        return static_cast<IConfiguration*>(this);
    return CObjectImpl::FindInterface(iid);
}

HRESULT CConfiguration::Initialize(const wchar_t* basePath, DWORD key, IZbSettingsManager* settingsManager)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (settingsManager == nullptr)
    {
        TraceError(L"Settings Manager pointer is NULL");
        return E_INVALIDARG;
    }
    if (key == 0 || basePath == nullptr || basePath[0] == L'\0')
    {
        TraceError(L"Invalid arguments passed");
        return E_INVALIDARG;
    }
    if (m_pData)
        return S_OK;
    try
    {
        // Keys are unsigned: the decimal text never carries a sign.
        m_path = std::wstring(basePath) + L"\\" + std::to_wstring(key);
    }
    catch (const std::bad_alloc&)
    {
        TraceError(L"Failed to create zbSettings path for configuration");
        return E_OUTOFMEMORY;
    }
    const BRXRESULT r = zbLib::CreateKVC(m_pData.GetAddressOf());
    if (BRX_FAILED(r))
    {
        TraceError(L"Failed to create KVC object for configuration: 0x%08X", r);
        return E_OUTOFMEMORY;
    }
    m_key = key;
    m_pSettingsManager = settingsManager;
    return S_OK;
}

HRESULT CConfiguration::loadSettings(IZbSettings** ppSettings, bool create, HRESULT* detail)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (detail != nullptr)
        *detail = E_FAIL;
    if (ppSettings == nullptr)
        return kSettingsFailed;
    if (*ppSettings != nullptr)
    {
        (*ppSettings)->Release();
        *ppSettings = nullptr;
    }
    if (!m_pData)
    {
        TraceError(L"KVC is NULL");
        return kSettingsFailed;
    }
    if (!m_pSettingsManager)
    {
        TraceError(L"Settings manager pointer is NULL");
        return kSettingsFailed;
    }
    const BRXRESULT r = create ? m_pSettingsManager->Create(m_path.c_str(), ppSettings)
                               : m_pSettingsManager->Get(m_path.c_str(), ppSettings);
    if (BRX_FAILED(r) || *ppSettings == nullptr)
    {
        if (*ppSettings != nullptr)
        {
            (*ppSettings)->Release();
            *ppSettings = nullptr;
        }
        TraceError(L"Failed to %s settings: 0x%08X", create ? L"Create" : L"Get", r);
        if (detail != nullptr)
            *detail = r == zbSet::ZBSET_E_NOT_FOUND ? HRESULT_CONFIG_NOT_STORED : SettingsResultToHresult(r);
        return kSettingsFailed;
    }
    if (detail != nullptr)
        *detail = S_OK;
    return 0;
}

HRESULT CConfiguration::ReadStored()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    SmartPtr<IZbSettings> settings;
    HRESULT detail = E_FAIL;
    if (loadSettings(settings.GetAddressOf(), false, &detail) != 0)
        return detail;
    // The stored collection goes into the configuration's own one, which holders of
    // GetData share; a value that does not load leaves it untouched.
    return ReadCollectionValue(settings.Get(), kConfigurationDataValue, m_pData.Get());
}

HRESULT CConfiguration::Load(DWORD /*flag*/)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    SmartPtr<IZbSettings> settings;
    HRESULT result = loadSettings(settings.GetAddressOf(), false);
    if (result != 0)
    {
        TraceError(L"Failed to create settings: %d", result);
    }
    else if (FAILED(ReadCollectionValue(settings.Get(), kConfigurationDataValue, m_pData.Get())))
    {
        TraceError(L"Failed to read settings");
        result = kDataFailed;
    }
    if (result != 0)
        m_pData.SmartPtrRelease();
    return result;
}

HRESULT CConfiguration::Save(DWORD /*flag*/)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    SmartPtr<IZbSettings> settings;
    const HRESULT result = loadSettings(settings.GetAddressOf(), true);
    if (result != 0)
    {
        TraceError(L"Failed to create settings: %d", result);
        return result;
    }
    if (FAILED(WriteCollectionValue(settings.Get(), kConfigurationDataValue, m_pData.Get())))
    {
        TraceError(L"Failed to write to settings");
        return kDataFailed;
    }
    SmartPtr<IZbSettingsManager2> manager2;
    BRXRESULT r = BRX_S_OK;
    if (BRX_SUCCEEDED(manager2.QueryFrom(m_pSettingsManager.Get())) && manager2)
        r = manager2->PutEx(settings.Get(), zbSet::ZBSET_FLAG_DEFAULT);
    else
        r = m_pSettingsManager->Put(settings.Get());
    if (BRX_FAILED(r))
    {
        TraceError(L"Failed to put settings: 0x%08X", r);
        return SettingsResultToHresult(r);
    }
    return 0;
}

HRESULT CConfiguration::Delete()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    SmartPtr<IZbSettings> settings;
    HRESULT detail = E_FAIL;
    const HRESULT result = loadSettings(settings.GetAddressOf(), false, &detail);
    if (result != 0)
    {
        // A configuration that was never saved (or that another process removed) is gone
        // from the store already: that is what the caller asked for.
        if (detail == HRESULT_CONFIG_NOT_STORED)
            return S_OK;
        TraceError(L"Failed to load settings: %d", result);
        return E_FAIL;
    }
    settings.SmartPtrRelease();
    SmartPtr<IZbSettingsManager3> manager3;
    BRXRESULT r = BRX_S_OK;
    if (BRX_SUCCEEDED(manager3.QueryFrom(m_pSettingsManager.Get())) && manager3)
        r = manager3->DeleteEx(m_path.c_str(), zbSet::ZBSET_FLAG_DEFAULT);
    else
        r = m_pSettingsManager->Delete(m_path.c_str());
    if (BRX_FAILED(r))
    {
        TraceError(L"Failed to delete settings: 0x%08X", r);
        return SettingsResultToHresult(r);
    }
    return S_OK;
}

HRESULT CConfiguration::GetData(zbLib::KVC** ppData)
{
    if (ppData == nullptr)
        return E_POINTER;
    if (*ppData != nullptr)
    {
        (*ppData)->Release();
        *ppData = nullptr;
    }
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pData)
    {
        TraceError(L"Internal KVC is NULL and not initialized");
        return E_POINTER;
    }
    return rv::utils::BrxresultToHresult(
        m_pData->QueryInterface(zbLib::KVC::IID, reinterpret_cast<void**>(ppData)));
}

HRESULT CConfiguration::SetData(zbLib::KVC* pData)
{
    if (pData == nullptr)
    {
        TraceError(L"KVC is NULL");
        return E_INVALIDARG;
    }
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_pData = pData;
    return S_OK;
}
} // namespace rv::ql
