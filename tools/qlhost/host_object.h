// What every object qlhost hands the component shares: one interface besides IBrxBase, a
// reference count that starts at one for its maker, and deletion with the last reference.
#pragma once

#include "qlmod/object_model.h"

#include <atomic>
#include <memory>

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

// Holds the maker's reference of a host object and gives it back at the end of the scope.
struct CHostObjectRelease
{
    template <class T> void operator()(T* object) const { object->Release(); }
};
template <class T> using HostPtr = std::unique_ptr<T, CHostObjectRelease>;
} // namespace qlhost
