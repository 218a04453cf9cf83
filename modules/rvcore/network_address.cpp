#include "modules/rvcore/network_address.h"

#include "core/trace.h"
#include "modules/brxneti/ip_address.h"
#include "modules/brxneti/new_object.h"

#include <new>

namespace rvcore
{
namespace
{
// Only the six low bytes make a MAC.
constexpr QWORD kMacMask = 0x0000FFFFFFFFFFFFull;
} // namespace

BRXRESULT CNetworkAddress::GetMAC(QWORD* mac)
{
    if (mac == nullptr)
        return BRX_E_INVALIDARG;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    *mac = m_mac;
    return BRX_S_OK;
}

BRXRESULT CNetworkAddress::GetIPCount(DWORD* count)
{
    if (count == nullptr)
        return BRX_E_INVALIDARG;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    *count = static_cast<DWORD>(m_addresses.size());
    return BRX_S_OK;
}

BRXRESULT CNetworkAddress::RemoveAllIPs()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_addresses.clear();
    return BRX_S_OK;
}

BRXRESULT CNetworkAddress::SetMAC(QWORD mac)
{
    if ((mac & ~kMacMask) != 0)
    {
        TraceError(L"Not a MAC: 0x%I64X", mac);
        return BRX_E_INVALIDARG;
    }
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_mac = mac;
    return BRX_S_OK;
}

BRXRESULT CNetworkAddress::AddIP(const wchar_t* address)
{
    if (address == nullptr)
        return BRX_E_INVALIDARG;
    rv::SmartPtr<brxneti::CIPAddress> parsed;
    BRXRESULT r = brxneti::NewObject<brxneti::CIPAddress>(parsed.GetAddressOf());
    if (BRX_FAILED(r))
        return r;
    if (parsed->SetFromString(address) != brxneti::PLD_S_OK)
    {
        TraceError(L"Not an IP address: %ls", address);
        return BRX_E_INVALIDARG;
    }
    try
    {
        zbLib::CScopedLock guard(m_lock, INFINITE, 0);
        for (const auto& held : m_addresses)
            if (held->Compare(parsed.Get()) == brxneti::PLD_S_OK)
                return BRX_S_FALSE;
        m_addresses.emplace_back(parsed.Get());
        return BRX_S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return BRX_E_OUTOFMEMORY;
    }
}

BRXRESULT CNetworkAddress::GetIP(DWORD index, IIPAddress** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    *out = nullptr;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (index >= m_addresses.size())
        return BRX_E_INVALIDARG;
    // A copy: the caller may change it without touching this object.
    return m_addresses[index]->Clone(out);
}
} // namespace rvcore
