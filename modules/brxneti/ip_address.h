// An IPv4 or IPv6 address object. Shared by BrxNeti.dll and rvcore.dll; each module counts
// its own. An object is used by one thread at a time while it is being changed.
#pragma once

#include "core/object_impl.h"
#include "qlmod/brxneti.h"

#include <array>
#include <string>

namespace brxneti
{
class CIPAddress final : public rv::CObjectImpl<rv::CObjectBase, IIPAddress>
{
public:
    CIPAddress() = default;

    PLDResult IsSet() override;
    PLDResult GetType(DWORD* type) override;
    PLDResult Compare(IIPAddress* other) override;
    PLDResult GetIPv4(DWORD* networkOrder) override;
    PLDResult GetIPv6(BYTE* bytes16) override;
    PLDResult GetPrefixLength(DWORD* prefix) override;
    PLDResult SetIPv4(DWORD networkOrder) override;
    PLDResult SetIPv6(const BYTE* bytes16) override;
    PLDResult SetPrefixLength(DWORD prefix) override;
    PLDResult Clear() override;
    PLDResult SetFromString(const wchar_t* text) override;
    PLDResult SetFromStringA(const char* text) override;
    PLDResult GetStringW(wchar_t* buffer, DWORD* cchBuffer) override;
    PLDResult IsLoopback() override;
    PLDResult IsInSameSubnet(IIPAddress* other) override;
    PLDResult Clone(IIPAddress** out) override;
    PLDResult GetString(zbLib::IString** out) override;

    // The text form into text (room for the longest IPv6 form); false when no address is set.
    bool TextInto(char* text, size_t size) const;

private:
    DWORD m_type = PLD_ADDRESS_NONE;
    std::array<BYTE, 16> m_bytes{};
    DWORD m_prefix = 0;
};

// The value of any address object, through its interface: type and bytes (4 or 16 used).
bool ReadAddress(IIPAddress* address, DWORD& type, std::array<BYTE, 16>& bytes);
} // namespace brxneti
