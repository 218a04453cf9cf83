// The services object of BrxNeti.dll and its network-information object.
#pragma once

#include "core/object_impl.h"
#include "qlmod/brxneti.h"

#include <atomic>

namespace brxneti
{
class CNetInfo final : public rv::CObjectImpl<rv::CObjectBase, INetInfo>
{
public:
    // A new snapshot of the machine's adapters at each call.
    PLDResult GetAdapterEnumerator(IAdapterEnum** out) override;
};

class CBrxNetServices final : public rv::CObjectImpl<rv::CObjectBase, IBrxNetServices>
{
public:
    PLDResult Init(const wchar_t* clientName) override;
    // Before Init: 0x80000205 (unexpected).
    BRXRESULT CreateObject(REFCLSID clsid, REFIID iid, void** ppv) override;

private:
    std::atomic<bool> m_initialized{false};
};
} // namespace brxneti
