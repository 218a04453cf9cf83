// The IP-address object of the network-driver services, as far as discovery uses it. Its
// results are PLDResult codes (negative means failure). Slots the component never calls
// are declared only to keep the table in its order.
#pragma once

#include "platform/zblib/string_object.h"

using PLDResult = int32_t;
constexpr PLDResult PLD_S_OK = 0;
// Compare: the two addresses are equal.
constexpr PLDResult PLD_S_EQUAL = 0x10000;

constexpr DWORD kIPAddressTypeIPv4 = 1;
constexpr DWORD kIPAddressTypeIPv6 = 2;

struct IIPAddress : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("E5B92FE1-5E17-4B12-872D-7E255372B2C3");
    using Base = IBrxBase;

    virtual PLDResult Slot3() = 0;
    virtual PLDResult GetAddressType(DWORD* pType) = 0; // slot 4
    virtual PLDResult Compare(IIPAddress* pOther) = 0;  // slot 5: PLD_S_EQUAL when equal
    virtual PLDResult Slot6() = 0;
    virtual PLDResult Slot7() = 0;
    virtual PLDResult Slot8() = 0;
    virtual PLDResult InitializeNO(DWORD ipv4NetworkOrder) = 0; // slot 9
    virtual PLDResult Slot10() = 0;
    virtual PLDResult Slot11() = 0;
    virtual PLDResult Slot12() = 0;
    virtual PLDResult Decode(const wchar_t* text) = 0; // slot 13: from dotted text
    virtual PLDResult Slot14() = 0;
    virtual PLDResult Slot15() = 0;
    virtual PLDResult Slot16() = 0;
    virtual PLDResult Slot17() = 0;
    virtual PLDResult Slot18() = 0;
    virtual PLDResult Encode(zbLib::IString** ppText) = 0; // slot 19: its text, one reference
};

// The class identifier of the IP-address object in the network-driver services module.
constexpr GUID CLSID_BrxIPAddress = win::MakeGuid("839AABD1-4DB9-4704-B434-6B686B6EC1BE");
