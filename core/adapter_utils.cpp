#include "core/adapter_utils.h"

#include "core/guid_text.h"
#include "core/module_helper_object.h"
#include "core/module_objects.h"
#include "core/result_convert.h"
#include "core/zbcatch.h"
#include "platform/zblib/string_object.h"

#include <string>

namespace rv::utils
{
HRESULT LoadPLDServices(IBrxNetServices** out)
{
    if (out == nullptr)
    {
        TraceError(L"out == NULL");
        return E_POINTER;
    }
    SmartPtr<IBrxBase> object;
    BRXRESULT code = GetModuleFilePath(0, rv::core::GetModuleHelperObject(), object.GetAddressOf());
    SmartPtr<IBrxNetServices> services;
    if (BRX_SUCCEEDED(code))
        code = services.QueryFrom(object.Get());
    if (BRX_FAILED(code) || !services)
    {
        if (BRX_SUCCEEDED(code))
            code = BRX_E_NOINTERFACE;
        const HRESULT hr = BrxresultToHresult(code);
        TraceError(L"Failed to load PLD services: 0x%08X (hr 0x%08X)", code, hr);
        return hr;
    }
    const PLDResult init = services->Init(brxneti::PLD_CLIENT_BRXNET);
    if (init & 0x80000000u)
    {
        const HRESULT hr = PLDResultToHresult(init);
        TraceError(L"Failed to init PLD services: 0x%08X (hr 0x%08X)", init, hr);
        return hr;
    }
    if (*out != nullptr)
        (*out)->Release();
    *out = services.Detach();
    return S_OK;
}

HRESULT LoadAdapters(IBrxNetServices* pServices, AdapterMap& map)
{
    HRESULT hr = S_OK;
    ZBTRY
    {
        if (pServices == nullptr)
        {
            TraceError(L"pServices == NULL");
            hr = E_INVALIDARG;
        }
        else
        {
            map.clear();
            SmartPtr<INetInfo> netInfo;
            SmartPtr<IAdapterEnum> adapters;
            DWORD count = 0;
            const BRXRESULT created =
                pServices->CreateObject(brxneti::CLSID_NetInfo, INetInfo::IID, netInfo.GetVoidAddressOf());
            if (BRX_FAILED(created) || !netInfo)
            {
                hr = BrxresultToHresult(BRX_FAILED(created) ? created : BRX_E_NOINTERFACE);
                TraceError(L"Failed to craete netinfo object: 0x%08X (hr 0x%08X", created, hr);
            }
            else if (const PLDResult r = netInfo->GetAdapterEnumerator(adapters.GetAddressOf());
                     (r & 0x80000000u) || !adapters)
            {
                hr = (r & 0x80000000u) ? PLDResultToHresult(r) : E_FAIL;
                TraceError(L"Failed to enum adapters: 0x%08X (hr 0x%08X)", r, hr);
            }
            else if (const PLDResult c = adapters->GetCount(&count); c & 0x80000000u)
            {
                hr = PLDResultToHresult(c);
                TraceError(L"Failed to get adapter count: 0x%08X (hr 0x%08X", c, hr);
            }
            else
            {
                TraceInfo(L"Adapter count %d", count);
                for (DWORD i = 0; i < count; ++i)
                {
                    SmartPtr<IAdapter> adapter;
                    const PLDResult next = adapters->Next(adapter.GetAddressOf());
                    if (next == brxneti::PLD_S_NO_MORE)
                        break;
                    if ((next & 0x80000000u) || !adapter)
                    {
                        TraceError(L"Failed to get adapter : 0x%08X", next);
                        continue;
                    }
                    GUID id = {};
                    const HRESULT idResult = AdapterToGUID(adapter.Get(), &id);
                    if (FAILED(idResult))
                    {
                        TraceInfo(L"Failed to get adapter id: 0x%08X", idResult);
                        continue;
                    }
                    map[id] = adapter;
                }
            }
        }
    }
    ZBCATCH
    if (ZBCAUGHT())
        hr = E_OUTOFMEMORY;
    if (FAILED(hr))
        map.clear();
    else if (map.empty())
    {
        TraceWarning(L"No adapaters available");
        return S_FALSE;
    }
    return hr;
}

HRESULT AdapterToGUID(IAdapter* pAdapter, GUID* out)
{
    if (pAdapter == nullptr)
    {
        TraceError(L"pAdapter == NULL");
        return E_INVALIDARG;
    }
    if (out == nullptr)
    {
        TraceError(L"out == NULL");
        return E_POINTER;
    }
    SmartPtr<zbLib::IString> text;
    const PLDResult r = pAdapter->GetStringProperty(brxneti::PLD_PROP_ID, text.GetAddressOf());
    if (r & 0x80000000u)
    {
        const HRESULT hr = PLDResultToHresult(r);
        TraceError(L"get adapter name failed: 0x%08X, hr 0x%08X", r, hr);
        return hr;
    }
    std::wstring id;
    if (!text || !zbLib::StringToWide(text.Get(), id) || id.empty())
    {
        TraceError(L"invalid adapter id");
        return E_POINTER;
    }
    TraceInfo(L"Adapter ID %ls", id);
    const HRESULT hr = StringToGUID(id.c_str(), out);
    if (FAILED(hr))
    {
        TraceError(L"Failed to convert id to guid: 0x%08X", hr);
        return hr;
    }
    return S_OK;
}
} // namespace rv::utils
