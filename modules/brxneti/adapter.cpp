#include "modules/brxneti/adapter.h"

#include "core/guid_text.h"
#include "core/trace.h"
#include "modules/brxneti/enumerators.h"
#include "modules/brxneti/ip_address.h"
#include "modules/brxneti/new_object.h"
#include "platform/win/win_errors.h"

#include <cstring>
#include <new>
#include <string>

namespace brxneti
{
namespace
{
// The IPv4 address of an address object, in network order.
bool IPv4Of(IIPAddress* ip, DWORD& address)
{
    DWORD type = 0;
    std::array<BYTE, 16> bytes{};
    if (!ReadAddress(ip, type, bytes) || type != PLD_ADDRESS_IPV4)
        return false;
    std::memcpy(&address, bytes.data(), 4);
    return true;
}
} // namespace

PLDResult CAdapter::GetIPAddressEnumerator(IIPAddressEnum** out)
{
    try
    {
        return NewObject<CIPAddressEnum>(out, m_record.ipv4);
    }
    catch (const std::bad_alloc&)
    {
        return PLD_E_OUTOFMEMORY;
    }
}

PLDResult CAdapter::GetBinaryProperty(DWORD id, BYTE* buffer, DWORD* cbBuffer)
{
    if (cbBuffer == nullptr)
        return PLD_E_INVALIDARG;
    if (id != PLD_PROP_PHYSICAL_ADDRESS)
        return PLD_E_NOT_FOUND;
    const DWORD needed = static_cast<DWORD>(m_record.mac.size());
    if (buffer == nullptr || *cbBuffer < needed)
    {
        *cbBuffer = needed;
        return PLD_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, m_record.mac.data(), needed);
    *cbBuffer = needed;
    return PLD_S_OK;
}

PLDResult CAdapter::GetStringProperty(DWORD id, zbLib::IString** out)
{
    if (out == nullptr)
        return PLD_E_INVALIDARG;
    *out = nullptr;
    try
    {
        if (id == PLD_PROP_NAME)
            return BRX_FAILED(zbLib::CreateString(m_record.name.c_str(), out)) ? PLD_E_OUTOFMEMORY : PLD_S_OK;
        if (id == PLD_PROP_ID)
        {
            GUID guid = {};
            std::wstring text;
            if (!AdapterIdFromName(m_record.name, guid) || FAILED(rv::utils::GUIDToString(guid, text)))
            {
                TraceError(L"No identifier for adapter %hs", m_record.name);
                return PLD_E_FAIL;
            }
            return BRX_FAILED(zbLib::CreateString(text.c_str(), out)) ? PLD_E_OUTOFMEMORY : PLD_S_OK;
        }
        return PLD_E_NOT_FOUND;
    }
    catch (const std::bad_alloc&)
    {
        return PLD_E_OUTOFMEMORY;
    }
}

PLDResult CAdapter::GetInterfaceIndex(DWORD* index)
{
    if (index == nullptr)
        return PLD_E_INVALIDARG;
    *index = m_record.index;
    return PLD_S_OK;
}

PLDResult CAdapter::GetMACAddress(QWORD* mac)
{
    if (mac == nullptr)
        return PLD_E_INVALIDARG;
    *mac = MacToNumber(m_record.mac);
    return PLD_S_OK;
}

PLDResult CAdapter::GetIPAddressCount(DWORD* count)
{
    if (count == nullptr)
        return PLD_E_INVALIDARG;
    *count = static_cast<DWORD>(m_record.ipv4.size());
    return PLD_S_OK;
}

PLDResult CAdapter::IsUp()
{
    return m_record.up ? PLD_S_OK : PLD_S_FALSE;
}

PLDResult CAdapter::HasIPAddress(IIPAddress* ip)
{
    DWORD address = 0;
    if (ip == nullptr)
        return PLD_E_INVALIDARG;
    if (!IPv4Of(ip, address))
        return PLD_S_FALSE;
    for (const IPv4Entry& entry : m_record.ipv4)
        if (entry.address == address)
            return PLD_S_OK;
    return PLD_S_FALSE;
}

PLDResult CAdapter::GetMACAddressForIP(IIPAddress* ip, QWORD* mac)
{
    if (ip == nullptr || mac == nullptr)
        return PLD_E_INVALIDARG;
    DWORD address = 0;
    if (!IPv4Of(ip, address))
        return PLD_E_INVALIDARG;
    if (HasIPAddress(ip) == PLD_S_OK)
    {
        *mac = MacToNumber(m_record.mac);
        return PLD_S_OK;
    }
    std::array<BYTE, 6> neighbour{};
    try
    {
        if (!FindNeighbourMAC(address, m_record.name, neighbour))
            return PLD_E_NOT_FOUND;
    }
    catch (const std::bad_alloc&)
    {
        return PLD_E_OUTOFMEMORY;
    }
    *mac = MacToNumber(neighbour);
    return PLD_S_OK;
}
} // namespace brxneti
