#include "cred/entry_list_store.h"

#include "config/configuration_key.h"
#include "core/zbcatch.h"

#include <vector>

namespace rv::ql::cred
{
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
    SmartPtr<zbLib::KVC> kvc;
    hr = configuration->GetData(kvc.GetAddressOf());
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
        // A store that could not commit says why (a full disk, a locked store); 1 and 2 say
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
