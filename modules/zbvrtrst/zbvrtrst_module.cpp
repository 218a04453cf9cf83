// Module entry of zbVrTrst.dll: its module state and its two exports.
#include "core/class_factory.h"
#include "core/module_state.h"
#include "modules/zbvrtrst/trust_verifier.h"

QL_DEFINE_MODULE_STATE("zbVrTrst")

extern "C" __attribute__((visibility("default"))) DWORD GetObjectCount()
{
    // A momentary count: the relaxed load orders no other memory access around it.
    return static_cast<DWORD>(rv::core::LiveObjectCount().load(std::memory_order_relaxed));
}

extern "C" __attribute__((visibility("default"))) BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory)
{
    if (ppFactory == nullptr)
        return BRX_E_INVALIDARG;
    *ppFactory = nullptr;
    // *ppFactory is already null here, so a caller that ignores the result does not pick up a
    // stale pointer.
    if (clsid != zbVrTrst::CLSID_TrustVerifier)
        return BRX_E_INVALIDARG;
    return rv::CreateClassFactory<rv::CMultiInstanceFactory<zbVrTrst::CTrustVerifier>>(ppFactory);
}
