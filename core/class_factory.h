// The two kinds of class factory that GetFactory hands out.
#pragma once

#include "core/object_impl.h"

#include <memory>

namespace rv
{
// One new object per call; answers IBrxFactory and IBrxFactoryEx.
template <class T> class CMultiInstanceFactory final : public CObjectImpl<CObjectBase, IBrxFactoryEx>
{
public:
    BRXRESULT CreateInstance(REFIID iid, void** ppv) override { return CreateInstanceEx(iid, ppv, nullptr); }

    BRXRESULT CreateInstanceEx(REFIID iid, void** ppv, IObjectOwner* owner) override
    {
        if (ppv == nullptr)
            return BRX_E_INVALIDARG;
        *ppv = nullptr;
        std::unique_ptr<T> object;
        try
        {
            object = std::make_unique<T>();
        }
        catch (const std::bad_alloc&)
        {
            return BRX_E_OUTOFMEMORY;
        }
        // A failed query or FinalConstruct destroys the new object at once, without Release.
        BRXRESULT r = object->QueryInterface(iid, ppv);
        if (BRX_FAILED(r))
        {
            *ppv = nullptr;
            return r;
        }
        r = object->FinalConstruct();
        if (BRX_FAILED(r))
        {
            *ppv = nullptr;
            return r;
        }
        if (owner != nullptr)
            object->SetOwner(owner);
        object.release(); // now held by the caller's reference
        return r;
    }
};

// Hands out the one instance; answers IBrxFactory only.
template <class T> class CSingletonFactory final : public CObjectImpl<CObjectBase, IBrxFactory>
{
public:
    BRXRESULT CreateInstance(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr)
            return BRX_E_INVALIDARG;
        *ppv = nullptr;
        T* instance = nullptr;
        try
        {
            instance = T::Instance();
        }
        catch (const std::bad_alloc&)
        {
            return BRX_E_OUTOFMEMORY;
        }
        if (instance == nullptr)
            return BRX_E_OUTOFMEMORY;
        const BRXRESULT r = instance->QueryInterface(iid, ppv);
        instance->Release();
        return r;
    }
};

// Makes a factory of kind F and hands its interface out with one reference.
template <class F> BRXRESULT CreateClassFactory(void** ppFactory)
{
    try
    {
        auto factory = std::make_unique<F>();
        factory->AddRef();
        *ppFactory = static_cast<IBrxFactory*>(factory.release());
        return BRX_S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return BRX_E_OUTOFMEMORY;
    }
}
} // namespace rv
