// Module entry of BrxNeti.dll: its module state and its two exports.
#include "core/class_factory.h"
#include "core/module_state.h"
#include "modules/brxneti/ip_address.h"
#include "modules/brxneti/net_services.h"

QL_DEFINE_MODULE_STATE("BrxNeti")

extern "C" __attribute__((visibility("default"))) DWORD GetObjectCount()
{
    return static_cast<DWORD>(rv::core::LiveObjectCount().load(std::memory_order_relaxed));
}

extern "C" __attribute__((visibility("default"))) BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory)
{
    if (ppFactory == nullptr)
        return BRX_E_INVALIDARG;
    *ppFactory = nullptr;
    if (clsid == brxneti::CLSID_BrxNetServices)
        return rv::CreateClassFactory<rv::CMultiInstanceFactory<brxneti::CBrxNetServices>>(ppFactory);
    if (clsid == brxneti::CLSID_IPAddress)
        return rv::CreateClassFactory<rv::CMultiInstanceFactory<brxneti::CIPAddress>>(ppFactory);
    return BRX_E_INVALIDARG;
}
