// The loaded machine credential: a reference-counted holder of the credential's collection
// (keys 0x65 to 0x6f, see credential_key.h). The holder shares the collection itself with
// its callers; it never copies it.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/credential.h"

namespace rv::ql::cred
{
class CCredential : public CObjectImpl<CObjectBase, ICredential>
{
public:
    CCredential() = default;
    ~CCredential() override;

    static bool CreateInstance(ICredential** pp, IObjectOwner* owner = nullptr);

    // Gives the credential an empty collection, unless it has one already.
    HRESULT Initialize();

    // The credential's own collection; E_POINTER before Initialize or SetData.
    HRESULT GetData(zbLib::KVC** ppData) override;
    // Holds pData (not a copy) in place of the previous collection.
    HRESULT SetData(zbLib::KVC* pData) override;

    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

private:
    CLiveObjectCounter<CCredential> m_liveCounter;
    zbLib::CCriticalSection m_lock;
    SmartPtr<zbLib::KVC> m_pDataCollection;
};
} // namespace rv::ql::cred
