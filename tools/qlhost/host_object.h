// What every object qlhost hands the component shares: one interface besides IBrxBase, a
// reference count that starts at one for its maker, and deletion with the last reference.
#pragma once

#include "qlmod/object_model.h"

#include <atomic>

namespace qlhost
{
template <class Interface> class CHostObject : public Interface
{
public:
    BRXRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr)
            return BRX_E_INVALIDARG;
        if (iid != IBrxBase::IID && iid != Interface::IID)
        {
            *ppv = nullptr;
            return BRX_E_NOINTERFACE;
        }
        *ppv = static_cast<Interface*>(this);
        AddRef();
        return BRX_S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    CHostObject() = default;
    virtual ~CHostObject() = default;

private:
    std::atomic<ULONG> m_refs{1};
};
} // namespace qlhost
