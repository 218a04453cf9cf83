// Implements IBrxBase for a class: AddRef and Release of its base (CObjectBase or the
// singleton base) and a QueryInterface that answers IBrxBase and each listed interface
// with the interfaces it extends.
//
//     class CFoo : public CObjectImpl<CObjectBase, IFoo, IBar> { ... };
#pragma once

#include "core/object_base.h"
#include "qlmod/interface_table.h"

namespace rv
{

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
        return qlmod::FindListedInterface<TFirst, TRest...>(this, iid);
    }
};
} // namespace rv
