// The base of every object of the module: counts it in the module's live-object count,
// holds its reference count and its owner, and finishes it when the last reference goes.
#pragma once

#include "core/module_state.h"
#include "qlmod/smart_ptr.h"

#include <atomic>

namespace rv
{
class CObjectBase
{
public:
    CObjectBase();
    virtual ~CObjectBase();
    CObjectBase(const CObjectBase&) = delete;
    CObjectBase& operator=(const CObjectBase&) = delete;

    virtual BRXRESULT FinalConstruct() { return BRX_S_OK; }
    virtual void FinalRelease() {}

    // The owner, without AddRef.
    virtual IObjectOwner* GetOwner();
    virtual void SetOwner(IObjectOwner* owner);
    // SetOwner, then tells a non-NULL owner through its slot 10.
    virtual void SetOwnerAndNotify(IObjectOwner* owner);

protected:
    ULONG InternalAddRef();
    ULONG InternalRelease();
    // FinalRelease, destroy, then tell the owner (slot 9) with the module handle.
    void FinishRelease();

    std::atomic<int32_t> m_refCount{0};

private:
    CSmartPtr<IObjectOwner> m_owner;
};
} // namespace rv
