// One paired machine in the trust list, serialisable into the list's archive record:
// version 1, the MAC, the machine ID and the certificate hash as memory objects.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "cred/store_interfaces.h"
#include "platform/zblib/critical_section.h"
#include "platform/zblib/serializable.h"

namespace rv::ql::cred
{
class CAuthTrustEntry : public CObjectImpl<CObjectBase, IAuthTrustEntry, zbLib::ISerializable>,
                        public zbLib::CSerializable
{
public:
    static constexpr DWORD kRecordVersion = 1;

    CAuthTrustEntry() = default;
    ~CAuthTrustEntry() override = default;

    static bool CreateInstance(IAuthTrustEntry** pp, IObjectOwner* owner = nullptr);

    // MAC 0 and two empty memory objects, unless both objects exist already.
    HRESULT Initialize();
    // MAC 0, no ID, no hash.
    void Clear();

    HRESULT SetMAC(QWORD mac) override;
    HRESULT GetMAC(QWORD* mac) override;
    // The entry keeps the object itself (not a copy); an empty one is refused.
    HRESULT SetID(zbLib::IMemory* id) override;
    HRESULT GetID(zbLib::IMemory** id) override;
    HRESULT SetCertHash(zbLib::IMemory* hash) override;
    HRESULT GetCertHash(zbLib::IMemory** hash) override;
    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

    ZB_SERIALIZABLE_FORWARDS()
    bool GetClassID(GUID* out) override;
    bool Save(zbLib::CArchive& archive) override;
    // A record of another version, or without an ID or hash, does not load; the entry is
    // left cleared.
    bool Load(zbLib::CArchive& archive) override;

private:
    CLiveObjectCounter<CAuthTrustEntry> m_liveCounter;
    zbLib::CCriticalSection m_lock;
    QWORD m_mac = 0;
    SmartPtr<zbLib::IMemory> m_pID;
    SmartPtr<zbLib::IMemory> m_pCertHash;
};
} // namespace rv::ql::cred
