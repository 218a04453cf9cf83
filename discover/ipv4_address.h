// An IPv4 address object of our own, used by discovery wherever the network-driver
// services module is not plugged in (see CServerUtils::SetIPAddressCreator).
#pragma once

#include "core/object_impl.h"
#include "discover/ip_address.h"
#include "platform/win/win_errors.h"

namespace rv::discover
{
class CIPv4Address final : public CObjectImpl<CObjectBase, IIPAddress>
{
public:
    // A new, unset address with one reference in *ppIP.
    static HRESULT Create(IIPAddress** ppIP);

    PLDResult Slot3() override { return kNotImplemented; }
    PLDResult GetAddressType(DWORD* pType) override;
    PLDResult Compare(IIPAddress* pOther) override;
    PLDResult Slot6() override { return kNotImplemented; }
    PLDResult Slot7() override { return kNotImplemented; }
    PLDResult Slot8() override { return kNotImplemented; }
    PLDResult InitializeNO(DWORD ipv4NetworkOrder) override;
    PLDResult Slot10() override { return kNotImplemented; }
    PLDResult Slot11() override { return kNotImplemented; }
    PLDResult Slot12() override { return kNotImplemented; }
    PLDResult Decode(const wchar_t* text) override;
    PLDResult Slot14() override { return kNotImplemented; }
    PLDResult Slot15() override { return kNotImplemented; }
    PLDResult Slot16() override { return kNotImplemented; }
    PLDResult Slot17() override { return kNotImplemented; }
    PLDResult Slot18() override { return kNotImplemented; }
    PLDResult Encode(zbLib::IString** ppText) override;

private:
    static constexpr PLDResult kNotImplemented = E_NOTIMPL;

    bool m_set = false;
    DWORD m_address = 0; // network order
};
} // namespace rv::discover
