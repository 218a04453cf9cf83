#include "discover/ipv4_address.h"

#include "platform/zblib/text_convert.h"

#include <arpa/inet.h>

#include <memory>

namespace rv::discover
{
HRESULT CIPv4Address::Create(IIPAddress** ppIP)
{
    if (ppIP == nullptr)
        return E_INVALIDARG;
    *ppIP = nullptr;
    std::unique_ptr<CIPv4Address> object;
    try
    {
        object = std::make_unique<CIPv4Address>();
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    object->AddRef();
    *ppIP = object.release();
    return S_OK;
}

PLDResult CIPv4Address::GetAddressType(DWORD* pType)
{
    if (pType == nullptr)
        return E_POINTER;
    *pType = kIPAddressTypeIPv4;
    return PLD_S_OK;
}

PLDResult CIPv4Address::Compare(IIPAddress* pOther)
{
    if (pOther == nullptr)
        return E_POINTER;
    SmartPtr<zbLib::IString> mine;
    SmartPtr<zbLib::IString> theirs;
    std::wstring a;
    std::wstring b;
    if (Encode(mine.GetAddressOf()) < 0 || pOther->Encode(theirs.GetAddressOf()) < 0 ||
        !zbLib::StringToWide(mine.Get(), a) || !zbLib::StringToWide(theirs.Get(), b))
        return E_FAIL;
    return a == b ? PLD_S_EQUAL : PLD_S_OK;
}

PLDResult CIPv4Address::InitializeNO(DWORD ipv4NetworkOrder)
{
    m_address = ipv4NetworkOrder;
    m_set = true;
    return PLD_S_OK;
}

PLDResult CIPv4Address::Decode(const wchar_t* text)
{
    std::string narrow;
    if (text == nullptr || !zbLib::WideToNarrow(text, narrow))
        return E_INVALIDARG;
    in_addr address{};
    if (inet_pton(AF_INET, narrow.c_str(), &address) != 1)
        return E_INVALIDARG;
    return InitializeNO(address.s_addr);
}

PLDResult CIPv4Address::Encode(zbLib::IString** ppText)
{
    if (ppText == nullptr)
        return E_POINTER;
    *ppText = nullptr;
    if (!m_set)
        return E_FAIL;
    in_addr address{};
    address.s_addr = m_address;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr)
        return E_FAIL;
    if (BRX_FAILED(zbLib::CreateString(text, ppText)) || *ppText == nullptr)
        return E_OUTOFMEMORY;
    return PLD_S_OK;
}
} // namespace rv::discover
