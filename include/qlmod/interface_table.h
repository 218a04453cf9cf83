// The interface lookup shared by every implementation of QueryInterface: an object answers
// IBrxBase (its first interface) and each listed interface with the interfaces it extends.
#pragma once

#include "qlmod/object_model.h"

#include <type_traits>

namespace qlmod
{
// True when iid names Itf or an interface Itf extends.
template <class Itf> constexpr bool InterfaceAnswers(REFIID iid)
{
    if constexpr (std::is_void_v<Itf>)
        return false;
    else
        return iid == Itf::IID || InterfaceAnswers<typename Itf::Base>(iid);
}

// The pointer of self's interface that answers iid, or NULL.
template <class TFirst, class... TRest, class TSelf> void* FindListedInterface(TSelf* self, REFIID iid)
{
    if (iid == IBrxBase::IID)
        return static_cast<IBrxBase*>(static_cast<TFirst*>(self));
    void* found = nullptr;
    auto probe = [&found](void* itf, bool answers)
    {
        if (found == nullptr && answers)
            found = itf;
    };
    probe(static_cast<TFirst*>(self), InterfaceAnswers<TFirst>(iid));
    (probe(static_cast<TRest*>(self), InterfaceAnswers<TRest>(iid)), ...);
    return found;
}
} // namespace qlmod
