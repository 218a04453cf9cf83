#include "cred/auth_trust_store.h"

#include "config/configuration_key.h"
#include "core/ql_utils.h"
#include "core/utils.h"
#include "core/zbcatch.h"
#include "cred/auth_trust_entry.h"
#include "cred/create_instance.h"

#include <vector>

namespace rv::ql::cred
{
namespace
{
bool IsUsable(zbLib::IMemory* memory)
{
    return memory != nullptr && memory->GetSize() != 0 && memory->GetData() != nullptr;
}
} // namespace

bool CAuthTrustStore::CreateInstance(IAuthTrustStore** pp, IObjectOwner* owner)
{
    return CreateCredObject<CAuthTrustStore>(pp, owner);
}

bool CAuthTrustStore::GetEntryAt(zbLib::IVC* list, DWORD index, IAuthTrustEntry** out)
{
    if (list == nullptr || out == nullptr || !list->Exists(index))
        return false;
    return list->GetObjectAs(index, IID_AuthTrustEntry, reinterpret_cast<void**>(out)) && *out != nullptr;
}

bool CAuthTrustStore::ReadEntry(DWORD index, CEntryView& view)
{
    if (!GetEntryAt(m_pList.Get(), index, view.entry.GetAddressOf()))
    {
        TraceWarning(L"Failed to get the pAuthTrustEntry from the IVC: item %lu passed over", index);
        return false;
    }
    if (FAILED(view.entry->GetMAC(&view.mac)) || FAILED(view.entry->GetID(view.id.GetAddressOf())) ||
        FAILED(view.entry->GetCertHash(view.certHash.GetAddressOf())) || !IsUsable(view.id.Get()) ||
        !IsUsable(view.certHash.Get()))
    {
        TraceWarning(L"Failed to read data from auth entry %lu: passed over", index);
        return false;
    }
    return true;
}

HRESULT CAuthTrustStore::Initialize(IConfigurationManager* manager)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (m_pList)
    {
        TraceError(L"Entry List has already been initialized.");
        return S_OK;
    }
    if (manager == nullptr)
    {
        TraceError(L"Configuration manager pointer is NULL.");
        return E_FAIL;
    }
    if (BRX_FAILED(zbLib::CreateIVC(m_pList.GetAddressOf())) || !m_pList)
    {
        TraceError(L"Failed to allocate memory for the IndexValueCollection");
        return E_OUTOFMEMORY;
    }
    m_pManager = manager;
    return S_OK;
}

HRESULT CAuthTrustStore::Load()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pManager)
    {
        TraceError(L"Configuration manager pointer is NULL.");
        return E_FAIL;
    }
    SmartPtr<IConfiguration> configuration;
    HRESULT hr = m_pManager->GetConfiguration(eConfig_AuthWhiteList, configuration.GetAddressOf());
    if (FAILED(hr) || !configuration)
    {
        TraceError(L"Default Auth white list configuration data is not present");
        return FAILED(hr) ? hr : E_FAIL;
    }
    SmartPtr<zbLib::KVC> kvc;
    hr = configuration->GetData(kvc.GetAddressOf());
    if (FAILED(hr) || !kvc)
    {
        TraceError(L"Failed to get the Auth white list config KVC data: 0x%08X", hr);
        return FAILED(hr) ? hr : E_POINTER;
    }
    SmartPtr<IBrxBase> object;
    if (!kvc->GetObject(kListKey, object.GetAddressOf()) || !object)
    {
        TraceError(L"Failed to get the Auth white list in the KVC");
        return E_POINTER;
    }
    SmartPtr<zbLib::IVC> list;
    if (BRX_FAILED(list.QueryFrom(object.Get())) || !list)
    {
        TraceError(L"Failed to get the IVC from the KVC");
        return E_POINTER;
    }
    m_pList = list;
    // Whatever is not a usable entry goes now, so that it never stands in the way of the
    // others; the next save writes the good ones back.
    for (DWORD index = m_pList->GetCount(); index-- > 0;)
    {
        CEntryView view;
        if (!ReadEntry(index, view))
        {
            TraceWarning(L"Dropping trust list item %lu that is not a usable entry", index);
            m_pList->Remove(index);
        }
    }
    return S_OK;
}

HRESULT CAuthTrustStore::Save(bool deleteConfiguration)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pManager)
    {
        TraceError(L"Configuration manager pointer is NULL.");
        return E_FAIL;
    }
    SmartPtr<IConfiguration> configuration;
    HRESULT hr = m_pManager->GetConfiguration(eConfig_AuthWhiteList, configuration.GetAddressOf());
    if (FAILED(hr) || !configuration)
    {
        if (deleteConfiguration)
        {
            // A stored list that did not load is deleted too: emptying the list means it.
            if (FAILED(hr) && hr != HRESULT_CONFIG_NOT_STORED && hr != E_FAIL)
                return m_pManager->DeleteConfiguration(eConfig_AuthWhiteList);
            TraceError(L"Default Auth white list configuration data not generated: 0x%08X", hr);
            return S_OK;
        }
        hr = m_pManager->CreateConfiguration(eConfig_AuthWhiteList, configuration.GetAddressOf());
        if (FAILED(hr) || !configuration)
        {
            TraceError(L"Failed to create the Default Auth white list configuration data ");
            return FAILED(hr) ? hr : E_FAIL;
        }
    }
    if (deleteConfiguration)
    {
        hr = m_pManager->DeleteConfiguration(eConfig_AuthWhiteList);
        if (FAILED(hr))
            TraceError(L"Failed to delete the Default Auth white list configuration data ");
        return hr;
    }
    SmartPtr<zbLib::KVC> kvc;
    hr = configuration->GetData(kvc.GetAddressOf());
    if (FAILED(hr) || !kvc)
    {
        TraceError(L"Failed to get the Auth white list config KVC data: 0x%08X", hr);
        return FAILED(hr) ? hr : E_POINTER;
    }
    if (!kvc->SetObject(kListKey, m_pList.Get()))
    {
        TraceError(L"Failed to set the Auth white list in the KVC");
        return E_FAIL;
    }
    TraceInfo(L"Updating Auth white list configuration data...");
    const HRESULT result = configuration->Save(0);
    if (result != 0)
    {
        TraceError(L"Failed to save the Auth white list configuration data: %d", result);
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CAuthTrustStore::Add(QWORD mac, zbLib::IMemory* id, zbLib::IMemory* certHash)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (mac == 0)
    {
        TraceError(L"Input MAC address is invalid .");
        return E_INVALIDARG;
    }
    if (id == nullptr)
    {
        TraceError(L"Input ID pointer is NULL.");
        return E_INVALIDARG;
    }
    if (certHash == nullptr)
    {
        TraceError(L"Input Cert Hash pointer is NULL.");
        return E_INVALIDARG;
    }
    if (!IsUsable(id))
    {
        TraceError(L"Input ID memory data passed is invalid.");
        return E_INVALIDARG;
    }
    if (!IsUsable(certHash))
    {
        TraceError(L"Input Cert Hash memory data passed is invalid.");
        return E_INVALIDARG;
    }
    if (!m_pList)
    {
        TraceError(L"Entry List not initialized.");
        return E_FAIL;
    }
    if (rv::ql::utilities::CQLUtils::IsLocalMAC(mac))
    {
        TraceError(L"Input MAC address matches the local MAC.");
        return E_INVALIDARG;
    }
    const DWORD count = m_pList->GetCount();
    for (DWORD index = 0; index < count; ++index)
    {
        CEntryView view;
        if (!ReadEntry(index, view) || view.mac != mac)
            continue;
        const bool sameId = zbLib::MemoryEquals(view.id.Get(), id);
        const bool sameHash = zbLib::MemoryEquals(view.certHash.Get(), certHash);
        if (sameId && sameHash)
        {
            TraceInfo(L"Duplicate cert hash entry");
            return S_OK;
        }
        if (sameId)
        {
            HRESULT hr = view.entry->SetCertHash(certHash);
            if (FAILED(hr))
            {
                TraceError(L"Failed to set cert hash: %08X", hr);
                return hr;
            }
            hr = Save(false);
            if (FAILED(hr))
                view.entry->SetCertHash(view.certHash.Get()); // not stored: not trusted either
            return hr;
        }
        if (sameHash)
        {
            HRESULT hr = view.entry->SetID(id);
            if (FAILED(hr))
            {
                TraceError(L"Failed to set machine ID: %08X", hr);
                return hr;
            }
            hr = Save(false);
            if (FAILED(hr))
                view.entry->SetID(view.id.Get());
            return hr;
        }
    }

    SmartPtr<IAuthTrustEntry> entry;
    if (!CAuthTrustEntry::CreateInstance(entry.GetAddressOf()))
    {
        TraceError(L"Failed to allocate the AuthTrustEntry object: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    HRESULT hr = static_cast<CAuthTrustEntry*>(entry.Get())->Initialize();
    if (FAILED(hr))
    {
        TraceError(L"Failed to initialize the AuthTrustEntry object.");
        return hr;
    }
    if (FAILED(hr = entry->SetMAC(mac)))
    {
        TraceError(L"Failed to set the MAC on the AuthTrustEntry object == 0x%08X", hr);
        return hr;
    }
    if (FAILED(hr = entry->SetID(id)))
    {
        TraceError(L"Failed to set the ID on the AuthTrustEntry object == 0x%08X", hr);
        return hr;
    }
    if (FAILED(hr = entry->SetCertHash(certHash)))
    {
        TraceError(L"Failed to set the cert hash on the AuthTrustEntry object == 0x%08X", hr);
        return hr;
    }
    DWORD added = 0;
    if (!m_pList->Add(entry.Get(), &added))
    {
        TraceError(L"Failed to add the new entry to the trusted list");
        return E_FAIL;
    }
    hr = Save(false);
    if (FAILED(hr))
        m_pList->Remove(added);
    return hr;
}

HRESULT CAuthTrustStore::Delete(QWORD mac)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (mac == 0)
    {
        TraceError(L"Input MAC address is invalid .");
        return E_INVALIDARG;
    }
    if (!m_pList)
    {
        TraceError(L"Entry List not initialized.");
        return E_FAIL;
    }
    const DWORD count = m_pList->GetCount();
    for (DWORD index = 0; index < count; ++index)
    {
        CEntryView view;
        if (!ReadEntry(index, view) || view.mac != mac)
            continue;
        if (!m_pList->Remove(index))
            continue;
        const HRESULT hr = Save(m_pList->IsEmpty());
        if (FAILED(hr))
            m_pList->Insert(index, view.entry.Get());
        return hr;
    }
    TraceError(L"Failed to remove entry from Entry List.");
    return E_FAIL;
}

HRESULT CAuthTrustStore::DeleteAll()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pList)
    {
        TraceError(L"Entry List not initialized.");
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
        TraceError(L"Failed to remove all entries from Entry List.");
        return E_FAIL;
    }
    const HRESULT hr = Save(true);
    if (FAILED(hr))
    {
        for (const auto& item : previous)
            if (item)
                m_pList->Add(item.Get(), nullptr);
    }
    return hr;
}

HRESULT CAuthTrustStore::Get(QWORD mac, zbLib::IMemory** id, zbLib::IMemory** certHash)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (mac == 0)
    {
        TraceError(L"Input MAC address is invalid .");
        return E_INVALIDARG;
    }
    if (id == nullptr || certHash == nullptr)
        return E_POINTER;
    for (zbLib::IMemory** out : {id, certHash})
    {
        if (*out != nullptr)
        {
            (*out)->Release();
            *out = nullptr;
        }
    }
    if (!m_pList)
    {
        TraceError(L"Entry List not initialized.");
        return E_FAIL;
    }
    const DWORD count = m_pList->GetCount();
    for (DWORD index = 0; index < count; ++index)
    {
        CEntryView view;
        if (!ReadEntry(index, view) || view.mac != mac)
            continue;
        *id = view.id.Detach();
        *certHash = view.certHash.Detach();
        return S_OK;
    }
    TraceError(L"Failed to find entry in Entry List.");
    return E_FAIL;
}

HRESULT CAuthTrustStore::Find(zbLib::IMemory* id, zbLib::IMemory* certHash)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (id == nullptr)
    {
        TraceError(L"Input ID pointer is NULL.");
        return E_INVALIDARG;
    }
    if (certHash == nullptr)
    {
        TraceError(L"Input Cert Hash pointer is NULL.");
        return E_INVALIDARG;
    }
    if (!IsUsable(id))
    {
        TraceError(L"Input ID memory data passed.");
        return E_INVALIDARG;
    }
    if (!IsUsable(certHash))
    {
        TraceError(L"Input Cert Hash memory data passed.");
        return E_INVALIDARG;
    }
    if (!m_pList)
    {
        TraceError(L"Entry List not initialized.");
        return E_FAIL;
    }
    const DWORD count = m_pList->GetCount();
    for (DWORD index = 0; index < count; ++index)
    {
        CEntryView view;
        if (ReadEntry(index, view) && zbLib::MemoryEquals(view.id.Get(), id) &&
            zbLib::MemoryEquals(view.certHash.Get(), certHash))
            return S_OK;
    }
    TraceError(L"Failed to find entry in Entry List.");
    return E_FAIL;
}

HRESULT CAuthTrustStore::GetAll(zbLib::IVC** entries)
{
    if (entries == nullptr)
        return E_POINTER;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pList)
    {
        TraceError(L"list == NULL");
        return E_POINTER;
    }
    SmartPtr<zbLib::IVC> result;
    if (BRX_FAILED(zbLib::CreateIVC(result.GetAddressOf())) || !result)
    {
        TraceError(L"Failed to create IVC");
        return E_OUTOFMEMORY;
    }
    const DWORD count = m_pList->GetCount();
    TraceInfo(L"Loading %Iu existing trust entries", static_cast<size_t>(count));
    for (DWORD index = 0; index < count; ++index)
    {
        CEntryView view;
        if (!ReadEntry(index, view))
            continue;
        SmartPtr<zbLib::KVC> kvc;
        if (BRX_FAILED(zbLib::CreateKVC(kvc.GetAddressOf())) || !kvc ||
            !kvc->SetQword(eTrustEntry_MAC, view.mac) || !kvc->SetObject(eTrustEntry_ID, view.id.Get()) ||
            !kvc->SetObject(eTrustEntry_CertHash, view.certHash.Get()) || !result->Add(kvc.Get(), nullptr))
        {
            TraceError(L"SetValue failed");
            return E_OUTOFMEMORY;
        }
    }
    return rv::utils::SetPointer<zbLib::IVC>(result.Get(), entries);
}
} // namespace rv::ql::cred
