#include "discover/server_utils.h"

#include "core/trace.h"
#include "discover/ipv4_address.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

namespace rv::discover
{
namespace
{
std::atomic<CServerUtils::IPAddressCreator> g_creator{nullptr};

HRESULT PldToHresult(PLDResult r)
{
    return r < 0 ? static_cast<HRESULT>(r) : S_OK;
}
} // namespace

void CServerUtils::SetIPAddressCreator(IPAddressCreator creator)
{
    g_creator.store(creator, std::memory_order_release);
}

HRESULT CServerUtils::ToIPString(const sockaddr* pAddr, zbLib::IString** ppIP)
{
    if (ppIP == nullptr)
    {
        TraceError(L"ppIP: %p", ppIP);
        return E_INVALIDARG;
    }
    *ppIP = nullptr;
    if (pAddr == nullptr)
    {
        TraceError(L"pAddr: %p", pAddr);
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

    IPAddressCreator creator = g_creator.load(std::memory_order_acquire);
    if (creator == nullptr)
        creator = &CIPv4Address::Create;
    SmartPtr<IIPAddress> ip;
    HRESULT hr = creator(ip.GetAddressOf());
    if (FAILED(hr) || !ip)
    {
        hr = FAILED(hr) ? hr : E_FAIL;
        TraceError(L"Failed to create IP obj: %08X", hr);
        return hr;
    }
    hr = PldToHresult(ip->InitializeNO(in.sin_addr.s_addr));
    if (FAILED(hr))
    {
        TraceError(L"Failed to InitializeNO: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::IString> text;
    hr = PldToHresult(ip->Encode(text.GetAddressOf()));
    if (FAILED(hr) || !text)
    {
        hr = FAILED(hr) ? hr : E_FAIL;
        TraceError(L"Failed to encode IP: %08X", hr);
        return hr;
    }
    *ppIP = text.Detach();
    return S_OK;
}

HRESULT SockAddrToIPText(const sockaddr* pAddr, std::wstring& out)
{
    SmartPtr<zbLib::IString> text;
    HRESULT hr = CServerUtils::ToIPString(pAddr, text.GetAddressOf());
    if (FAILED(hr))
        return hr;
    std::wstring wide;
    if (!text || !zbLib::StringToWide(text.Get(), wide) || wide.empty())
    {
        TraceError(L"Failed to read the address text");
        return E_FAIL;
    }
    out = std::move(wide);
    return S_OK;
}
} // namespace rv::discover
