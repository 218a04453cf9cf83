// The reference-counted base of the library's own objects (memory, strings, streams,
// collections). It mirrors the component's object model but keeps its own live count,
// since the library cannot depend on the modules built on top of it.
#pragma once

#include "qlmod/object_model.h"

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

// A counted reference to an interface, for the library's own use.
template <class T> class CObjPtr
{
public:
    CObjPtr() = default;
    CObjPtr(T* p) : m_p(p)
    {
        if (m_p != nullptr)
            m_p->AddRef();
    }
    CObjPtr(const CObjPtr& other) : CObjPtr(other.m_p) {}
    CObjPtr(CObjPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ~CObjPtr() { Reset(); }
    CObjPtr& operator=(CObjPtr other) noexcept
    {
        std::swap(m_p, other.m_p);
        return *this;
    }

    void Reset()
    {
        if (T* old = std::exchange(m_p, nullptr))
            old->Release();
    }
    // Takes over a reference the caller owns.
    void Attach(T* p)
    {
        T* old = std::exchange(m_p, p);
        if (old != nullptr)
            old->Release();
    }
    T* Detach() { return std::exchange(m_p, nullptr); }
    T** GetAddressOf()
    {
        Reset();
        return &m_p;
    }
    // Holds what source answers for T's identifier; false (and empty) when it does not.
    bool QueryFrom(IBrxBase* source)
    {
        T* fresh = nullptr;
        if (source == nullptr || BRX_FAILED(source->QueryInterface(T::IID, reinterpret_cast<void**>(&fresh))))
            fresh = nullptr;
        Attach(fresh);
        return m_p != nullptr;
    }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

namespace detail
{
template <class Itf> constexpr bool Answers(REFIID iid)
{
    if constexpr (std::is_void_v<Itf>)
        return false;
    else
        return iid == Itf::IID || Answers<typename Itf::Base>(iid);
}
} // namespace detail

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
        if (iid == IBrxBase::IID)
            return static_cast<IBrxBase*>(static_cast<TFirst*>(this));
        void* found = nullptr;
        auto probe = [&found](void* itf, bool answers)
        {
            if (found == nullptr && answers)
                found = itf;
        };
        probe(static_cast<TFirst*>(this), detail::Answers<TFirst>(iid));
        (probe(static_cast<TRest*>(this), detail::Answers<TRest>(iid)), ...);
        return found;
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
