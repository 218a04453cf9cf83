// The base of the classes that exist at most once per process. The instance is made by
// the first Instance() call and lives exactly as long as somebody holds a reference; the
// next Instance() after that builds a new one.
#pragma once

#include "core/object_base.h"
#include "core/trace.h"
#include "core/zbcatch.h"
#include "platform/zblib/critical_section.h"

#include <memory>

namespace rv
{
// The lock and instance pointer of one singleton class (module statics).
struct CSingletonSlot
{
    zbLib::CCriticalSection lock;
    CObjectBase* instance = nullptr;
};

// T names its slot with: static CSingletonSlot& SingletonSlot();
template <class T> class IBrxBaseSingletonImpl : public CObjectBase
{
public:
    // The instance with a reference for the caller, made on first use; NULL if it cannot
    // be made. std::bad_alloc reaches the caller.
    static T* Instance()
    {
        CSingletonSlot& slot = T::SingletonSlot();
        zbLib::CScopedLock guard(slot.lock, INFINITE, 0);
        if (slot.instance == nullptr)
        {
            TraceInfoRaw(L"IBrxBaseSingletonImpl::Instance(): Creating new instance.\n");
            // The instance owns itself from here; its last Release destroys it.
            slot.instance = std::make_unique<T>().release();
        }
        T* instance = static_cast<T*>(slot.instance);
        instance->AddRef();
        return instance;
    }

    // Instance() for callers that answer a failure with a result code: NULL also when memory
    // runs out (traced).
    static T* TryInstance()
    {
        ZBTRY
        {
            return Instance();
        }
        ZBCATCH
        return nullptr;
    }

protected:
    ULONG InternalAddRef()
    {
        zbLib::CScopedLock guard(T::SingletonSlot().lock, INFINITE, 0);
        return static_cast<ULONG>(++m_singletonRefCount);
    }

    ULONG InternalRelease()
    {
        CSingletonSlot& slot = T::SingletonSlot();
        int32_t count = 0;
        {
            zbLib::CScopedLock guard(slot.lock, INFINITE, 0);
            count = --m_singletonRefCount;
            // A separate instance of the class (a gatekeeper made by its factory) must not
            // clear the pointer of the shared one.
            if (count == 0 && slot.instance == this)
            {
                TraceInfoRaw(L"IBrxBaseSingletonImpl::Release(): Resetting singleton pointer to NULL.\n");
                slot.instance = nullptr;
            }
        }
        if (count == 0)
            FinishRelease();
        return static_cast<ULONG>(count);
    }

private:
    int32_t m_singletonRefCount = 0;
};
} // namespace rv
