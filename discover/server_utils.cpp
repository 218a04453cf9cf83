#include "discover/server_utils.h"

#include "core/module_helper_object.h"
#include "core/module_objects.h"
#include "core/result_convert.h"
#include "core/trace.h"
#include "platform/zblib/string_object.h"
#include "qlmod/smart_ptr.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

namespace rv::discover
{
namespace
{
std::atomic<CServerUtils::IPAddressCreator> g_creator{nullptr};

HRESULT CreateBrxNetiIPAddress(IIPAddress** ppIP)
{
    SmartPtr<IBrxBase> object;
    const BRXRESULT created =
        core::CreateBrxNetiObject(0, core::GetModuleHelperObject(), object.GetAddressOf());
    SmartPtr<IIPAddress> ip;
    if (BRX_FAILED(created) || BRX_FAILED(ip.QueryFrom(object.Get())))
        return utils::BrxresultToHresult(BRX_FAILED(created) ? created : BRX_E_NOINTERFACE);
    *ppIP = ip.Detach();
    return S_OK;
}

bool PldFailed(utils::PLDResult r)
{
    return (r & 0x80000000u) != 0;
}
} // namespace

void CServerUtils::SetIPAddressCreator(IPAddressCreator creator)
{
    g_creator.store(creator, std::memory_order_release);
}

HRESULT CServerUtils::CreateIPAddress(IIPAddress** ppIP)
{
    if (ppIP == nullptr)
        return E_INVALIDARG;
    *ppIP = nullptr;
    IPAddressCreator creator = g_creator.load(std::memory_order_acquire);
    if (creator == nullptr)
        creator = &CreateBrxNetiIPAddress;
    SmartPtr<IIPAddress> ip;
    HRESULT hr = creator(ip.GetAddressOf());
    if (FAILED(hr) || !ip)
    {
        hr = FAILED(hr) ? hr : E_FAIL;
        TraceError(L"Failed to create IP obj: %08X", hr);
        return hr;
    }
    *ppIP = ip.Detach();
    return S_OK;
}

HRESULT CServerUtils::ToIPString(const sockaddr* pAddr, zbLib::IString** ppIP)
{
    if (ppIP == nullptr)
    {
        TraceError(L"ppIP: %p", ppIP);
        return E_INVALIDARG;
    }
    *ppIP = nullptr;
    SmartPtr<IIPAddress> ip;
    const HRESULT hr = CreateIPAddress(ip.GetAddressOf());
    if (FAILED(hr))
        return hr;
    return ToIPString(pAddr, ip.Get(), ppIP);
}

HRESULT CServerUtils::ToIPString(const sockaddr* pAddr, IIPAddress* pConverter, zbLib::IString** ppIP)
{
    if (ppIP == nullptr)
    {
        TraceError(L"ppIP: %p", ppIP);
        return E_INVALIDARG;
    }
    *ppIP = nullptr;
    if (pAddr == nullptr || pConverter == nullptr)
    {
        TraceError(L"pAddr: %p pConverter: %p", pAddr, pConverter);
        return E_INVALIDARG;
    }
    // Discovery and the connections are IPv4 only; an IPv6 address has no sound IPv4 form.
    if (pAddr->sa_family != AF_INET)
    {
        TraceError(L"Unsupported family: %d", static_cast<int>(pAddr->sa_family));
        return E_INVALIDARG;
    }
    sockaddr_in in{};
    std::memcpy(&in, pAddr, sizeof in);

    HRESULT hr = S_OK;
    const utils::PLDResult set = pConverter->SetIPv4(in.sin_addr.s_addr);
    if (PldFailed(set))
    {
        hr = utils::PLDResultToHresult(set);
        TraceError(L"Failed to InitializeNO: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::IString> text;
    const utils::PLDResult encoded = pConverter->GetString(text.GetAddressOf());
    if (PldFailed(encoded) || !text)
    {
        hr = PldFailed(encoded) ? utils::PLDResultToHresult(encoded) : E_FAIL;
        TraceError(L"Failed to encode IP: %08X", hr);
        return hr;
    }
    *ppIP = text.Detach();
    return S_OK;
}

namespace
{
HRESULT TextOf(HRESULT hr, zbLib::IString* text, std::wstring& out)
{
    if (FAILED(hr))
        return hr;
    std::wstring wide;
    if (text == nullptr || !zbLib::StringToWide(text, wide) || wide.empty())
    {
        TraceError(L"Failed to read the address text");
        return E_FAIL;
    }
    out = std::move(wide);
    return S_OK;
}
} // namespace

HRESULT SockAddrToIPText(const sockaddr* pAddr, std::wstring& out)
{
    SmartPtr<zbLib::IString> text;
    const HRESULT hr = CServerUtils::ToIPString(pAddr, text.GetAddressOf());
    return TextOf(hr, text.Get(), out);
}

HRESULT SockAddrToIPText(const sockaddr* pAddr, IIPAddress* pConverter, std::wstring& out)
{
    SmartPtr<zbLib::IString> text;
    const HRESULT hr = CServerUtils::ToIPString(pAddr, pConverter, text.GetAddressOf());
    return TextOf(hr, text.Get(), out);
}

bool IvcGetIPObject(zbLib::IVC* pList, DWORD index, IIPAddress** ppIP)
{
    if (ppIP == nullptr)
        return false;
    SmartPtr<IIPAddress> ip;
    if (pList == nullptr || !pList->GetObjectAs(index, IIPAddress::IID, ip.GetVoidAddressOf()) || !ip)
        return false;
    if (*ppIP != nullptr)
        (*ppIP)->Release();
    *ppIP = ip.Detach();
    return true;
}
} // namespace rv::discover
