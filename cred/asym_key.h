// One key's encoding, set once and fixed afterwards.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/credential.h"

namespace rv::ql::cred
{
class CAsymKey : public CObjectImpl<CObjectBase, IAsymKey>
{
public:
    CAsymKey() = default;
    // Wipes and empties the key's memory object: a caller that still holds it from
    // GetRawData must have copied what it needs.
    ~CAsymKey() override;

    // Releases what *pp held, makes a key with one reference in *pp and gives it owner
    // (SetOwnerAndNotify) when one is passed.
    static bool CreateInstance(IAsymKey** pp, IObjectOwner* owner = nullptr);

    // The stored storage type hands out the key's own memory object (read only); type 2
    // asked of a key stored otherwise is converted by CKeyTypeConverter::WrapKey(2, ...).
    HRESULT GetRawData(DWORD storageType, zbLib::IMemory** ppData) override;
    // Keeps a copy of the bytes.
    HRESULT SetRawData(DWORD keyType, DWORD storageType, zbLib::IMemory* pData) override;

    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

private:
    CLiveObjectCounter<CAsymKey> m_liveCounter;
    zbLib::CCriticalSection m_lock;
    SmartPtr<zbLib::IMemory> m_pData;
    DWORD m_dwKeyType = 0;
    DWORD m_dwStorageType = 0;
};
} // namespace rv::ql::cred
