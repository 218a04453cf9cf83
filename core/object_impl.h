// Implements IBrxBase for a class: AddRef and Release of its base (CObjectBase or the
// singleton base) and a QueryInterface that answers IBrxBase and each listed interface
// with the interfaces it extends.
//
//     class CFoo : public CObjectImpl<CObjectBase, IFoo, IBar> { ... };
#pragma once

#include "core/object_base.h"

#include <type_traits>

namespace rv
{
namespace detail
{
// True when iid names Itf or an interface Itf extends.
template <class Itf> constexpr bool AnswersFor(REFIID iid)
{
    if constexpr (std::is_void_v<Itf>)
        return false;
    else
        return iid == Itf::IID || AnswersFor<typename Itf::Base>(iid);
}
} // namespace detail

template <class TBase, class TFirst, class... TRest>
class CObjectImpl : public TBase, public TFirst, public TRest...
{
public:
    using TBase::TBase;

    ULONG AddRef() override { return this->InternalAddRef(); }
    ULONG Release() override { return this->InternalRelease(); }

    BRXRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr)
            return BRX_E_INVALIDARG;
        void* p = FindInterface(iid);
        *ppv = p;
        if (p == nullptr)
            return BRX_E_NOINTERFACE;
        this->InternalAddRef();
        return BRX_S_OK;
    }

    // The IBrxBase of the object: its first interface.
    IBrxBase* GetUnknown() { return static_cast<TFirst*>(this); }

protected:
    // A class that answers more identifiers (or fewer) overrides this.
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
        probe(static_cast<TFirst*>(this), detail::AnswersFor<TFirst>(iid));
        (probe(static_cast<TRest*>(this), detail::AnswersFor<TRest>(iid)), ...);
        return found;
    }
};
} // namespace rv
