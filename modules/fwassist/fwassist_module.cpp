// Module entry of FwAssist.dll: its module state and its two exports.
#include "core/class_factory.h"
#include "core/module_state.h"
#include "modules/fwassist/fw_assist.h"

QL_DEFINE_MODULE_STATE("FwAssist")

extern "C" __attribute__((visibility("default"))) DWORD GetObjectCount()
{
    // A relaxed load is enough for a plain count: it orders no other memory access.
    return static_cast<DWORD>(rv::core::LiveObjectCount().load(std::memory_order_relaxed));
}

// The result is nulled before the class is compared, so an unknown class leaves NULL behind, with
// the same error code as a null ppFactory.
extern "C" __attribute__((visibility("default"))) BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory)
{
    if (ppFactory == nullptr)
        return BRX_E_INVALIDARG;
    *ppFactory = nullptr;
    if (clsid == fwassist::CLSID_FwAssist)
        return rv::CreateClassFactory<rv::CMultiInstanceFactory<fwassist::CFwAssist>>(ppFactory);
    return BRX_E_INVALIDARG;
}
