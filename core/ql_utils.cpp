#include "core/ql_utils.h"

#include "core/adapter_utils.h"
#include "core/module_helper_object.h"
#include "core/module_objects.h"
#include "core/result_convert.h"
#include "core/trace.h"

namespace rv::ql::utilities
{
namespace
{
constexpr HRESULT kNotFound = MakeHresult(0x80070490);
} // namespace

HRESULT CQLUtils::GetMACForIPFromPLD(const wchar_t* ip, QWORD* mac)
{
    if (ip == nullptr || mac == nullptr)
    {
        TraceError(L"ip or mac is NULL");
        return E_INVALIDARG;
    }
    SmartPtr<IBrxNetServices> services;
    HRESULT hr = utils::LoadPLDServices(services.GetAddressOf());
    if (FAILED(hr) || !services)
    {
        TraceError(L"Failed to load the Brxneti services object\n");
        return FAILED(hr) ? hr : E_FAIL;
    }
    utils::AdapterMap adapters;
    hr = utils::LoadAdapters(services.Get(), adapters);
    if (FAILED(hr))
    {
        TraceError(L"Failed to load the adapter information\n");
        return hr;
    }
    SmartPtr<IBrxBase> object;
    const BRXRESULT created =
        core::CreateBrxNetiObject(0, core::GetModuleHelperObject(), object.GetAddressOf());
    SmartPtr<IIPAddress> address;
    if (BRX_FAILED(created) || BRX_FAILED(address.QueryFrom(object.Get())))
    {
        hr = utils::BrxresultToHresult(BRX_FAILED(created) ? created : BRX_E_NOINTERFACE);
        TraceError(L"Failed to create the Brxneti IP Address object");
        return hr;
    }
    const utils::PLDResult set = address->SetFromString(ip);
    if (set & 0x80000000u)
    {
        hr = utils::PLDResultToHresult(set);
        TraceError(L"Failed to decode the IP Address string");
        return hr;
    }
    for (auto& [id, adapter] : adapters)
    {
        SmartPtr<IAdapterInterface> itf;
        if (BRX_FAILED(itf.QueryFrom(adapter.Get())))
            continue;
        QWORD found = 0;
        if (SUCCEEDED(utils::PLDResultToHresult(itf->GetMACAddressForIP(address.Get(), &found))))
        {
            *mac = found;
            return S_OK;
        }
    }
    return kNotFound;
}

bool CQLUtils::IsLocalMAC(QWORD mac)
{
    SmartPtr<IBrxNetServices> services;
    HRESULT hr = utils::LoadPLDServices(services.GetAddressOf());
    if (FAILED(hr) || !services)
    {
        TraceError(L"Failed to load the Brxneti services object\n");
        return false;
    }
    utils::AdapterMap adapters;
    hr = utils::LoadAdapters(services.Get(), adapters);
    if (FAILED(hr))
    {
        TraceError(L"Failed to load the adapter information\n");
        return false;
    }
    for (auto& [id, adapter] : adapters)
    {
        BYTE bytes[8] = {};
        DWORD size = sizeof(bytes);
        if (adapter->GetBinaryProperty(brxneti::PLD_PROP_PHYSICAL_ADDRESS, bytes, &size) & 0x80000000u)
            continue;
        if (size > sizeof(bytes))
            continue;
        // The address comes first octet first: read so, it is the MAC number.
        QWORD value = 0;
        for (DWORD i = 0; i < size; ++i)
            value = (value << 8) | bytes[i];
        if (value == mac)
            return true;
    }
    return false;
}
} // namespace rv::ql::utilities
