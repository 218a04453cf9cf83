// Makes an object of the module and hands out one interface of it with one reference.
#pragma once

#include "qlmod/brx_result.h"

#include <memory>
#include <new>
#include <utility>

namespace brxneti
{
template <class T, class Itf, class... Args> BRXRESULT NewObject(Itf** out, Args&&... args)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    *out = nullptr;
    try
    {
        auto object = std::make_unique<T>(std::forward<Args>(args)...);
        object->AddRef();
        *out = static_cast<Itf*>(object.release());
        return BRX_S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return BRX_E_OUTOFMEMORY;
    }
}
} // namespace brxneti
