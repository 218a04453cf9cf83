#include "cred/session_cache_store.h"

#include "config/configuration_key.h"
#include "config/default_configuration.h"
#include "core/zbcatch.h"
#include "cred/create_instance.h"
#include "cred/session_cache_entry.h"
#include "cred/store_entry_fields.h"
#include "platform/zblib/string_object.h"

#include <openssl/crypto.h>

#include <vector>

namespace rv::ql::cred
{
namespace
{
bool TextOf(zbLib::IString* ip, std::wstring& text)
{
    return ip != nullptr && zbLib::StringToWide(ip, text);
}

// A session holds its master secret: compared in constant time, like every other secret.
bool SameSession(zbLib::IMemory* a, zbLib::IMemory* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    const DWORD size = a->GetSize();
    return size == b->GetSize() && (size == 0 || CRYPTO_memcmp(a->GetData(), b->GetData(), size) == 0);
}
} // namespace

CSessionCacheStore::CSessionCacheStore() : CEntryListStore(eConfig_SessionCache, kListKey) {}

bool CSessionCacheStore::CreateInstance(ISessionCacheStore** pp, IObjectOwner* owner)
{
    return CreateCredObject<CSessionCacheStore>(pp, owner);
}

bool CSessionCacheStore::ReadEntry(DWORD index, CEntryView& view)
{
    if (!GetEntryAt(m_pList.Get(), index, IID_SessionCacheEntry, view.entry.GetAddressOf()))
    {
        TraceWarning(L"Failed to get the pSessionCacheEntry from the IVC: item %lu passed over", index);
        return false;
    }
    SmartPtr<zbLib::IString> ip;
    if (FAILED(view.entry->GetIP(ip.GetAddressOf())) || !TextOf(ip.Get(), view.ip) ||
        FAILED(view.entry->GetPort(&view.port)) ||
        FAILED(view.entry->GetSession(view.session.GetAddressOf())) ||
        FAILED(view.entry->GetServer(&view.server)) || view.port == 0 || view.session->GetSize() == 0)
    {
        TraceWarning(L"Failed to read the SessionCacheEntry object %lu: passed over", index);
        return false;
    }
    return true;
}

HRESULT CSessionCacheStore::Initialize(IConfigurationManager* manager)
{
    const auto trace = [](EListStep step, HRESULT)
    {
        switch (step)
        {
        case EListStep::AlreadyInitialized:
            TraceError(L"Session Cache entry List has already been initialized.");
            break;
        case EListStep::NoManager:
            TraceError(L"Configuration manager pointer is NULL.");
            break;
        default:
            TraceError(L"Failed to allocate memory for the IndexValueCollection");
            break;
        }
    };
    return InitializeList(manager, trace);
}

HRESULT CSessionCacheStore::Load()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    const auto trace = [](EListStep step, HRESULT hr)
    {
        switch (step)
        {
        case EListStep::NoManager:
            TraceError(L"Configuration manager pointer is NULL.");
            break;
        case EListStep::NotPresent:
            TraceError(L"Default session cache data is not present");
            break;
        case EListStep::NoData:
            TraceError(L"Failed to get the session cache KVC data: 0x%08X", hr);
            break;
        case EListStep::NoList:
            TraceError(L"Failed to get the session cache list from the KVC");
            break;
        default:
            TraceError(L"Failed to get the IVC from the KVC");
            break;
        }
    };
    return LoadList(trace);
}

void CSessionCacheStore::DropUnusableItems()
{
    for (DWORD index = m_pList->GetCount(); index-- > 0;)
    {
        CEntryView view;
        if (!ReadEntry(index, view))
        {
            TraceWarning(L"Dropping session cache item %lu that is not a usable entry", index);
            m_pList->Remove(index);
        }
    }
}

HRESULT CSessionCacheStore::Save(bool deleteConfiguration)
{
    const auto trace = [](EListStep step, HRESULT hr)
    {
        switch (step)
        {
        case EListStep::NoManager:
            TraceError(L"Configuration manager pointer is NULL.");
            break;
        case EListStep::NotGenerated:
            TraceError(L"Default session cache configuration data not generated: 0x%08X", hr);
            break;
        case EListStep::CreateFailed:
            TraceError(L"Failed to create the session cache configuration data ");
            break;
        case EListStep::DeleteFailed:
            TraceError(L"Failed to delete the session cache configuration data ");
            break;
        case EListStep::NoData:
            TraceError(L"Failed to get the session cache KVC data: 0x%08X", hr);
            break;
        case EListStep::SetFailed:
            TraceError(L"Failed to set the session cache list in the KVC");
            break;
        case EListStep::Saving:
            TraceInfo(L"Updating session cache data...");
            break;
        default:
            TraceError(L"Failed to save the session cache data: %d", hr);
            break;
        }
    };
    const HRESULT saved = SaveList(deleteConfiguration, trace);
    if (SUCCEEDED(saved) && !deleteConfiguration)
        TraceInfo(L"Session cache size: %lu", m_pList->GetCount());
    return saved;
}

HRESULT CSessionCacheStore::Add(zbLib::IString* ip, DWORD port, zbLib::IMemory* session, BYTE server)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    std::wstring ipText;
    if (ip == nullptr || !TextOf(ip, ipText))
    {
        TraceError(L"Input IP pointer is NULL.");
        return E_INVALIDARG;
    }
    if (port == 0)
    {
        TraceError(L"Input port is invalid .");
        return E_INVALIDARG;
    }
    if (session == nullptr)
        return E_INVALIDARG;
    if (!IsUsable(session))
    {
        TraceError(L"Input session memory data passed is invalid.");
        return E_INVALIDARG;
    }
    if (!m_pList)
    {
        TraceError(L"Cache Entry List not initialized.");
        return E_FAIL;
    }

    // Read before the change: nothing inside the store's write transaction waits for the
    // default configuration.
    const INT maximum = CDefaultConfiguration::GetInstance().GetSessionCacheSize();
    CChangeScope change(*this);
    if (FAILED(change.Status()))
    {
        TraceError(L"Failed to read the stored session cache: 0x%08X", change.Status());
        return change.Status();
    }
    return change.End(AddToList(ipText, ip, port, session, server, maximum));
}

HRESULT CSessionCacheStore::AddToList(const std::wstring& ipText, zbLib::IString* ip, DWORD port,
                                      zbLib::IMemory* session, BYTE server, INT maximum)
{
    // Room for one more, oldest first, before anything else: the bound holds however many
    // entries the list held before. Undone with the rest when the save fails.
    std::vector<SmartPtr<IBrxBase>> evicted;
    ZBTRY
    {
        while (maximum > 0 && m_pList->GetCount() > 0 && m_pList->GetCount() >= static_cast<DWORD>(maximum))
        {
            SmartPtr<IBrxBase> oldest;
            m_pList->GetObject(0, oldest.GetAddressOf());
            if (!m_pList->Remove(0))
                break;
            evicted.push_back(oldest);
        }
    }
    ZBCATCH
    if (ZBCAUGHT())
        return E_OUTOFMEMORY;
    auto saveOrUndo = [&](const auto& undoChange) -> HRESULT
    {
        return SaveOrUndo(m_pList->IsEmpty(),
                          [&]
                          {
                              undoChange();
                              for (size_t i = evicted.size(); i-- > 0;)
                                  m_pList->Insert(0, evicted[i].Get());
                          });
    };

    const DWORD count = m_pList->GetCount();
    for (DWORD index = 0; index < count; ++index)
    {
        CEntryView view;
        if (!ReadEntry(index, view) || view.ip != ipText || view.server != server)
            continue;
        const bool samePort = view.port == port;
        const bool sameSession = SameSession(view.session.Get(), session);
        if (samePort && sameSession)
            return evicted.empty() ? S_OK : saveOrUndo([] {});
        if (samePort)
        {
            const HRESULT hr = view.entry->SetSession(session);
            if (FAILED(hr))
                return hr;
            return saveOrUndo([&] { view.entry->SetSession(view.session.Get()); });
        }
        if (sameSession)
        {
            const HRESULT hr = view.entry->SetPortW(port);
            if (FAILED(hr))
                return hr;
            return saveOrUndo([&] { view.entry->SetPortW(view.port); });
        }
    }

    SmartPtr<ISessionCacheEntry> entry;
    if (!CSessionCacheEntry::CreateInstance(entry.GetAddressOf()))
    {
        TraceError(L"Failed to allocate the SessionCacheEntry object: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    HRESULT hr = static_cast<CSessionCacheEntry*>(entry.Get())->Initialize();
    if (FAILED(hr))
    {
        TraceError(L"Failed to initialize the SessionCacheEntry object.");
        return hr;
    }
    if (FAILED(hr = entry->SetPortW(port)))
    {
        TraceError(L"Failed to set the port on the SessionCacheEntry object == 0x%08X", hr);
        return hr;
    }
    if (FAILED(hr = entry->SetIP(ip)))
    {
        TraceError(L"Failed to set the IP on the SessionCacheEntry object == 0x%08X", hr);
        return hr;
    }
    if (FAILED(hr = entry->SetSession(session)))
    {
        TraceError(L"Failed to set the session on the SessionCacheEntry object == 0x%08X", hr);
        return hr;
    }
    if (FAILED(hr = entry->SetServer(server)))
    {
        TraceError(L"Failed to set the Server setting on the SessionCacheEntry object == 0x%08X", hr);
        return hr;
    }
    DWORD added = 0;
    if (!m_pList->Add(entry.Get(), &added))
    {
        TraceError(L"Failed to add the new cache entry to the session cache list");
        return E_FAIL;
    }
    return saveOrUndo([&] { m_pList->Remove(added); });
}

HRESULT CSessionCacheStore::Get(zbLib::IString* ip, DWORD port, BYTE server, zbLib::IMemory** session)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    std::wstring ipText;
    if (ip == nullptr || !TextOf(ip, ipText))
    {
        TraceError(L"Input IP is invalid .");
        return E_INVALIDARG;
    }
    if (port == 0)
    {
        TraceError(L"Input port is invalid .");
        return E_INVALIDARG;
    }
    if (session == nullptr)
        return E_POINTER;
    if (*session != nullptr)
    {
        (*session)->Release();
        *session = nullptr;
    }
    if (!m_pList)
    {
        TraceError(L"Entry List not initialized.");
        return E_FAIL;
    }
    if (const HRESULT hr = RefreshList(); FAILED(hr))
    {
        TraceError(L"Failed to read the stored session cache: 0x%08X", hr);
        return hr;
    }
    const DWORD count = m_pList->GetCount();
    for (DWORD index = 0; index < count; ++index)
    {
        CEntryView view;
        if (ReadEntry(index, view) && view.ip == ipText && view.port == port && view.server == server)
        {
            *session = view.session.Detach();
            return S_OK;
        }
    }
    TraceError(L"Failed to find entry in Session cache.");
    return E_FAIL;
}

HRESULT CSessionCacheStore::Delete(zbLib::IString* ip, DWORD port, BYTE server)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    std::wstring ipText;
    if (ip == nullptr || !TextOf(ip, ipText))
    {
        TraceError(L"Input IP is invalid .");
        return E_INVALIDARG;
    }
    if (port == 0)
    {
        TraceError(L"Input port is invalid .");
        return E_INVALIDARG;
    }
    if (!m_pList)
    {
        TraceError(L"Entry List not initialized.");
        return E_FAIL;
    }
    CChangeScope change(*this);
    if (FAILED(change.Status()))
    {
        TraceError(L"Failed to read the stored session cache: 0x%08X", change.Status());
        return change.Status();
    }
    return change.End(DeleteFromList(ipText, port, server));
}

HRESULT CSessionCacheStore::DeleteFromList(const std::wstring& ipText, DWORD port, BYTE server)
{
    const DWORD count = m_pList->GetCount();
    for (DWORD index = 0; index < count; ++index)
    {
        CEntryView view;
        if (!ReadEntry(index, view) || view.ip != ipText || view.port != port || view.server != server)
            continue;
        if (!m_pList->Remove(index))
            continue;
        return SaveOrUndo(m_pList->IsEmpty(), [&] { m_pList->Insert(index, view.entry.Get()); });
    }
    TraceError(L"Failed to remove entry from Cache Entry List.");
    return E_FAIL;
}

HRESULT CSessionCacheStore::DeleteAll()
{
    const auto trace = [](EListStep step, HRESULT)
    {
        if (step == EListStep::NotInitialized)
            TraceError(L"Session cache list not initialized.");
        else
            TraceError(L"Failed to remove all entries from the Session cache List.");
    };
    return ClearList(trace);
}
} // namespace rv::ql::cred
