// One cached TLS session, serialisable into the cache list's archive record: version 1,
// the peer's IP as a string object, the port, the session protected by the machine's
// data protection, and the server flag. The session is never written in the clear.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "cred/store_interfaces.h"
#include "platform/zblib/critical_section.h"
#include "platform/zblib/serializable.h"

namespace rv::ql::cred
{
class CSessionCacheEntry : public CObjectImpl<CObjectBase, ISessionCacheEntry, zbLib::ISerializable>,
                           public zbLib::CSerializable
{
public:
    static constexpr DWORD kRecordVersion = 1;

    CSessionCacheEntry() = default;
    ~CSessionCacheEntry() override = default;

    static bool CreateInstance(ISessionCacheEntry** pp, IObjectOwner* owner = nullptr);

    // An empty IP and session, port and flag 0, unless the entry is set already.
    HRESULT Initialize();
    void Clear();

    HRESULT SetIP(zbLib::IString* ip) override;
    HRESULT GetIP(zbLib::IString** ip) override;
    HRESULT SetPortW(DWORD port) override;
    HRESULT GetPort(DWORD* port) override;
    // The entry keeps the object itself (not a copy); an empty one is refused.
    HRESULT SetSession(zbLib::IMemory* session) override;
    HRESULT GetSession(zbLib::IMemory** session) override;
    HRESULT SetServer(BYTE server) override;
    HRESULT GetServer(BYTE* server) override;
    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

    ZB_SERIALIZABLE_FORWARDS()
    bool GetClassID(GUID* out) override;
    bool Save(zbLib::CArchive& archive) override;
    // A stored session that does not unprotect on this machine is refused, never taken as
    // it stands; the entry is then left cleared.
    bool Load(zbLib::CArchive& archive) override;

private:
    CLiveObjectCounter<CSessionCacheEntry> m_liveCounter;
    zbLib::CCriticalSection m_lock;
    SmartPtr<zbLib::IString> m_pIP;
    DWORD m_port = 0;
    SmartPtr<zbLib::IMemory> m_pSession;
    BYTE m_server = 0;
};
} // namespace rv::ql::cred
