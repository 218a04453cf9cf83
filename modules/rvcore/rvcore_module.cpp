// Module entry of rvcore.dll: its module state and its two exports.
#include "core/class_factory.h"
#include "core/module_state.h"
#include "modules/rvcore/network_address.h"
#include "modules/rvcore/options.h"

QL_DEFINE_MODULE_STATE("rvcore")

extern "C" __attribute__((visibility("default"))) DWORD GetObjectCount()
{
    return static_cast<DWORD>(rv::core::LiveObjectCount().load(std::memory_order_relaxed));
}

extern "C" __attribute__((visibility("default"))) BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory)
{
    if (ppFactory == nullptr)
        return BRX_E_INVALIDARG;
    *ppFactory = nullptr;
    if (clsid == rvcore::CLSID_Options)
        return rv::CreateClassFactory<rv::CMultiInstanceFactory<rvcore::COptions>>(ppFactory);
    if (clsid == rvcore::CLSID_NetworkAddress)
        return rv::CreateClassFactory<rv::CMultiInstanceFactory<rvcore::CNetworkAddress>>(ppFactory);
    return BRX_E_INVALIDARG;
}
