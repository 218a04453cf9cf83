/*
 * Keeps one configuration's collection in step with its copy in a settings store, using the
 * store's change stamp to skip reads that would bring nothing new. Initialize comes first: it sets
 * the path and the collection without which loadSettings fails. Reads and writes open the sub-key
 * through loadSettings, then NoteRead or NoteWritten records whether memory matches the store, and
 * Refresh decides from that record. m_lock guards this state and is taken again in nested calls,
 * such as Remove, Delete and loadSettings, so it must allow re-entry by the same thread.
 */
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
    // A non-null *pp counts as a reference the caller owns and is released, so the caller must set
    // the pointer to null before first use.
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
    // The reference is taken before the owner is told, so an owner that takes and drops one of its
    // own during the notification does not end the object.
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
    // The collection marks an initialized object: a second call keeps the first path, key and
    // manager, whatever it passes. After a failed Load has dropped the collection, the call sets
    // everything up again.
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
    // Without them the configuration is what it read last.
    if (BRX_FAILED(m_pTransactions.QueryFrom(settingsManager)))
        m_pTransactions.SmartPtrRelease();
    return S_OK;
}

// Both outputs are set even on failure. E_NOTIMPL means a manager without transactions and is not
// traced, since that is a normal way to run.
HRESULT CConfiguration::CurrentStamp(QWORD* stamp, bool* inWrite)
{
    *stamp = 0;
    *inWrite = false;
    if (!m_pTransactions)
        return E_NOTIMPL;
    BOOL writing = FALSE;
    const BRXRESULT r = m_pTransactions->GetChangeStamp(stamp, &writing);
    if (BRX_FAILED(r))
    {
        const HRESULT hr = SettingsResultToHresult(r);
        TraceError(L"Failed to read the settings store's change stamp: 0x%08X", hr);
        return hr;
    }
    *inWrite = writing != FALSE;
    return S_OK;
}

void CConfiguration::NoteRead(HRESULT result, bool stampTaken, QWORD stamp)
{
    // "Not stored" is as definite an answer as a successful read, so both can be current. After
    // another failure m_stored keeps its old value, but m_current is false, so Refresh does not
    // use it.
    const bool known = SUCCEEDED(result) || result == HRESULT_CONFIG_NOT_STORED;
    m_current = known && stampTaken;
    m_stamp = stamp;
    if (known)
        m_stored = SUCCEEDED(result);
}

void CConfiguration::NoteWritten(bool stored)
{
    m_stored = stored;
    // Inside a write transaction nobody else writes, and the stamp counts this write; after a
    // commit of its own another process may have committed in between, so read once more.
    QWORD stamp = 0;
    bool inWrite = false;
    m_current = SUCCEEDED(CurrentStamp(&stamp, &inWrite)) && inWrite;
    m_stamp = stamp;
}

// Failure is reported as 1, a positive value that SUCCEEDED would accept, so callers compare the
// result with 0 and take the real reason from *detail.
HRESULT CConfiguration::loadSettings(IZbSettings** ppSettings, bool create, HRESULT* detail)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    // Set up front, so that the early exits below, which have no answer from the settings manager,
    // still report a failure.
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
        // Not found gets its own code because callers act on it: Delete treats it as success and
        // Refresh empties the collection.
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
    // Taken before the read: a change committed while it reads is read again next time.
    QWORD stamp = 0;
    bool inWrite = false;
    const bool stampTaken = SUCCEEDED(CurrentStamp(&stamp, &inWrite));
    SmartPtr<IZbSettings> settings;
    HRESULT hr = E_FAIL;
    if (loadSettings(settings.GetAddressOf(), false, &hr) == 0)
    {
        // The stored collection goes into the configuration's own one, which holders of
        // GetData share; a value that does not load leaves it untouched.
        hr = ReadCollectionValue(settings.Get(), kConfigurationDataValue, m_pData.Get());
    }
    NoteRead(hr, stampTaken, stamp);
    return hr;
}

HRESULT CConfiguration::Refresh()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pTransactions)
        return S_FALSE;
    QWORD stamp = 0;
    bool inWrite = false;
    HRESULT hr = CurrentStamp(&stamp, &inWrite);
    if (FAILED(hr))
        return hr;
    // With a read noted at stamp 41, a Refresh that finds 41 again returns without opening the
    // settings; at 42 it reads. A missing configuration is remembered too and is reported as not
    // stored again without a read.
    if (m_current && stamp == m_stamp && m_pData)
        return m_stored ? S_FALSE : HRESULT_CONFIG_NOT_STORED;
    // A failed Load leaves no collection, and loadSettings refuses to work without one, so an
    // empty one is made here to let Refresh recover.
    if (!m_pData && BRX_FAILED(zbLib::CreateKVC(m_pData.GetAddressOf())))
    {
        TraceError(L"Failed to create KVC object for configuration: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    SmartPtr<IZbSettings> settings;
    if (loadSettings(settings.GetAddressOf(), false, &hr) == 0)
        hr = ReadCollectionValue(settings.Get(), kConfigurationDataValue, m_pData.Get());
    if (hr == HRESULT_CONFIG_NOT_STORED)
        m_pData->Clear(); // removed from the store: nothing of it stays
    else if (FAILED(hr))
        TraceError(L"Failed to read configuration %lu again: 0x%08X", m_key, hr);
    // The stamp is the one taken before the read. After a failure other than "not stored"
    // m_current becomes false, so the next Refresh tries again even if the stamp has not moved.
    NoteRead(hr, true, stamp);
    return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT CConfiguration::BeginChange()
{
    if (!m_pTransactions)
    {
        TraceError(L"The settings manager has no write transactions");
        return E_NOTIMPL;
    }
    const BRXRESULT r = m_pTransactions->BeginWrite();
    if (BRX_FAILED(r))
    {
        const HRESULT hr = SettingsResultToHresult(r);
        TraceError(L"Failed to begin a write transaction: 0x%08X", hr);
        return hr;
    }
    return S_OK;
}

// True keeps the writes made since BeginChange, false ends the transaction without committing
// them.
HRESULT CConfiguration::EndChange(bool commit)
{
    if (!m_pTransactions)
        return E_NOTIMPL;
    const BRXRESULT r = m_pTransactions->EndWrite(commit ? TRUE : FALSE);
    if (BRX_FAILED(r))
    {
        const HRESULT hr = SettingsResultToHresult(r);
        TraceError(L"Failed to %s the write transaction: 0x%08X", commit ? L"commit" : L"end", hr);
        return hr;
    }
    return S_OK;
}

// Unlike Delete, this also empties the collection in memory, which holders from GetData see as
// well. When the store refuses the deletion, the collection stays as it was.
HRESULT CConfiguration::Remove()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    const HRESULT hr = Delete();
    if (SUCCEEDED(hr) && m_pData)
        m_pData->Clear();
    return hr;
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
    // With the collection gone, GetData returns E_POINTER and another Load fails with 1, until
    // SetData, Initialize or a Refresh with transactions supplies a new one.
    if (result != 0)
        m_pData.SmartPtrRelease();
    // A read whose stamp is not known is read again by the next Refresh.
    NoteRead(result == 0 ? S_OK : E_FAIL, false, 0);
    return result;
}

// Returns 0 on success, 1 or 2 for the two early steps, and an HRESULT failure when the store
// rejects the put. Test for 0, because FAILED misses 1 and 2.
HRESULT CConfiguration::Save(DWORD /*flag*/)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    // Until it is stored, the collection is not what the store holds.
    m_current = false;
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
    // The newer interface is used when the manager offers it, otherwise the plain Put. Until one
    // of them succeeds, m_current stays false, so a later Refresh reads the store again over the
    // unsaved collection.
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
    NoteWritten(true);
    return 0;
}

HRESULT CConfiguration::Delete()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_current = false;
    SmartPtr<IZbSettings> settings;
    HRESULT detail = E_FAIL;
    // Opened without creating, only to learn whether the sub-key exists; deleting twice therefore
    // succeeds both times.
    const HRESULT result = loadSettings(settings.GetAddressOf(), false, &detail);
    if (result != 0)
    {
        // A configuration that was never saved (or that another process removed) is gone
        // from the store already: that is what the caller asked for.
        if (detail == HRESULT_CONFIG_NOT_STORED)
        {
            NoteWritten(false);
            return S_OK;
        }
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
    // Records the absence. Inside a write transaction a following Refresh can answer "not stored"
    // from this record; outside one it asks the store again.
    NoteWritten(false);
    return S_OK;
}

HRESULT CConfiguration::GetData(zbLib::KVC** ppData)
{
    if (ppData == nullptr)
        return E_POINTER;
    // As in CreateInstance, a non-null *ppData is released first, so it must be null or a
    // reference the caller owns. The reference handed back is the caller's to release.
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
    // Swaps the pointer and writes nothing to the store; that takes a Save. A different collection
    // handed out earlier by GetData is no longer the one that this object fills and saves.
    m_pData = pData;
    return S_OK;
}
} // namespace rv::ql
