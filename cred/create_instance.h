// The creation pattern of the credential's objects: release what *pp held, make the
// object, hand it out with one reference, then give it owner when one is passed.
#pragma once

#include "qlmod/object_model.h"

#include <memory>
#include <new>

namespace rv::ql::cred
{
template <class TClass, class TInterface> bool CreateCredObject(TInterface** pp, IObjectOwner* owner)
{
    if (pp == nullptr)
        return false;
    if (*pp != nullptr)
    {
        (*pp)->Release();
        *pp = nullptr;
    }
    std::unique_ptr<TClass> object;
    try
    {
        object = std::make_unique<TClass>();
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    if (BRX_FAILED(object->FinalConstruct()))
        return false;
    object->AddRef();
    TInterface* itf = object.release();
    *pp = itf;
    if (owner != nullptr)
        itf->SetOwnerAndNotify(owner);
    return true;
}
} // namespace rv::ql::cred
