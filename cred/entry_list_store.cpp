#include "cred/entry_list_store.h"

#include "config/configuration_key.h"
#include "core/zbcatch.h"

#include <atomic>
#include <vector>

namespace rv::ql::cred
{
namespace
{
// Versions are drawn from one counter of the process, so that a store made anew never gives a
// version that an earlier store gave.
QWORD NextListVersion()
{
    static std::atomic<QWORD> versions{0};
    return ++versions;
}
} // namespace

void CEntryListStore::NoteListChanged()
{
    m_listVersion = NextListVersion();
}

void CEntryListStore::AdoptEmptyList()
{
    if (m_pList && m_pList->IsEmpty())
        return;
    SmartPtr<zbLib::IVC> empty;
    if (BRX_FAILED(zbLib::CreateIVC(empty.GetAddressOf())) || !empty)
    {
        // Out of memory: empty the list in place rather than keep what is no longer stored.
        if (m_pList)
            m_pList->Clear();
    }
    else
    {
        m_pList = empty;
    }
    NoteListChanged();
}

HRESULT CEntryListStore::AdoptListOf(IConfiguration* configuration)
{
    SmartPtr<zbLib::KVC> kvc;
    HRESULT hr = configuration->GetData(kvc.GetAddressOf());
    if (FAILED(hr) || !kvc)
        return FAILED(hr) ? hr : E_POINTER;
    SmartPtr<IBrxBase> object;
    SmartPtr<zbLib::IVC> list;
    if (!kvc->GetObject(m_listKey, object.GetAddressOf()) || !object)
    {
        AdoptEmptyList();
        return S_OK;
    }
    if (BRX_FAILED(list.QueryFrom(object.Get())) || !list)
        return E_POINTER;
    if (list.Get() != m_pList.Get())
    {
        m_pList = list;
        DropUnusableItems();
        NoteListChanged();
    }
    return S_OK;
}

HRESULT CEntryListStore::RefreshList()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    // Before Initialize the operations fail as they always did; inside a change the list has
    // just been read under the write lock.
    if (!m_pManager || !m_pList || m_change.active)
        return S_OK;
    SmartPtr<IConfiguration> configuration;
    HRESULT hr = m_pManager->GetConfiguration(m_configuration, configuration.GetAddressOf());
    if (hr == HRESULT_CONFIG_NOT_STORED || hr == E_FAIL)
    {
        // Not held by the manager: stored meanwhile? Answered at once when nothing changed.
        hr = m_pManager->LoadConfiguration(m_configuration);
        if (SUCCEEDED(hr))
            hr = m_pManager->GetConfiguration(m_configuration, configuration.GetAddressOf());
    }
    if (hr == HRESULT_CONFIG_NOT_STORED || (SUCCEEDED(hr) && !configuration))
    {
        AdoptEmptyList();
        return S_OK;
    }
    if (FAILED(hr))
        return hr;
    SmartPtr<IStoredConfiguration> stored;
    if (BRX_SUCCEEDED(stored.QueryFrom(configuration.Get())) && stored)
    {
        hr = stored->Refresh();
        if (hr == HRESULT_CONFIG_NOT_STORED)
        {
            AdoptEmptyList();
            return S_OK;
        }
        if (FAILED(hr))
            return hr;
    }
    return AdoptListOf(configuration.Get());
}

HRESULT CEntryListStore::BeginListChange(bool wholeList)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pManager || !m_pList)
        return S_OK; // the operation reports what is missing
    SmartPtr<IConfiguration> configuration;
    HRESULT hr = m_pManager->GetConfiguration(m_configuration, configuration.GetAddressOf());
    if (hr == HRESULT_CONFIG_NOT_STORED || hr == E_FAIL)
        hr = m_pManager->CreateConfiguration(m_configuration, configuration.GetAddressOf());
    if (FAILED(hr) || !configuration)
    {
        // A stored list that does not read is changed by nothing but its removal.
        if (!wholeList)
            return FAILED(hr) ? hr : E_FAIL;
        m_change.active = true;
        return S_OK;
    }
    SmartPtr<IStoredConfiguration> stored;
    if (BRX_FAILED(stored.QueryFrom(configuration.Get())) || !stored)
    {
        // A configuration without transactions: the list in memory is what it holds.
        m_change.active = true;
        m_change.configuration = configuration;
        return S_OK;
    }
    hr = stored->BeginChange();
    if (FAILED(hr))
        return hr;
    hr = stored->Refresh();
    if (hr == HRESULT_CONFIG_NOT_STORED || (FAILED(hr) && wholeList))
    {
        AdoptEmptyList();
        hr = S_OK;
    }
    else if (SUCCEEDED(hr))
    {
        hr = AdoptListOf(configuration.Get());
    }
    if (FAILED(hr))
    {
        stored->EndChange(false);
        return hr;
    }
    m_change.active = true;
    m_change.configuration = configuration;
    m_change.stored = stored;
    return S_OK;
}

HRESULT CEntryListStore::EndListChange(HRESULT result)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (m_change.stored)
    {
        const HRESULT ended = m_change.stored->EndChange(SUCCEEDED(result));
        if (SUCCEEDED(result) && FAILED(ended))
            result = ended;
    }
    // What failed is undone in the store; the list is read again at the next use.
    NoteListChanged();
    m_change = CChange();
    return result;
}

HRESULT CEntryListStore::InitializeList(IConfigurationManager* manager, StepTracer trace)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (m_pList)
    {
        trace(EListStep::AlreadyInitialized, S_OK);
        return S_OK;
    }
    if (manager == nullptr)
    {
        trace(EListStep::NoManager, E_FAIL);
        return E_FAIL;
    }
    if (BRX_FAILED(zbLib::CreateIVC(m_pList.GetAddressOf())) || !m_pList)
    {
        trace(EListStep::NoMemory, E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    m_pManager = manager;
    return S_OK;
}

HRESULT CEntryListStore::LoadList(StepTracer trace)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pManager)
    {
        trace(EListStep::NoManager, E_FAIL);
        return E_FAIL;
    }
    SmartPtr<IConfiguration> configuration;
    HRESULT hr = m_pManager->GetConfiguration(m_configuration, configuration.GetAddressOf());
    if (FAILED(hr) || !configuration)
    {
        trace(EListStep::NotPresent, hr);
        return FAILED(hr) ? hr : E_FAIL;
    }
    SmartPtr<zbLib::KVC> kvc;
    hr = configuration->GetData(kvc.GetAddressOf());
    if (FAILED(hr) || !kvc)
    {
        trace(EListStep::NoData, hr);
        return FAILED(hr) ? hr : E_POINTER;
    }
    SmartPtr<IBrxBase> object;
    if (!kvc->GetObject(m_listKey, object.GetAddressOf()) || !object)
    {
        trace(EListStep::NoList, E_POINTER);
        return E_POINTER;
    }
    SmartPtr<zbLib::IVC> list;
    if (BRX_FAILED(list.QueryFrom(object.Get())) || !list)
    {
        trace(EListStep::NotList, E_POINTER);
        return E_POINTER;
    }
    m_pList = list;
    // Whatever is not a usable entry goes now, so that it never stands in the way of the
    // others; the next save writes the good ones back.
    DropUnusableItems();
    NoteListChanged();
    return S_OK;
}

HRESULT CEntryListStore::SaveList(bool deleteConfiguration, StepTracer trace)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pManager)
    {
        trace(EListStep::NoManager, E_FAIL);
        return E_FAIL;
    }
    if (m_change.stored)
    {
        // Inside the change's write transaction, through its configuration only.
        if (deleteConfiguration)
        {
            const HRESULT hr = m_change.stored->Remove();
            if (FAILED(hr))
                trace(EListStep::DeleteFailed, hr);
            return hr;
        }
        return WriteList(m_change.configuration.Get(), trace);
    }
    SmartPtr<IConfiguration> configuration;
    HRESULT hr = m_pManager->GetConfiguration(m_configuration, configuration.GetAddressOf());
    if (FAILED(hr) || !configuration)
    {
        if (deleteConfiguration)
        {
            // A stored list that did not load is deleted too: emptying the list means it.
            if (FAILED(hr) && hr != HRESULT_CONFIG_NOT_STORED && hr != E_FAIL)
                return m_pManager->DeleteConfiguration(m_configuration);
            trace(EListStep::NotGenerated, hr);
            return S_OK;
        }
        hr = m_pManager->CreateConfiguration(m_configuration, configuration.GetAddressOf());
        if (FAILED(hr) || !configuration)
        {
            trace(EListStep::CreateFailed, hr);
            return FAILED(hr) ? hr : E_FAIL;
        }
    }
    if (deleteConfiguration)
    {
        hr = m_pManager->DeleteConfiguration(m_configuration);
        if (FAILED(hr))
            trace(EListStep::DeleteFailed, hr);
        return hr;
    }
    return WriteList(configuration.Get(), trace);
}

HRESULT CEntryListStore::WriteList(IConfiguration* configuration, StepTracer trace)
{
    SmartPtr<zbLib::KVC> kvc;
    const HRESULT hr = configuration->GetData(kvc.GetAddressOf());
    if (FAILED(hr) || !kvc)
    {
        trace(EListStep::NoData, hr);
        return FAILED(hr) ? hr : E_POINTER;
    }
    if (!kvc->SetObject(m_listKey, m_pList.Get()))
    {
        trace(EListStep::SetFailed, E_FAIL);
        return E_FAIL;
    }
    trace(EListStep::Saving, S_OK);
    const HRESULT result = configuration->Save(0);
    if (result != 0)
    {
        trace(EListStep::SaveFailed, result);
        // A store that could not write says why (a full disk, a locked store); 1 and 2 say
        // nothing more than that the save failed.
        return FAILED(result) ? result : E_FAIL;
    }
    return S_OK;
}

HRESULT CEntryListStore::ClearList(StepTracer trace)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pList)
    {
        trace(EListStep::NotInitialized, E_FAIL);
        return E_FAIL;
    }
    CChangeScope change(*this, true);
    if (FAILED(change.Status()))
        return change.Status();
    return change.End(ClearListNow(trace));
}

HRESULT CEntryListStore::ClearListNow(StepTracer trace)
{
    std::vector<SmartPtr<IBrxBase>> previous;
    ZBTRY
    {
        const DWORD count = m_pList->GetCount();
        previous.resize(count);
        for (DWORD index = 0; index < count; ++index)
            m_pList->GetObject(index, previous[index].GetAddressOf());
    }
    ZBCATCH
    if (ZBCAUGHT())
        return E_OUTOFMEMORY;
    if (!m_pList->Clear())
    {
        trace(EListStep::ClearFailed, E_FAIL);
        return E_FAIL;
    }
    return SaveOrUndo(true,
                      [&]
                      {
                          for (const auto& item : previous)
                              if (item)
                                  m_pList->Add(item.Get(), nullptr);
                      });
}
} // namespace rv::ql::cred
