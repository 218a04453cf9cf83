/*
 * Keeps a machine's trust in step across two places, the trust list and the gatekeeper's rule,
 * with every public call serialized by one lock. Add and Remove obtain the missing members, finish
 * what an earlier change left pending, write a journal record, then change the trust list and
 * after it the gatekeeper, and close the record. When a record is found left over, the trust list
 * decides and the gatekeeper is made to follow it. Get and GetAll answer from the trust list alone
 * and carry on when finishing a pending change fails. UpdatePort and Reset work without the
 * journal.
 */
#include "discover/trust_store.h"

#include "config/configuration_key.h"
#include "config/configuration_manager.h"
#include "core/kvc_access.h"
#include "core/trace.h"
#include "core/utils.h"
#include "core/zbcatch.h"
#include "cred/credential_manager.h"
#include "discover/gatekeeper.h"
#include "qlmod/kvc.h"
#include "qlmod/memory.h"

#include <algorithm>

namespace rv::ql
{
namespace
{
// The low 32 bits of a MAC, as the traces show it.
DWORD Low32(QWORD mac)
{
    // Drops the upper half, so 0x001122334455 becomes 0x22334455, which %lu prints as 573785173.
    // Two machines can share a traced number; the %I64X traces show the whole MAC.
    return static_cast<DWORD>(mac);
}

// The singleton of T with a reference for the caller; NULL when it cannot be made.
} // namespace

CTrustStore::~CTrustStore()
{
    // The two stores are released before the credential manager that handed them out.
    m_pSessionCacheStore.SmartPtrRelease();
    m_pAuthTrustStore.SmartPtrRelease();
    m_pCredentialManager.SmartPtrRelease();
    m_pConfigurationManager.SmartPtrRelease();
    m_pGatekeeper.SmartPtrRelease();
}

// The mask bits are independent: 1 obtains the stores, 2 the gatekeeper, 3 both. Members already
// held are skipped, so calling this at the start of every operation costs little. On failure,
// members obtained earlier in the call stay set.
HRESULT CTrustStore::InitMembers(DWORD mask)
{
    // Callers already hold m_lock when they get here, so the lock must allow the same thread to
    // enter it again.
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if ((mask & kInitStores) != 0)
    {
        // Each manager is kept as soon as it is had: a load that fails is reported by this call,
        // and the next call goes on from the member it finds.
        if (!m_pConfigurationManager)
        {
            CConfigurationManager* manager = CConfigurationManager::TryInstance();
            if (manager == nullptr)
            {
                TraceError(L"Failed to get ConfigurationManager instance");
                return E_OUTOFMEMORY;
            }
            m_pConfigurationManager.Attach(manager);
            const HRESULT hr = m_pConfigurationManager->LoadConfiguration(eConfig_All);
            if (FAILED(hr))
            {
                TraceError(L"Failed to load all configurations: %08X", hr);
                return hr;
            }
        }
        if (!m_pCredentialManager)
        {
            cred::CCredentialManager* manager = cred::CCredentialManager::TryInstance();
            if (manager == nullptr)
            {
                TraceError(L"Failed to get CredentialManager instance");
                return E_OUTOFMEMORY;
            }
            m_pCredentialManager.Attach(manager);
            // Load comes before the GetStore calls below, which ask this manager for its stores.
            const HRESULT hr = m_pCredentialManager->Load();
            if (FAILED(hr))
            {
                TraceError(L"Failed to load ConfigManager: %08X", hr);
                return hr;
            }
        }
        if (!m_pAuthTrustStore)
        {
            SmartPtr<IBrxBase> store;
            HRESULT hr = m_pCredentialManager->GetStore(cred::eStore_AuthTrust, store.GetAddressOf());
            if (FAILED(hr))
            {
                TraceError(L"Failed to get the BrxBase Ptr for the Auth Trust store: %08X", hr);
                return hr;
            }
            // The store arrives as a plain IBrxBase and is asked for its typed interface here.
            // QueryFrom answers a BRXRESULT, so its code is not passed on: a failure or an empty
            // pointer both become E_NOINTERFACE.
            if (BRX_FAILED(m_pAuthTrustStore.QueryFrom(store.Get())) || !m_pAuthTrustStore)
            {
                TraceError(L"Failed to get Auth Trust store: %08X", E_NOINTERFACE);
                return E_NOINTERFACE;
            }
        }
        if (!m_pSessionCacheStore)
        {
            SmartPtr<IBrxBase> store;
            HRESULT hr = m_pCredentialManager->GetStore(cred::eStore_SessionCache, store.GetAddressOf());
            if (FAILED(hr))
            {
                TraceError(L"Failed to get the BrxBase Ptr for the Session Cache store: %08X", hr);
                return hr;
            }
            if (BRX_FAILED(m_pSessionCacheStore.QueryFrom(store.Get())) || !m_pSessionCacheStore)
            {
                TraceError(L"Failed to get Session Cache store: %08X", E_NOINTERFACE);
                return E_NOINTERFACE;
            }
        }
    }
    // Kept apart from the stores so that UpdatePort can work with the gatekeeper alone.
    if ((mask & kInitGatekeeper) != 0 && !m_pGatekeeper)
    {
        rv::discover::CGatekeeper* gatekeeper = rv::discover::CGatekeeper::TryInstance();
        if (gatekeeper == nullptr)
        {
            TraceError(L"Failed to get gatekeeper instance");
            return E_OUTOFMEMORY;
        }
        m_pGatekeeper.Attach(gatekeeper);
    }
    return S_OK;
}

// Reads the whole trust list and keeps the entries of one MAC. The trust store must already be
// held, so callers run InitMembers with kInitStores first. No match is a success with an empty
// vector, which Add and ReconcilePending both rely on.
HRESULT CTrustStore::EntriesOf(QWORD mac, std::vector<CEntryCopy>& entries)
{
    entries.clear();
    SmartPtr<zbLib::IVC> all;
    const HRESULT hr = m_pAuthTrustStore->GetAll(all.GetAddressOf());
    if (FAILED(hr) || !all)
        return FAILED(hr) ? hr : E_POINTER;
    ZBTRY
    {
        const DWORD count = all->GetCount();
        for (DWORD index = 0; index < count; ++index)
        {
            // Declared inside the loop so that each pass starts with empty pointers and a zero
            // MAC; nothing from a skipped entry can reach the next one.
            SmartPtr<zbLib::KVC> entry;
            QWORD entryMac = 0;
            CEntryCopy copy;
            // The MAC is compared before the two memory values are fetched, so entries of other
            // machines are passed over early. An entry without a MAC, an identifier or a hash is
            // left out rather than failing the read.
            if (!all->GetObjectAs(index, zbLib::KVC::IID, entry.GetVoidAddressOf()) || !entry ||
                !KvcGetQword(entry.Get(), eTrustEntry_MAC, &entryMac) || entryMac != mac ||
                !KvcGetMemory(entry.Get(), eTrustEntry_MachineID, copy.id.GetAddressOf()) ||
                !KvcGetMemory(entry.Get(), eTrustEntry_CertHash, copy.certHash.GetAddressOf()))
                continue;
            entries.push_back(std::move(copy));
        }
        return S_OK;
    }
    ZBCATCH
    return E_OUTOFMEMORY;
}

// Compares what the trust list holds now with the snapshot and picks the smallest repair: nothing,
// one Add over the same entry, or deleting and adding again. The first failing step ends it and
// its code goes back to Add.
HRESULT CTrustStore::RestoreEntries(QWORD mac, const std::vector<CEntryCopy>& before)
{
    std::vector<CEntryCopy> now;
    HRESULT hr = EntriesOf(mac, now);
    if (FAILED(hr))
        return hr;
    const auto same = [](const CEntryCopy& a, const CEntryCopy& b)
    {
        // Both values must match: a new certificate hash under an unchanged machine identifier
        // counts as a change.
        return zbLib::MemoryEquals(a.id.Get(), b.id.Get()) &&
               zbLib::MemoryEquals(a.certHash.Get(), b.certHash.Get());
    };
    // Given both ends of both ranges, std::equal also reports a difference when the counts differ,
    // so an appended entry is noticed. The order of entries matters too.
    if (std::equal(before.begin(), before.end(), now.begin(), now.end(), same))
        return S_OK; // the Add found the entry as it was and changed nothing
    if (before.size() == 1 && now.size() == 1)
    {
        // The Add updated the machine's one entry in place; this puts its values back there.
        return m_pAuthTrustStore->Add(mac, before[0].id.Get(), before[0].certHash.Get());
    }
    // The Add appended an entry: every entry of the MAC goes, and what was there comes back.
    for (size_t i = 0; i < now.size(); ++i)
    {
        // One Delete for each entry counted in now. For a machine new to the list, before is empty
        // and now has one entry: one Delete, and the loop below adds nothing. With one before and
        // two now, two Deletes are followed by one Add.
        hr = m_pAuthTrustStore->Delete(mac);
        if (FAILED(hr))
            return hr;
    }
    for (const CEntryCopy& entry : before)
    {
        hr = m_pAuthTrustStore->Add(mac, entry.id.Get(), entry.certHash.Get());
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CTrustStore::Add(QWORD mac, zbLib::IMemory* pCertHash, zbLib::IMemory* pMachineID, DWORD port)
{
    TraceInfo(L"mac: %I64X pCertHash: %p pMachineID: %p port: %lu", mac, static_cast<void*>(pCertHash),
              static_cast<void*>(pMachineID), port);
    if (pCertHash == nullptr || pMachineID == nullptr)
    {
        TraceError(L"pCertHash: %p pMachineID: %p", static_cast<void*>(pCertHash),
                   static_cast<void*>(pMachineID));
        return E_INVALIDARG;
    }
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    HRESULT hr = InitMembers(kInitStores | kInitGatekeeper);
    if (FAILED(hr))
    {
        TraceError(L"Failed to InitMembers: %08X", hr);
        return hr;
    }
    // Older records are settled before this change writes its own.
    hr = FinishPendingChange();
    if (FAILED(hr))
        return hr;
    // What the trust list held for the machine, so that a failed firewall step can put it back.
    std::vector<CEntryCopy> before;
    // Must run before the trust store's Add below; afterwards the earlier values could no longer
    // be read.
    hr = EntriesOf(mac, before);
    if (FAILED(hr))
    {
        TraceError(L"Failed to read the trust entries of MAC [%lu]: %08X", Low32(mac), hr);
        return hr;
    }
    std::wstring record;
    // Written before either side changes, so a process that dies between the two writes leaves the
    // MAC and port needed to finish the job.
    hr = m_journal.Begin(mac, port, &record);
    if (FAILED(hr))
        return hr;
    // The store takes the machine identifier before the certificate hash, the reverse of this
    // method's own parameters. Both are IMemory pointers, so the compiler would not notice a swap.
    hr = m_pAuthTrustStore->Add(mac, pMachineID, pCertHash);
    if (FAILED(hr))
    {
        TraceError(L"Failed to add MAC [%lu] to AuthTrustStore: %08X", Low32(mac), hr);
        m_journal.End(record);
        return hr;
    }
    // The rule comes second, so the gatekeeper admits the machine only once its entry stands in
    // the trust list.
    hr = m_pGatekeeper->AddEntry(mac, port);
    if (SUCCEEDED(hr))
    {
        m_journal.End(record);
        return S_OK;
    }
    TraceError(L"Failed to add MAC [%lu] to gatekeeper: %08X", Low32(mac), hr);
    const HRESULT rollback = RestoreEntries(mac, before);
    if (FAILED(rollback))
    {
        // The record stays, given up to whoever uses the facade next (this process or
        // another): that use brings the two sides together.
        TraceError(L"Failed to rollback AuthTrustStore after failure to add to gatekeeper: %08X", rollback);
        m_journal.Leave(record);
        // FinishPendingChange set this flag earlier in the call. Left true, it would make later
        // calls return at once and this process would not look at the record again.
        m_pendingChecked = false;
        // The caller gets the rollback's code; the gatekeeper's own failure appears only in the
        // trace.
        return rollback;
    }
    m_journal.End(record);
    // Still holds AddEntry's failure: the trust list is restored, but the Add did not succeed.
    return hr;
}

HRESULT CTrustStore::Remove(QWORD mac)
{
    TraceInfo(L"mac: %I64X", mac);
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    HRESULT hr = InitMembers(kInitStores | kInitGatekeeper);
    if (FAILED(hr))
    {
        TraceError(L"Failed to InitMembers: %08X", hr);
        return hr;
    }
    hr = FinishPendingChange();
    if (FAILED(hr))
        return hr;
    std::wstring record;
    // Port 0 marks the record as a removal; ReconcilePending tells the two kinds of change apart
    // by it.
    hr = m_journal.Begin(mac, 0, &record);
    if (FAILED(hr))
        return hr;
    // Collects a failure without stopping. If both sides fail, the gatekeeper's code replaces the
    // trust list's.
    HRESULT result = S_OK;
    hr = m_pAuthTrustStore->Delete(mac);
    if (FAILED(hr))
    {
        TraceError(L"Failed to Remove MAC [%lu] from AuthTrustStore: %08X", Low32(mac), hr);
        result = hr;
    }
    // Always: the firewall may let in a machine the trust list no longer names.
    hr = m_pGatekeeper->RemoveEntry(mac);
    if (FAILED(hr))
    {
        TraceError(L"Failed to Remove MAC [%lu] from gatekeeper: %08X", Low32(mac), hr);
        result = hr;
    }
    // A removal that failed on one side is not finished later: its caller has been told.
    m_journal.End(record);
    return result;
}

HRESULT CTrustStore::FinishPendingChange()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (m_pendingChecked)
        return S_OK;
    // Both sides are needed here even when the caller is a read that asked only for the stores, so
    // this is where Get and GetAll may meet a gatekeeper failure.
    HRESULT hr = InitMembers(kInitStores | kInitGatekeeper);
    if (FAILED(hr))
    {
        TraceError(L"Failed to InitMembers: %08X", hr);
        return hr;
    }
    hr = ReconcilePending();
    // Set only on success, so a failed attempt is tried again by the next call.
    if (SUCCEEDED(hr))
        m_pendingChecked = true;
    return hr;
}

// Brings the gatekeeper in line with the trust list for each leftover record. An Add on port 5000
// that stopped after writing its entry finds entries and a port, so the rule is added. A Remove
// that stopped after its Delete finds none, so the rule is removed.
HRESULT CTrustStore::ReconcilePending()
{
    std::vector<CTrustJournal::CRecord> records;
    HRESULT hr = m_journal.Records(records);
    if (FAILED(hr))
        return hr;
    for (const CTrustJournal::CRecord& record : records)
    {
        if (!CTrustJournal::MayFinish(record))
            continue; // its process is changing it now
        // Another process changing the same machine right now brings both sides in line
        // itself; acting beside it could undo its second write.
        const bool underWay =
            std::any_of(records.begin(), records.end(),
                        [&](const CTrustJournal::CRecord& other)
                        { return other.mac == record.mac && !CTrustJournal::MayFinish(other); });
        // The skipped record is not forgotten, so it stays in the journal.
        if (underWay)
            continue;
        const QWORD mac = record.mac;
        TraceWarning(L"Finishing the trust change for MAC [%I64X] that was left half done", mac);
        std::vector<CEntryCopy> entries;
        hr = EntriesOf(mac, entries);
        if (FAILED(hr))
        {
            TraceError(L"Failed to read the trust entries of MAC [%lu]: %08X", Low32(mac), hr);
            return hr;
        }
        // A removal (port 0) that found the machine still trusted never reached the firewall.
        if (!entries.empty() && record.port != 0)
            hr = m_pGatekeeper->AddEntry(mac, record.port);
        else if (entries.empty())
            hr = m_pGatekeeper->RemoveEntry(mac);
        // When entries exist and the port is 0, neither branch ran and hr still holds the success
        // of EntriesOf, so the record is simply forgotten and the machine stays trusted.
        if (FAILED(hr))
        {
            TraceError(L"Failed to bring the gatekeeper in line for MAC [%lu]: %08X", Low32(mac), hr);
            return hr;
        }
        // Comes last: a failure before this point keeps the record, and the same step can be
        // repeated. Records after a failing one wait as well.
        hr = m_journal.Forget(record);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CTrustStore::UpdatePort(DWORD port)
{
    TraceInfo(L"port: %lu", port);
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    // The trust list stores no port, so only the gatekeeper is needed.
    const HRESULT hr = InitMembers(kInitGatekeeper);
    if (FAILED(hr))
    {
        TraceError(L"Failed to InitMembers: %08X", hr);
        return hr;
    }
    return m_pGatekeeper->UpdatePort(port);
}

HRESULT CTrustStore::Reset(DWORD port, DWORD mask)
{
    TraceInfo(L"port: %lu mask: %lu", port, mask);
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    // The reset mask doubles as the InitMembers mask, so the eTrustReset bits must match
    // kInitStores and kInitGatekeeper; otherwise a pointer used below could still be empty.
    HRESULT hr = InitMembers(mask);
    if (FAILED(hr))
    {
        TraceError(L"Failed to InitMembers: %08X", hr);
        return hr;
    }
    // Each requested step runs even if an earlier one failed, and the last failure is the one
    // returned.
    HRESULT result = S_OK;
    if ((mask & eTrustReset_Stores) != 0)
    {
        hr = m_pAuthTrustStore->DeleteAll();
        if (FAILED(hr))
        {
            TraceError(L"Failed to delete all from AuthTrustStore: %08X", hr);
            result = hr;
        }
        hr = m_pSessionCacheStore->DeleteAll();
        if (FAILED(hr))
        {
            TraceError(L"Failed to delete all from SessionCacheStore: %08X", hr);
            result = hr;
        }
    }
    if ((mask & eTrustReset_Gatekeeper) != 0)
    {
        hr = m_pGatekeeper->Reset(port);
        if (FAILED(hr))
        {
            TraceError(L"Failed to reset Gatekeeper with port [%lu]: %08X", port, hr);
            result = hr;
        }
    }
    return result;
}

HRESULT CTrustStore::Get(QWORD mac, zbLib::KVC** ppEntry)
{
    TraceInfo(L"mac: %I64X ppEntry: %p", mac, static_cast<void*>(ppEntry));
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    HRESULT hr = InitMembers(kInitStores);
    if (FAILED(hr))
    {
        TraceError(L"Init failure: 0x%08X", hr);
        return hr;
    }
    // What is read must not show one side of a change without the other; a read still
    // answers when the firewall cannot be reached.
    if (const HRESULT pending = FinishPendingChange(); FAILED(pending))
        TraceWarning(L"Failed to finish a pending trust change: %08X", pending);
    SmartPtr<zbLib::IMemory> id;
    SmartPtr<zbLib::IMemory> certHash;
    hr = m_pAuthTrustStore->Get(mac, id.GetAddressOf(), certHash.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get trust store entry: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::KVC> entry;
    if (BRX_FAILED(zbLib::CreateKVC(entry.GetAddressOf())) || !entry)
    {
        TraceError(L"pEntry is NULL");
        return E_POINTER;
    }
    // These are the same keys EntriesOf reads, so an entry built here has the layout of those
    // listed by the store.
    if (!entry->SetQword(eTrustEntry_MAC, mac) || !entry->SetObject(eTrustEntry_CertHash, certHash.Get()) ||
        !entry->SetObject(eTrustEntry_MachineID, id.Get()))
    {
        TraceError(L"Failed to set mac/cert/machineid");
        return E_OUTOFMEMORY;
    }
    return rv::utils::SetPointer<zbLib::KVC>(entry.Get(), ppEntry);
}

HRESULT CTrustStore::GetAll(zbLib::IVC** ppEntries)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    HRESULT hr = InitMembers(kInitStores);
    if (FAILED(hr))
    {
        TraceError(L"Init failure: 0x%08X", hr);
        return hr;
    }
    // What is read must not show one side of a change without the other; a read still
    // answers when the firewall cannot be reached.
    if (const HRESULT pending = FinishPendingChange(); FAILED(pending))
        TraceWarning(L"Failed to finish a pending trust change: %08X", pending);
    // The store's own collection goes straight to the caller; unlike Get, nothing is rebuilt here.
    hr = m_pAuthTrustStore->GetAll(ppEntries);
    if (FAILED(hr))
    {
        TraceError(L"GetAll failed: 0x%08X", hr);
        return hr;
    }
    return S_OK;
}
} // namespace rv::ql
