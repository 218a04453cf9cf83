// A reference-counting holder of one interface pointer.
#pragma once

#include "qlmod/object_model.h"

#include <utility>

namespace rv
{
template <class T> class CSmartPtr
{
public:
    CSmartPtr() = default;
    CSmartPtr(std::nullptr_t) {}
    // Holds p with a reference of its own.
    CSmartPtr(T* p) : m_p(p)
    {
        if (m_p != nullptr)
            m_p->AddRef();
    }
    CSmartPtr(const CSmartPtr& other) : CSmartPtr(other.m_p) {}
    CSmartPtr(CSmartPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ~CSmartPtr() { SmartPtrRelease(); }

    CSmartPtr& operator=(const CSmartPtr& other)
    {
        SmartPtrAssign(other.m_p);
        return *this;
    }
    CSmartPtr& operator=(CSmartPtr&& other) noexcept
    {
        if (this != &other)
        {
            T* old = std::exchange(m_p, std::exchange(other.m_p, nullptr));
            if (old != nullptr)
                old->Release();
        }
        return *this;
    }
    CSmartPtr& operator=(T* p)
    {
        SmartPtrAssign(p);
        return *this;
    }

    // AddRef p (if not NULL), Release the held pointer, hold p; nothing if p is held already.
    void SmartPtrAssign(T* p)
    {
        if (p == m_p)
            return;
        if (p != nullptr)
            p->AddRef();
        T* old = std::exchange(m_p, p);
        if (old != nullptr)
            old->Release();
    }

    void SmartPtrRelease()
    {
        T* old = std::exchange(m_p, nullptr);
        if (old != nullptr)
            old->Release();
    }

    // Takes over a reference the caller owns. Attaching the pointer already held gives
    // back the surplus reference, so the count stays right.
    void Attach(T* p)
    {
        if (p == m_p)
        {
            if (p != nullptr)
                p->Release();
            return;
        }
        T* old = std::exchange(m_p, p);
        if (old != nullptr)
            old->Release();
    }

    // Hands the held reference to the caller.
    T* Detach() { return std::exchange(m_p, nullptr); }

    // Assignment by QueryInterface: asks source for iid into a temporary first, so that a
    // source that is the held object (or lives only through it) is never used after release.
    BRXRESULT QueryFrom(IBrxBase* source, REFIID iid = T::IID)
    {
        T* fresh = nullptr;
        BRXRESULT r = BRX_E_NOINTERFACE;
        if (source != nullptr)
            r = source->QueryInterface(iid, reinterpret_cast<void**>(&fresh));
        if (BRX_FAILED(r))
            fresh = nullptr;
        T* old = std::exchange(m_p, fresh);
        if (old != nullptr)
            old->Release();
        return r;
    }

    // For out-parameters: releases what is held and gives the slot to fill.
    T** GetAddressOf()
    {
        SmartPtrRelease();
        return &m_p;
    }
    void** GetVoidAddressOf() { return reinterpret_cast<void**>(GetAddressOf()); }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    bool operator==(const T* p) const { return m_p == p; }

private:
    T* m_p = nullptr;
};

template <class T> using SmartPtr = CSmartPtr<T>;
} // namespace rv
