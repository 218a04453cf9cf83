#include "modules/brxneti/ip_address.h"

#include "modules/brxneti/new_object.h"
#include "platform/zblib/text_convert.h"

#include <arpa/inet.h>
#include <cstring>
#include <cwchar>

namespace brxneti
{
namespace
{
size_t AddressSize(DWORD type)
{
    return type == PLD_ADDRESS_IPV4 ? 4 : type == PLD_ADDRESS_IPV6 ? 16 : 0;
}
} // namespace

bool ReadAddress(IIPAddress* address, DWORD& type, std::array<BYTE, 16>& bytes)
{
    bytes.fill(0);
    if (address == nullptr || address->GetType(&type) != PLD_S_OK)
        return false;
    if (type == PLD_ADDRESS_IPV4)
    {
        DWORD v4 = 0;
        if (address->GetIPv4(&v4) != PLD_S_OK)
            return false;
        std::memcpy(bytes.data(), &v4, 4); // network order stays network order
        return true;
    }
    return type == PLD_ADDRESS_IPV6 && address->GetIPv6(bytes.data()) == PLD_S_OK;
}

PLDResult CIPAddress::IsSet()
{
    return m_type != PLD_ADDRESS_NONE ? PLD_S_OK : PLD_S_FALSE;
}

PLDResult CIPAddress::GetType(DWORD* type)
{
    if (type == nullptr)
        return PLD_E_INVALIDARG;
    *type = m_type;
    return PLD_S_OK;
}

PLDResult CIPAddress::Compare(IIPAddress* other)
{
    DWORD type = 0;
    std::array<BYTE, 16> bytes{};
    if (m_type == PLD_ADDRESS_NONE || !ReadAddress(other, type, bytes))
        return other == nullptr ? PLD_E_INVALIDARG : PLD_S_FALSE;
    return type == m_type && std::memcmp(bytes.data(), m_bytes.data(), AddressSize(m_type)) == 0
               ? PLD_S_OK
               : PLD_S_FALSE;
}

PLDResult CIPAddress::GetIPv4(DWORD* networkOrder)
{
    if (networkOrder == nullptr)
        return PLD_E_INVALIDARG;
    if (m_type != PLD_ADDRESS_IPV4)
        return PLD_E_NOT_FOUND;
    std::memcpy(networkOrder, m_bytes.data(), 4);
    return PLD_S_OK;
}

PLDResult CIPAddress::GetIPv6(BYTE* bytes16)
{
    if (bytes16 == nullptr)
        return PLD_E_INVALIDARG;
    if (m_type != PLD_ADDRESS_IPV6)
        return PLD_E_NOT_FOUND;
    std::memcpy(bytes16, m_bytes.data(), 16);
    return PLD_S_OK;
}

PLDResult CIPAddress::GetPrefixLength(DWORD* prefix)
{
    if (prefix == nullptr)
        return PLD_E_INVALIDARG;
    *prefix = m_prefix;
    return PLD_S_OK;
}

PLDResult CIPAddress::SetIPv4(DWORD networkOrder)
{
    m_bytes.fill(0);
    std::memcpy(m_bytes.data(), &networkOrder, 4);
    m_type = PLD_ADDRESS_IPV4;
    m_prefix = 32;
    return PLD_S_OK;
}

PLDResult CIPAddress::SetIPv6(const BYTE* bytes16)
{
    if (bytes16 == nullptr)
        return PLD_E_INVALIDARG;
    std::memcpy(m_bytes.data(), bytes16, 16);
    m_type = PLD_ADDRESS_IPV6;
    m_prefix = 128;
    return PLD_S_OK;
}

PLDResult CIPAddress::SetPrefixLength(DWORD prefix)
{
    if (m_type == PLD_ADDRESS_NONE || prefix > AddressSize(m_type) * 8)
        return PLD_E_INVALIDARG;
    m_prefix = prefix;
    return PLD_S_OK;
}

PLDResult CIPAddress::Clear()
{
    m_type = PLD_ADDRESS_NONE;
    m_bytes.fill(0);
    m_prefix = 0;
    return PLD_S_OK;
}

PLDResult CIPAddress::SetFromString(const wchar_t* text)
{
    std::string narrow;
    if (text == nullptr || !zbLib::WideToNarrow(text, narrow))
        return PLD_E_INVALIDARG;
    return SetFromStringA(narrow.c_str());
}

PLDResult CIPAddress::SetFromStringA(const char* text)
{
    if (text == nullptr)
        return PLD_E_INVALIDARG;
    in_addr v4 = {};
    if (inet_pton(AF_INET, text, &v4) == 1)
        return SetIPv4(v4.s_addr);
    in6_addr v6 = {};
    if (inet_pton(AF_INET6, text, &v6) == 1)
        return SetIPv6(v6.s6_addr);
    return PLD_E_INVALIDARG;
}

bool CIPAddress::TextInto(char* text, size_t size) const
{
    const int family = m_type == PLD_ADDRESS_IPV4 ? AF_INET : AF_INET6;
    return m_type != PLD_ADDRESS_NONE &&
           inet_ntop(family, m_bytes.data(), text, static_cast<socklen_t>(size)) != nullptr;
}

PLDResult CIPAddress::GetStringW(wchar_t* buffer, DWORD* cchBuffer)
{
    if (cchBuffer == nullptr)
        return PLD_E_INVALIDARG;
    char text[INET6_ADDRSTRLEN] = {};
    if (!TextInto(text, sizeof(text)))
        return PLD_E_NOT_FOUND;
    const size_t length = std::strlen(text); // ASCII only
    const DWORD needed = static_cast<DWORD>(length + 1);
    if (buffer == nullptr || *cchBuffer < needed)
    {
        *cchBuffer = needed;
        return PLD_E_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < length; ++i)
        buffer[i] = static_cast<wchar_t>(text[i]);
    buffer[length] = L'\0';
    *cchBuffer = needed;
    return PLD_S_OK;
}

PLDResult CIPAddress::IsLoopback()
{
    if (m_type == PLD_ADDRESS_IPV4)
        return m_bytes[0] == 127 ? PLD_S_OK : PLD_S_FALSE;
    if (m_type == PLD_ADDRESS_IPV6)
    {
        static const BYTE kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(m_bytes.data(), kLoopback, 16) == 0 ? PLD_S_OK : PLD_S_FALSE;
    }
    return PLD_S_FALSE;
}

PLDResult CIPAddress::IsInSameSubnet(IIPAddress* other)
{
    DWORD type = 0;
    std::array<BYTE, 16> bytes{};
    if (other == nullptr)
        return PLD_E_INVALIDARG;
    if (m_type == PLD_ADDRESS_NONE || !ReadAddress(other, type, bytes) || type != m_type)
        return PLD_S_FALSE;
    DWORD bits = m_prefix;
    for (size_t i = 0; i < AddressSize(m_type) && bits > 0; ++i)
    {
        const BYTE mask = bits >= 8 ? 0xFF : static_cast<BYTE>(0xFF << (8 - bits));
        if ((m_bytes[i] & mask) != (bytes[i] & mask))
            return PLD_S_FALSE;
        bits = bits >= 8 ? bits - 8 : 0;
    }
    return PLD_S_OK;
}

PLDResult CIPAddress::Clone(IIPAddress** out)
{
    if (out == nullptr)
        return PLD_E_INVALIDARG;
    CIPAddress* copy = nullptr;
    const BRXRESULT r = NewObject<CIPAddress>(&copy);
    if (BRX_FAILED(r))
    {
        *out = nullptr;
        return r;
    }
    copy->m_type = m_type;
    copy->m_bytes = m_bytes;
    copy->m_prefix = m_prefix;
    *out = copy;
    return PLD_S_OK;
}

PLDResult CIPAddress::GetString(zbLib::IString** out)
{
    if (out == nullptr)
        return PLD_E_INVALIDARG;
    *out = nullptr;
    char text[INET6_ADDRSTRLEN] = {};
    if (!TextInto(text, sizeof(text)))
        return PLD_E_NOT_FOUND;
    return BRX_FAILED(zbLib::CreateString(text, out)) ? PLD_E_OUTOFMEMORY : PLD_S_OK;
}
} // namespace brxneti
