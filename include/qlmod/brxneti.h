// The network-driver services of BrxNeti.dll as their callers see them: the services
// object, the network-information object, adapters and IPv4/IPv6 address objects.
//
// Results are PLDResults (negative means failure) except where an operation of the object
// model is named (CreateObject answers a BRXRESULT). Enumerators end with PLD_S_NO_MORE.
#pragma once

#include "qlmod/object_model.h"
#include "qlmod/string_object.h"

namespace brxneti
{
using PLDResult = uint32_t;

constexpr PLDResult PLD_S_OK = 0x00010000u;
constexpr PLDResult PLD_S_FALSE = 0x00010001u;
// An enumerator has nothing more to give.
constexpr PLDResult PLD_S_NO_MORE = 0x00000002u;
constexpr PLDResult PLD_E_OUTOFMEMORY = 0x80010201u;
constexpr PLDResult PLD_E_INVALIDARG = 0x80010203u;
constexpr PLDResult PLD_E_FAIL = 0x80000401u;
constexpr PLDResult PLD_E_BUFFER_TOO_SMALL = 0x80000407u;
constexpr PLDResult PLD_E_NOT_INITIALIZED = 0x80000409u;
constexpr PLDResult PLD_E_NOT_FOUND = 0x8000040Bu;
constexpr PLDResult PLD_E_UNEXPECTED = 0x8001FFFFu;

// Address types.
constexpr DWORD PLD_ADDRESS_NONE = 0;
constexpr DWORD PLD_ADDRESS_IPV4 = 1;
constexpr DWORD PLD_ADDRESS_IPV6 = 2;

// Adapter properties.
constexpr DWORD PLD_PROP_NAME = 1;             // string: the interface name
constexpr DWORD PLD_PROP_ID = 2;               // string: the adapter identifier, a GUID in braces
constexpr DWORD PLD_PROP_PHYSICAL_ADDRESS = 5; // binary: the hardware address, first octet first

// The client name the component passes to Init.
constexpr const wchar_t* PLD_CLIENT_BRXNET = L"PLD_CLIENT_BRXNET";

constexpr GUID CLSID_BrxNetServices = win::MakeGuid("1A3783D3-ACD3-4177-B26A-701CAB81064F");
constexpr GUID CLSID_NetInfo = win::MakeGuid("F6EAC1FA-067D-4BBD-A00F-D3AE6B441AF5");
constexpr GUID CLSID_IPAddress = win::MakeGuid("839AABD1-4DB9-4704-B434-6B686B6EC1BE");
} // namespace brxneti

// One IPv4 or IPv6 address (with an optional prefix length).
struct IIPAddress : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("E5B92FE1-5E17-4B12-872D-7E255372B2C3");
    using Base = IBrxBase;

    // PLD_S_OK when an address is set, PLD_S_FALSE when not.
    virtual brxneti::PLDResult IsSet() = 0;              // slot 3
    virtual brxneti::PLDResult GetType(DWORD* type) = 0; // slot 4
    // PLD_S_OK when both hold the same address (prefixes are not compared), else PLD_S_FALSE.
    virtual brxneti::PLDResult Compare(IIPAddress* other) = 0;     // slot 5
    virtual brxneti::PLDResult GetIPv4(DWORD* networkOrder) = 0;   // slot 6
    virtual brxneti::PLDResult GetIPv6(BYTE* bytes16) = 0;         // slot 7
    virtual brxneti::PLDResult GetPrefixLength(DWORD* prefix) = 0; // slot 8
    virtual brxneti::PLDResult SetIPv4(DWORD networkOrder) = 0;    // slot 9
    virtual brxneti::PLDResult SetIPv6(const BYTE* bytes16) = 0;   // slot 10
    virtual brxneti::PLDResult SetPrefixLength(DWORD prefix) = 0;  // slot 11
    virtual brxneti::PLDResult Clear() = 0;                        // slot 12
    // Dotted IPv4 or textual IPv6; anything else is PLD_E_INVALIDARG and changes nothing.
    virtual brxneti::PLDResult SetFromString(const wchar_t* text) = 0; // slot 13
    virtual brxneti::PLDResult SetFromStringA(const char* text) = 0;   // slot 14
    // The text of the address into a buffer of *cchBuffer characters (terminator included).
    virtual brxneti::PLDResult GetStringW(wchar_t* buffer, DWORD* cchBuffer) = 0; // slot 15
    virtual brxneti::PLDResult IsLoopback() = 0;                                  // slot 16
    // PLD_S_OK when other lies in this address's network (this prefix length).
    virtual brxneti::PLDResult IsInSameSubnet(IIPAddress* other) = 0; // slot 17
    // A new address object with the same value.
    virtual brxneti::PLDResult Clone(IIPAddress** out) = 0;         // slot 18
    virtual brxneti::PLDResult GetString(zbLib::IString** out) = 0; // slot 19
};

struct IIPAddressEnum : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("28750F26-DB3E-4489-9481-D1BB85703D8A");
    using Base = IBrxBase;

    virtual brxneti::PLDResult GetCount(DWORD* count) = 0; // slot 3
    virtual brxneti::PLDResult Next(IIPAddress** out) = 0; // slot 4: PLD_S_NO_MORE at the end
    virtual brxneti::PLDResult Reset() = 0;                // slot 5
};

struct IAdapter : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("DC718BD1-BA04-4660-8295-079BB284EDE2");
    using Base = IBrxBase;

    virtual brxneti::PLDResult GetIPAddressEnumerator(IIPAddressEnum** out) = 0; // slot 3
    // *cbBuffer in: room; out: the property's size (PLD_E_BUFFER_TOO_SMALL when short).
    virtual brxneti::PLDResult GetBinaryProperty(DWORD id, BYTE* buffer, DWORD* cbBuffer) = 0; // slot 4
    virtual brxneti::PLDResult GetStringProperty(DWORD id, zbLib::IString** out) = 0;          // slot 5
};

// The adapter's further operations.
struct IAdapterInterface : IAdapter
{
    static constexpr GUID IID = win::MakeGuid("95902951-8A3F-4FCB-9E03-631165C499DE");
    using Base = IAdapter;

    virtual brxneti::PLDResult GetInterfaceIndex(DWORD* index) = 0; // slot 6
    // The hardware address as a MAC number (first octet most significant of the low 48 bits).
    virtual brxneti::PLDResult GetMACAddress(QWORD* mac) = 0;       // slot 7
    virtual brxneti::PLDResult GetIPAddressCount(DWORD* count) = 0; // slot 8
    // PLD_S_OK when the interface is up, PLD_S_FALSE when not.
    virtual brxneti::PLDResult IsUp() = 0; // slot 9
    // PLD_S_OK when the address is one of the adapter's own, PLD_S_FALSE when not.
    virtual brxneti::PLDResult HasIPAddress(IIPAddress* ip) = 0; // slot 10
    // The MAC that belongs to the address on this adapter: the adapter's own for one of its
    // addresses, else the kernel's neighbour entry on this interface; PLD_E_NOT_FOUND if none.
    virtual brxneti::PLDResult GetMACAddressForIP(IIPAddress* ip, QWORD* mac) = 0; // slot 11
};

struct IAdapterEnum : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("FA1E56F6-456A-4147-B52C-34BFC9D482B2");
    using Base = IBrxBase;

    virtual brxneti::PLDResult GetCount(DWORD* count) = 0; // slot 3
    virtual brxneti::PLDResult Next(IAdapter** out) = 0;   // slot 4: PLD_S_NO_MORE at the end
    virtual brxneti::PLDResult Reset() = 0;                // slot 5
};

// The network-information object: a snapshot of the machine's adapters at each call.
struct INetInfo : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("DD1712E9-5F44-4DF2-885C-58E8778D5938");
    using Base = IBrxBase;

    virtual brxneti::PLDResult GetAdapterEnumerator(IAdapterEnum** out) = 0; // slot 3
};

struct IBrxNetServices : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("57907FD2-C574-4E01-9287-32CBA098FBB1");
    using Base = IBrxBase;

    // Must come first; the client name is kept for the services' trace lines.
    virtual brxneti::PLDResult Init(const wchar_t* clientName) = 0; // slot 3
    // The objects of the services: CLSID_NetInfo and CLSID_IPAddress.
    virtual BRXRESULT CreateObject(REFCLSID clsid, REFIID iid, void** ppv) = 0; // slot 4
};
