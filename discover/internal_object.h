// Internal objects of the discovery subsystem (packets, the sender, the identifier
// generator): objects of the object model that are held by reference but answer no
// interface, so that nothing outside can reach them through QueryInterface.
#pragma once

#include "core/object_base.h"
#include "platform/win/win_errors.h"

#include <memory>
#include <new>

namespace rv::discover
{
class CInternalObject : public CObjectBase
{
public:
    // Answers nothing: a NULL out pointer is an invalid argument, anything else no interface.
    virtual BRXRESULT QueryInterface(REFIID iid, void** ppv);
    virtual ULONG AddRef() { return InternalAddRef(); }
    virtual ULONG Release() { return InternalRelease(); }
};

// A new T with one reference in *out; E_OUTOFMEMORY when it cannot be made.
template <class T, class... Args> HRESULT CreateInternalObject(T** out, Args&&... args)
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    std::unique_ptr<T> object;
    try
    {
        object = std::make_unique<T>(std::forward<Args>(args)...);
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    object->AddRef();
    *out = object.release(); // the reference now owns it
    return S_OK;
}
} // namespace rv::discover
