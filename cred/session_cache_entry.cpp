#include "cred/session_cache_entry.h"

#include "core/secure_memory_helper.h"
#include "core/zbcatch.h"
#include "cred/create_instance.h"
#include "cred/store_entry_fields.h"

#include <vector>

namespace rv::ql
{
IBrxBase* SessionCacheEntryFactory()
{
    return cred::CreateEntryBase<cred::CSessionCacheEntry, cred::ISessionCacheEntry>();
}
} // namespace rv::ql

namespace rv::ql::cred
{
bool CSessionCacheEntry::CreateInstance(ISessionCacheEntry** pp, IObjectOwner* owner)
{
    return CreateCredObject<CSessionCacheEntry>(pp, owner);
}

HRESULT CSessionCacheEntry::Initialize()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (m_pIP && m_pSession && m_port != 0)
    {
        TraceError(L"IP, port and the session have already been initialized.");
        return S_OK;
    }
    zbLib::CreateString(m_pIP.GetAddressOf());
    m_port = 0;
    zbLib::CreateMemory(0, m_pSession.GetAddressOf());
    m_server = 0;
    if (!m_pIP || !m_pSession)
    {
        TraceError(L"Failed to allocate memory for the IP and the session.");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CSessionCacheEntry::Clear()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_pIP.SmartPtrRelease();
    m_pSession.SmartPtrRelease();
    m_port = 0;
    m_server = 0;
}

HRESULT CSessionCacheEntry::SetIP(zbLib::IString* ip)
{
    if (ip == nullptr)
    {
        TraceError(L"Input IP pointer is NULL.");
        return E_INVALIDARG;
    }
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_pIP = ip;
    return S_OK;
}

HRESULT CSessionCacheEntry::GetIP(zbLib::IString** ip)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    return HandOut(m_pIP.Get(), ip);
}

HRESULT CSessionCacheEntry::SetPortW(DWORD port)
{
    if (port == 0)
    {
        TraceError(L"Invalid port number passed.");
        return E_INVALIDARG;
    }
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_port = port;
    return S_OK;
}

HRESULT CSessionCacheEntry::GetPort(DWORD* port)
{
    if (port == nullptr)
        return E_POINTER;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    *port = m_port;
    return S_OK;
}

HRESULT CSessionCacheEntry::SetSession(zbLib::IMemory* session)
{
    return SetUsableMemory(m_lock, m_pSession, session,
                           [](bool missing) {
                               TraceError(missing ? L"Input Session pointer is NULL."
                                                  : L"Input Session data passed is invalid.");
                           });
}

HRESULT CSessionCacheEntry::GetSession(zbLib::IMemory** session)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    return HandOut(m_pSession.Get(), session);
}

HRESULT CSessionCacheEntry::SetServer(BYTE server)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_server = server;
    return S_OK;
}

HRESULT CSessionCacheEntry::GetServer(BYTE* server)
{
    if (server == nullptr)
        return E_POINTER;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    *server = m_server;
    return S_OK;
}

bool CSessionCacheEntry::GetClassID(GUID* out)
{
    if (out == nullptr)
        return false;
    zbLib::CScopedLock guard(zbLib::CSerializable::GetLock(), INFINITE, 0);
    *out = IID_SessionCacheEntry;
    return true;
}

bool CSessionCacheEntry::Save(zbLib::CArchive& archive)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    ZBTRY
    {
        try
        {
            archive.WriteDword(kRecordVersion);
            if (!archive.WriteObject(m_pIP.Get()))
            {
                TraceError(L"Failed to write the IP to the archive");
                return false;
            }
            archive.WriteDword(m_port);
            // Only the protected form of the session (it holds the master secret) is stored.
            std::vector<BYTE> sealed;
            SmartPtr<zbLib::IMemory> protectedSession;
            if (!m_pSession || m_pSession->GetSize() == 0 ||
                FAILED(CSecureMemoryHelper::Encrypt(m_pSession->GetData(), m_pSession->GetSize(), &sealed)) ||
                BRX_FAILED(zbLib::CreateMemory(sealed.data(), static_cast<DWORD>(sealed.size()),
                                               protectedSession.GetAddressOf())) ||
                !archive.WriteObject(protectedSession.Get()))
            {
                TraceError(L"Failed to write the session to the archive");
                return false;
            }
            archive.WriteByte(m_server);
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

bool CSessionCacheEntry::Load(zbLib::CArchive& archive)
{
    bool loaded = false;
    ZBTRY
    {
        try
        {
            const DWORD version = archive.ReadDword();
            SmartPtr<zbLib::IString> ip;
            SmartPtr<zbLib::IMemory> sealed;
            if (version != kRecordVersion)
                TraceError(L"Version mismatch: Current:(%d), Passed:%d ", kRecordVersion, version);
            else if (BRX_FAILED(zbLib::CreateString(ip.GetAddressOf())) || !ip)
                TraceError(L"Failed to allocate memory for IP.");
            else if (!archive.ReadObject(ip.Get()))
                TraceError(L"Failed to read the IP from the archive");
            else
            {
                const DWORD port = archive.ReadDword();
                rv::CSecureBytes plain;
                SmartPtr<zbLib::IMemory> session;
                if (BRX_FAILED(zbLib::CreateMemory(0, sealed.GetAddressOf())) || !sealed)
                    TraceError(L"Failed to allocate memory for the session.");
                else if (!archive.ReadObject(sealed.Get()))
                    TraceError(L"Failed to read the session from the archive");
                else if (FAILED(CSecureMemoryHelper::Decrypt(sealed->GetData(), sealed->GetSize(), &plain)) ||
                         plain.empty())
                    // Never used as it stands: a session that is not sealed by this machine
                    // was not written by it.
                    TraceError(L"The stored session does not unprotect: the entry is discarded");
                else if (BRX_FAILED(zbLib::CreateMemory(plain.data(), static_cast<DWORD>(plain.size()),
                                                        session.GetAddressOf())))
                    TraceError(L"Failed to allocate memory for the session.");
                else
                {
                    const BYTE server = archive.ReadByte();
                    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
                    m_pIP = ip;
                    m_port = port;
                    m_pSession = session;
                    m_server = server;
                    loaded = port != 0;
                    if (!loaded)
                        TraceError(L"Session cache record without a port");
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
