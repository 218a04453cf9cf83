/*
 * Keeps the list of machines trusted by MAC, ID and certificate hash, and answers whether a given
 * ID and hash are still in it. Add and Delete check their arguments under m_lock, open a
 * CChangeScope and pass its End the result of AddToList or DeleteFromList, which edit m_pList and
 * store it through SaveOrUndo. Get, Find, GetAll and the version calls run RefreshList first and
 * then scan m_pList with ReadEntry. Initialize has to come before lookups and changes, which fail
 * while m_pList is null. Loading, saving and clearing go through the list base class, which
 * reports its steps to a trace callback given here.
 */
#include "cred/auth_trust_store.h"

#include "config/configuration_key.h"
#include "core/ql_utils.h"
#include "core/utils.h"
#include "cred/auth_trust_entry.h"
#include "cred/create_instance.h"
#include "cred/store_entry_fields.h"

namespace rv::ql::cred
{
CAuthTrustStore::CAuthTrustStore() : CEntryListStore(eConfig_AuthWhiteList, kListKey) {}

bool CAuthTrustStore::CreateInstance(IAuthTrustStore** pp, IObjectOwner* owner)
{
    return CreateCredObject<CAuthTrustStore>(pp, owner);
}

// Fills view step by step and returns true only when the MAC, ID and hash were all read and both
// memory objects pass IsUsable. On false the view may be half filled, so callers declare a new one
// for each index and take nothing from a failed one.
bool CAuthTrustStore::ReadEntry(DWORD index, CEntryView& view)
{
    if (!GetEntryAt(m_pList.Get(), index, IID_AuthTrustEntry, view.entry.GetAddressOf()))
    {
        TraceWarning(L"Failed to get the pAuthTrustEntry from the IVC: item %lu passed over", index);
        return false;
    }
    // The || chain stops at the first failure, so IsUsable looks at the ID and hash only after
    // both getters have succeeded.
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
    // The base class names the step, and this callback turns it into the message for this list. A
    // step without a case of its own is reported under the default text, so a new EListStep value
    // needs a case to be told apart.
    const auto trace = [](EListStep step, HRESULT)
    {
        switch (step)
        {
        case EListStep::AlreadyInitialized:
            TraceError(L"Entry List has already been initialized.");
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

HRESULT CAuthTrustStore::Load()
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
            TraceError(L"Default Auth white list configuration data is not present");
            break;
        case EListStep::NoData:
            TraceError(L"Failed to get the Auth white list config KVC data: 0x%08X", hr);
            break;
        case EListStep::NoList:
            TraceError(L"Failed to get the Auth white list in the KVC");
            break;
        default:
            TraceError(L"Failed to get the IVC from the KVC");
            break;
        }
    };
    return LoadList(trace);
}

void CAuthTrustStore::DropUnusableItems()
{
    // Runs from the last index to the first, so that removing an item cannot move one still to be
    // visited: three items are taken as 2, 1, 0. The test compares before it decrements, so an
    // empty list ends at once and the unsigned index never wraps inside the body.
    for (DWORD index = m_pList->GetCount(); index-- > 0;)
    {
        CEntryView view;
        if (!ReadEntry(index, view))
        {
            TraceWarning(L"Dropping trust list item %lu that is not a usable entry", index);
            m_pList->Remove(index);
        }
    }
}

HRESULT CAuthTrustStore::Save(bool deleteConfiguration)
{
    const auto trace = [](EListStep step, HRESULT hr)
    {
        switch (step)
        {
        case EListStep::NoManager:
            TraceError(L"Configuration manager pointer is NULL.");
            break;
        case EListStep::NotGenerated:
            TraceError(L"Default Auth white list configuration data not generated: 0x%08X", hr);
            break;
        case EListStep::CreateFailed:
            TraceError(L"Failed to create the Default Auth white list configuration data ");
            break;
        case EListStep::DeleteFailed:
            TraceError(L"Failed to delete the Default Auth white list configuration data ");
            break;
        case EListStep::NoData:
            TraceError(L"Failed to get the Auth white list config KVC data: 0x%08X", hr);
            break;
        case EListStep::SetFailed:
            TraceError(L"Failed to set the Auth white list in the KVC");
            break;
        // Progress, not a failure, hence traced as information.
        case EListStep::Saving:
            TraceInfo(L"Updating Auth white list configuration data...");
            break;
        default:
            TraceError(L"Failed to save the Auth white list configuration data: %d", hr);
            break;
        }
    };
    return SaveList(deleteConfiguration, trace);
}

// Checks every argument before the change scope opens, so that a refused call starts no write
// transaction. A pair already listed under this MAC also gives S_OK.
HRESULT CAuthTrustStore::Add(QWORD mac, zbLib::IMemory* id, zbLib::IMemory* certHash)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    // MAC 0 is what a cleared entry carries, so it cannot name a machine.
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
    // AddToList uses m_pList without testing it, so this check has to stay ahead of the call.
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
    // The edit must start from the list as another process may have left it. Status tells whether
    // that list could be read, and nothing may be edited before it is checked.
    CChangeScope change(*this);
    if (FAILED(change.Status()))
    {
        TraceError(L"Failed to read the stored trust list to add MAC [%I64X]: 0x%08X", mac, change.Status());
        return change.Status();
    }
    return change.End(AddToList(mac, id, certHash));
}

// Updates an entry or appends one, depending on what matches under the same MAC. With (5, A, H1)
// stored, adding (5, A, H2) replaces the hash, (5, B, H1) replaces the ID, and (5, B, H2) matches
// neither and becomes a second entry for MAC 5. Expects the lock held and the list freshly read.
HRESULT CAuthTrustStore::AddToList(QWORD mac, zbLib::IMemory* id, zbLib::IMemory* certHash)
{
    // One reading of the count is enough, because nothing in the loop adds or removes items.
    const DWORD count = m_pList->GetCount();
    for (DWORD index = 0; index < count; ++index)
    {
        CEntryView view;
        if (!ReadEntry(index, view) || view.mac != mac)
            continue;
        const bool sameId = zbLib::MemoryEquals(view.id.Get(), id);
        const bool sameHash = zbLib::MemoryEquals(view.certHash.Get(), certHash);
        // Nothing changed, so nothing is saved.
        if (sameId && sameHash)
        {
            TraceInfo(L"Duplicate cert hash entry");
            return S_OK;
        }
        if (sameId)
        {
            // The entry swaps its reference to the hash object and leaves the old object as it
            // was. view.certHash still holds that old object, which is what the undo below puts
            // back.
            const HRESULT hr = view.entry->SetCertHash(certHash);
            if (FAILED(hr))
            {
                TraceError(L"Failed to set cert hash: %08X", hr);
                return hr;
            }
            // Not stored: not trusted either.
            return SaveOrUndo(false, [&] { view.entry->SetCertHash(view.certHash.Get()); });
        }
        // The mirror case: the same certificate under a new machine ID, with the old ID kept in
        // view.id for the undo.
        if (sameHash)
        {
            const HRESULT hr = view.entry->SetID(id);
            if (FAILED(hr))
            {
                TraceError(L"Failed to set machine ID: %08X", hr);
                return hr;
            }
            return SaveOrUndo(false, [&] { view.entry->SetID(view.id.Get()); });
        }
    }

    // Reached when no usable entry of this MAC shares the ID or the hash.
    SmartPtr<IAuthTrustEntry> entry;
    if (!CAuthTrustEntry::CreateInstance(entry.GetAddressOf()))
    {
        TraceError(L"Failed to allocate the AuthTrustEntry object: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    // Initialize belongs to the class and not to the interface. The downcast holds because
    // CAuthTrustEntry::CreateInstance made the object just above.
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
    // Receives the index of the new item, by which a failed save removes it again.
    DWORD added = 0;
    if (!m_pList->Add(entry.Get(), &added))
    {
        TraceError(L"Failed to add the new entry to the trusted list");
        return E_FAIL;
    }
    // The list now has at least this entry, so the configuration is written and not deleted.
    return SaveOrUndo(false, [&] { m_pList->Remove(added); });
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
    CChangeScope change(*this);
    if (FAILED(change.Status()))
    {
        TraceError(L"Failed to read the stored trust list to remove MAC [%I64X]: 0x%08X", mac,
                   change.Status());
        return change.Status();
    }
    return change.End(DeleteFromList(mac));
}

// Removes the first usable entry with this MAC that the list lets go, so one call takes out at
// most one entry. Expects the lock held and the list freshly read.
HRESULT CAuthTrustStore::DeleteFromList(QWORD mac)
{
    const DWORD count = m_pList->GetCount();
    for (DWORD index = 0; index < count; ++index)
    {
        CEntryView view;
        if (!ReadEntry(index, view) || view.mac != mac)
            continue;
        if (!m_pList->Remove(index))
            continue;
        // Removing the last entry makes the first argument true, which deletes the configuration
        // instead of storing an empty list. view.entry keeps the removed entry alive, so the undo
        // can insert it at its old index.
        return SaveOrUndo(m_pList->IsEmpty(), [&] { m_pList->Insert(index, view.entry.Get()); });
    }
    // Either no usable entry has this MAC or Remove failed for those that do.
    TraceError(L"Failed to remove entry from Entry List.");
    return E_FAIL;
}

HRESULT CAuthTrustStore::DeleteAll()
{
    const auto trace = [](EListStep step, HRESULT)
    {
        if (step == EListStep::NotInitialized)
            TraceError(L"Entry List not initialized.");
        else
            TraceError(L"Failed to remove all entries from Entry List.");
    };
    return ClearList(trace);
}

// Hands out the ID and hash of the first usable entry with this MAC, in list order. The caller
// receives a reference to each and has to release it.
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
    // Whatever the caller's pointers hold is released here, so they must be null or valid
    // references on entry. From this point each failure leaves both null, while the argument
    // checks above return with them untouched.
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
    if (const HRESULT hr = RefreshList(); FAILED(hr))
    {
        TraceError(L"Failed to read the stored trust list: 0x%08X", hr);
        return hr;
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

// Looks for the pair of ID and hash whatever the MAC. A pair that is not listed gives E_FAIL, the
// same code as a missing list, whereas IsStillTrusted answers S_FALSE.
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
    if (const HRESULT hr = RefreshList(); FAILED(hr))
    {
        TraceError(L"Failed to read the stored trust list: 0x%08X", hr);
        return hr;
    }
    // Holds scans m_pList as it is, so the refresh above has to come first.
    if (Holds(id, certHash))
        return S_OK;
    TraceError(L"Failed to find entry in Entry List.");
    return E_FAIL;
}

// Both values must match within one entry: with (A, H1) and (B, H2) stored, A together with H2 is
// not held. m_pList must not be null.
bool CAuthTrustStore::Holds(zbLib::IMemory* id, zbLib::IMemory* certHash)
{
    const DWORD count = m_pList->GetCount();
    for (DWORD index = 0; index < count; ++index)
    {
        CEntryView view;
        if (ReadEntry(index, view) && zbLib::MemoryEquals(view.id.Get(), id) &&
            zbLib::MemoryEquals(view.certHash.Get(), certHash))
            return true;
    }
    return false;
}

HRESULT CAuthTrustStore::GetListVersion(QWORD* version)
{
    if (version == nullptr)
        return E_POINTER;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pList)
    {
        TraceError(L"Entry List not initialized.");
        return E_FAIL;
    }
    // Refreshing before reading the version makes the number belong to the list just read, and not
    // to an older copy in memory.
    const HRESULT hr = RefreshList();
    if (FAILED(hr))
    {
        TraceError(L"Failed to read the stored trust list: 0x%08X", hr);
        return hr;
    }
    *version = ListVersion();
    return S_OK;
}

// Returns S_OK when the pair is listed and S_FALSE when it is not. S_FALSE passes SUCCEEDED, so
// callers have to compare with S_OK.
HRESULT CAuthTrustStore::IsStillTrusted(zbLib::IMemory* id, zbLib::IMemory* certHash, QWORD* version)
{
    if (id == nullptr || certHash == nullptr || version == nullptr || !IsUsable(id) || !IsUsable(certHash))
    {
        TraceError(L"Invalid machine ID, cert hash or version pointer");
        return E_INVALIDARG;
    }
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    // GetListVersion takes m_lock again on this thread, so the lock has to stay re-entrant.
    // Holding it across both calls makes *version and the answer describe the same list, and
    // *version is set for S_FALSE too.
    const HRESULT hr = GetListVersion(version);
    if (FAILED(hr))
        return hr;
    return Holds(id, certHash) ? S_OK : S_FALSE;
}

HRESULT CAuthTrustStore::GetAll(zbLib::IVC** entries)
{
    if (entries == nullptr)
        return E_POINTER;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    // A missing list gives E_POINTER here, where the other calls give E_FAIL.
    if (!m_pList)
    {
        TraceError(L"list == NULL");
        return E_POINTER;
    }
    if (const HRESULT hr = RefreshList(); FAILED(hr))
    {
        TraceError(L"Failed to read the stored trust list: 0x%08X", hr);
        return hr;
    }
    // Built aside and handed over only at the end, so a failure halfway does not give the caller a
    // partial list.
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
        // Each entry becomes one KVC of MAC, ID and hash. The first failing step abandons the
        // whole result, since a shortened list would look complete.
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
