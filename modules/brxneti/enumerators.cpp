#include "modules/brxneti/enumerators.h"

#include "modules/brxneti/adapter.h"
#include "modules/brxneti/ip_address.h"
#include "modules/brxneti/new_object.h"

#include <new>

namespace brxneti
{
PLDResult CAdapterEnum::GetCount(DWORD* count)
{
    if (count == nullptr)
        return PLD_E_INVALIDARG;
    *count = static_cast<DWORD>(m_adapters.size());
    return PLD_S_OK;
}

PLDResult CAdapterEnum::Next(IAdapter** out)
{
    if (out == nullptr)
        return PLD_E_INVALIDARG;
    *out = nullptr;
    if (m_next >= m_adapters.size())
        return PLD_S_NO_MORE;
    try
    {
        IAdapterInterface* adapter = nullptr;
        const BRXRESULT r = NewObject<CAdapter>(&adapter, m_adapters[m_next]);
        if (BRX_FAILED(r))
            return r;
        ++m_next;
        *out = adapter;
        return PLD_S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return PLD_E_OUTOFMEMORY;
    }
}

PLDResult CAdapterEnum::Reset()
{
    m_next = 0;
    return PLD_S_OK;
}

PLDResult CIPAddressEnum::GetCount(DWORD* count)
{
    if (count == nullptr)
        return PLD_E_INVALIDARG;
    *count = static_cast<DWORD>(m_addresses.size());
    return PLD_S_OK;
}

PLDResult CIPAddressEnum::Next(IIPAddress** out)
{
    if (out == nullptr)
        return PLD_E_INVALIDARG;
    *out = nullptr;
    if (m_next >= m_addresses.size())
        return PLD_S_NO_MORE;
    CIPAddress* address = nullptr;
    const BRXRESULT r = NewObject<CIPAddress>(&address);
    if (BRX_FAILED(r))
        return r;
    address->SetIPv4(m_addresses[m_next].address);
    address->SetPrefixLength(m_addresses[m_next].prefix);
    ++m_next;
    *out = address;
    return PLD_S_OK;
}

PLDResult CIPAddressEnum::Reset()
{
    m_next = 0;
    return PLD_S_OK;
}
} // namespace brxneti
