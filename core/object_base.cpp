#include "core/object_base.h"

namespace rv
{
CObjectBase::CObjectBase()
{
    core::LiveObjectCount().fetch_add(1, std::memory_order_acq_rel);
}

CObjectBase::~CObjectBase()
{
    m_owner.SmartPtrRelease();
    core::LiveObjectCount().fetch_sub(1, std::memory_order_acq_rel);
}

IObjectOwner* CObjectBase::GetOwner()
{
    return m_owner.Get();
}

void CObjectBase::SetOwner(IObjectOwner* owner)
{
    m_owner.SmartPtrAssign(owner);
}

void CObjectBase::SetOwnerAndNotify(IObjectOwner* owner)
{
    SetOwner(owner);
    if (IObjectOwner* stored = m_owner.Get())
        stored->OnOwnedObjectAttached(core::ModuleHandle());
}

ULONG CObjectBase::InternalAddRef()
{
    return static_cast<ULONG>(m_refCount.fetch_add(1) + 1);
}

ULONG CObjectBase::InternalRelease()
{
    const int32_t count = m_refCount.fetch_sub(1) - 1;
    if (count == 0)
        FinishRelease();
    return static_cast<ULONG>(count);
}

void CObjectBase::FinishRelease()
{
    FinalRelease();
    // The owner outlives the object, and hears of it only once the object is gone.
    CSmartPtr<IObjectOwner> owner(m_owner.Get());
    delete this;
    if (owner)
        owner->OnOwnedObjectDestroyed(core::ModuleHandle());
}
} // namespace rv
