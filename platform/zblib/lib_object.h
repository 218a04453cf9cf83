// The reference-counted base of the library's own objects (memory, strings, streams,
// collections). It mirrors the component's object model but keeps its own live count,
// since the library cannot depend on the modules built on top of it.
#pragma once

#include "qlmod/interface_table.h"
#include "qlmod/smart_ptr.h"

#include <atomic>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace zbLib
{
// Objects of the library alive in the process.
std::atomic<int32_t>& LibraryObjectCount();
// The load address of the library, passed to owners in their notifications.
HMODULE LibraryModuleHandle();

// The library holds its references with the object model's smart pointer.
using rv::CSmartPtr;

// Implements IBrxBase for the listed interfaces (and those they extend), and the owner
// protocol for classes that expose it: an owner hears of the object's end after it is gone.
template <class TFirst, class... TRest> class CLibObject : public TFirst, public TRest...
{
public:
    CLibObject() { LibraryObjectCount().fetch_add(1, std::memory_order_acq_rel); }
    virtual ~CLibObject()
    {
        if (m_owner != nullptr)
            m_owner->Release();
        LibraryObjectCount().fetch_sub(1, std::memory_order_acq_rel);
    }
    CLibObject(const CLibObject&) = delete;
    CLibObject& operator=(const CLibObject&) = delete;

    ULONG AddRef() override { return static_cast<ULONG>(m_refCount.fetch_add(1) + 1); }
    ULONG Release() override
    {
        const int32_t count = m_refCount.fetch_sub(1) - 1;
        if (count == 0)
        {
            IObjectOwner* owner = m_owner;
            if (owner != nullptr)
                owner->AddRef();
            delete this;
            if (owner != nullptr)
            {
                owner->OnOwnedObjectDestroyed(LibraryModuleHandle());
                owner->Release();
            }
        }
        return static_cast<ULONG>(count);
    }

    BRXRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr)
            return BRX_E_INVALIDARG;
        void* p = FindInterface(iid);
        *ppv = p;
        if (p == nullptr)
            return BRX_E_NOINTERFACE;
        AddRef();
        return BRX_S_OK;
    }

protected:
    virtual void* FindInterface(REFIID iid)
    {
        return qlmod::FindListedInterface<TFirst, TRest...>(this, iid);
    }

    IObjectOwner* OwnerGet() const { return m_owner; }
    void OwnerSet(IObjectOwner* owner)
    {
        if (owner != nullptr)
            owner->AddRef();
        IObjectOwner* old = std::exchange(m_owner, owner);
        if (old != nullptr)
            old->Release();
    }
    void OwnerSetAndNotify(IObjectOwner* owner)
    {
        OwnerSet(owner);
        if (m_owner != nullptr)
            m_owner->OnOwnedObjectAttached(LibraryModuleHandle());
    }

private:
    std::atomic<int32_t> m_refCount{0};
    IObjectOwner* m_owner = nullptr;
};

// Builds a T and hands it out through out with one reference; false when memory ran out.
template <class T, class Itf, class... Args> bool MakeLibObject(Itf** out, Args&&... args)
{
    if (out == nullptr)
        return false;
    *out = nullptr;
    std::unique_ptr<T> object;
    try
    {
        object = std::make_unique<T>(std::forward<Args>(args)...);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    object->AddRef();
    *out = static_cast<Itf*>(object.release()); // from here on the reference count owns it
    return true;
}
} // namespace zbLib
