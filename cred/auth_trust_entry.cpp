/*
 * Keeps one entry of the trust list, made of an ID, a certificate hash and a QWORD mac, and moves
 * it to and from an archive. Save writes the version, the mac, the ID and the hash, and Load reads
 * them in that order, so the two must change together, along with kRecordVersion. Load builds the
 * new ID and hash apart from the entry and puts them in only once the whole record has been read
 * and found usable.
 */
#include "cred/auth_trust_entry.h"

#include "core/zbcatch.h"
#include "cred/create_instance.h"
#include "cred/store_entry_fields.h"

namespace rv::ql
{
IBrxBase* AuthTrustEntryFactory()
{
    return cred::CreateEntryBase<cred::CAuthTrustEntry, cred::IAuthTrustEntry>();
}
} // namespace rv::ql

namespace rv::ql::cred
{
bool CAuthTrustEntry::CreateInstance(IAuthTrustEntry** pp, IObjectOwner* owner)
{
    return CreateCredObject<CAuthTrustEntry>(pp, owner);
}

HRESULT CAuthTrustEntry::Initialize()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    // A repeated call on a complete entry changes nothing and still succeeds; only the trace tells
    // of it.
    if (m_pID && m_pCertHash)
    {
        TraceError(L"ID and the cert hash have already been initialized.");
        return S_OK;
    }
    m_mac = 0;
    // The results of both calls are judged by the null test that follows, which covers either
    // allocation failing.
    zbLib::CreateMemory(0, m_pID.GetAddressOf());
    zbLib::CreateMemory(0, m_pCertHash.GetAddressOf());
    if (!m_pID || !m_pCertHash)
    {
        TraceError(L"Failed to allocate memory for ID and the cert hash.");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Drops only the entry's own references: a memory object someone else still holds lives on.
// Afterwards Initialize can set the entry up again.
void CAuthTrustEntry::Clear()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_mac = 0;
    m_pID.SmartPtrRelease();
    m_pCertHash.SmartPtrRelease();
}

HRESULT CAuthTrustEntry::SetMAC(QWORD mac)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_mac = mac;
    return S_OK;
}

HRESULT CAuthTrustEntry::GetMAC(QWORD* mac)
{
    if (mac == nullptr)
        return E_POINTER;
    // A 32-bit build reads a QWORD in two steps, so the lock also keeps a concurrent SetMAC from
    // giving a mixed value.
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    *mac = m_mac;
    return S_OK;
}

HRESULT CAuthTrustEntry::SetID(zbLib::IMemory* id)
{
    // SetUsableMemory is given the lock, so none is taken here. The lambda only picks the trace
    // text: true stands for a null pointer, false for data that cannot be used.
    return SetUsableMemory(
        m_lock, m_pID, id,
        [](bool missing)
        { TraceError(missing ? L"Input ID pointer is NULL." : L"Input ID data passed is invalid."); });
}

HRESULT CAuthTrustEntry::GetID(zbLib::IMemory** id)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    return HandOut(m_pID.Get(), id);
}

HRESULT CAuthTrustEntry::SetCertHash(zbLib::IMemory* hash)
{
    return SetUsableMemory(m_lock, m_pCertHash, hash,
                           [](bool missing) {
                               TraceError(missing ? L"Input Cert Hash pointer is NULL."
                                                  : L"Input Cert Hash data passed is invalid.");
                           });
}

HRESULT CAuthTrustEntry::GetCertHash(zbLib::IMemory** hash)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    return HandOut(m_pCertHash.Get(), hash);
}

bool CAuthTrustEntry::GetClassID(GUID* out)
{
    if (out == nullptr)
        return false;
    // No field of the entry is read, as the class ID is a constant, so the lock of the
    // serializable base is used and not m_lock.
    zbLib::CScopedLock guard(zbLib::CSerializable::GetLock(), INFINITE, 0);
    *out = IID_AuthTrustEntry;
    return true;
}

bool CAuthTrustEntry::Save(zbLib::CArchive& archive)
{
    // Taken for a consistent record; accessors never wait on a store or an archive.
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    // The inner try takes archive exceptions and the outer one allocation and ATL failures; all of
    // them end at the final return false. By then the archive may already hold part of the record,
    // so a false result means that what was written is not a full entry.
    ZBTRY
    {
        try
        {
            archive.WriteDword(kRecordVersion);
            archive.WriteQword(m_mac);
            if (!archive.WriteObject(m_pID.Get()))
            {
                TraceError(L"Failed to write the ID to the archive");
                return false;
            }
            if (!archive.WriteObject(m_pCertHash.Get()))
            {
                TraceError(L"Failed to write the cert hash to the archive");
                return false;
            }
            return true;
        }
        catch (const zbLib::CArchive::CArchiveException&)
        {
            TraceError(L"Caught CArchive exception");
        }
    }
    ZBCATCH
    return false;
}

bool CAuthTrustEntry::Load(zbLib::CArchive& archive)
{
    // Turns true only after the fields are stored, so a traced refusal and a caught exception both
    // lead to Clear, and the entry ends up empty instead of keeping its former content.
    bool loaded = false;
    ZBTRY
    {
        try
        {
            // The version is tested before anything else is read: the layout behind it is known
            // only for kRecordVersion, and a record with another version is left unread from here
            // on.
            const DWORD version = archive.ReadDword();
            if (version != kRecordVersion)
            {
                TraceError(L"Version mismatch: Current:(%d), Passed:%d ", kRecordVersion, version);
            }
            else
            {
                const QWORD mac = archive.ReadQword();
                // Local pointers, so an ID that was read before the hash failed is freed on the
                // way out and never reaches the entry.
                SmartPtr<zbLib::IMemory> id;
                SmartPtr<zbLib::IMemory> hash;
                if (BRX_FAILED(zbLib::CreateMemory(0, id.GetAddressOf())) || !id)
                    TraceError(L"Failed to allocate memory for ID.");
                else if (!archive.ReadObject(id.Get()))
                    TraceError(L"Failed to read the ID from the archive");
                else if (BRX_FAILED(zbLib::CreateMemory(0, hash.GetAddressOf())) || !hash)
                    TraceError(L"Failed to allocate memory for cert hash.");
                else if (!archive.ReadObject(hash.Get()))
                    TraceError(L"Failed to read the cert hash from the archive");
                else if (!IsUsable(id.Get()) || !IsUsable(hash.Get()))
                    // Such an entry could never be matched and could not be saved again.
                    TraceError(L"Trust entry record without its ID or cert hash");
                else
                {
                    // The lock covers just these assignments, not the archive reads above, and
                    // makes the three fields change together for anyone using the accessors.
                    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
                    m_mac = mac;
                    m_pID = id;
                    m_pCertHash = hash;
                    loaded = true;
                }
            }
        }
        catch (const zbLib::CArchive::CArchiveException&)
        {
            TraceError(L"Caught CArchive exception");
        }
    }
    ZBCATCH
    if (!loaded)
        Clear();
    return loaded;
}
} // namespace rv::ql::cred
