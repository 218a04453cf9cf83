// The objects of rvcore.dll as their callers see them: the product's options and the
// network address of a machine (its MAC and its IP addresses).
#pragma once

#include "qlmod/brxneti.h"
#include "qlmod/kvc.h"
#include "qlmod/string_object.h"

namespace rvcore
{
// Keys of the options collection.
constexpr DWORD OPTION_PORT = 0;             // DWORD: the listen port
constexpr DWORD OPTION_NETWORK_PASSWORD = 1; // string object: base64 of a protected blob

// Where the options live in the settings store, and their value names.
constexpr const wchar_t* kOptionsPath = L"Ravexa\\Quillon\\Options";
constexpr const wchar_t* kPortValue = L"Port";
constexpr const wchar_t* kNetworkPasswordValue = L"NetworkPassword";

// A value that is not stored.
constexpr BRXRESULT RVCORE_E_NOT_FOUND = 0x80000100u;
} // namespace rvcore

// The product's options, read from and written to the settings store at each call.
struct IOptions : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("B7AD133F-DC74-4E9F-A386-F03F43085D65");
    using Base = IBrxBase;

    virtual BRXRESULT GetPort(DWORD* port) = 0; // slot 3: RVCORE_E_NOT_FOUND when unset
    // Ports 1 to 65535.
    virtual BRXRESULT SetPort(DWORD port) = 0; // slot 4
    // The stored text: base64 of a protected blob.
    virtual BRXRESULT GetNetworkPassword(zbLib::IString** out) = 0; // slot 5
    // Only text that opens as a protected blob on this machine is stored (the plaintext
    // never is); anything else is BRX_E_INVALIDARG.
    virtual BRXRESULT SetNetworkPassword(const wchar_t* protectedText) = 0; // slot 6
    virtual BRXRESULT ClearPort() = 0;                                      // slot 7
    virtual BRXRESULT ClearNetworkPassword() = 0;                           // slot 8
    // Writes keys 0 and 1 that the collection holds, in one commit (checked as above).
    virtual BRXRESULT SetOptions(zbLib::KVC* options) = 0; // slot 9
    // BRX_S_OK when the key is stored, BRX_S_FALSE when not.
    virtual BRXRESULT HasOption(DWORD key) = 0; // slot 10
    // A new collection with the stored options (keys absent when unset).
    virtual BRXRESULT GetOptions(zbLib::KVC** out) = 0; // slot 11
};

// A machine's network address: its MAC and its IP addresses, in the order added.
struct INetworkAddress : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("51CABC75-0A28-4772-B143-2610B8001790");
    using Base = IBrxBase;

    virtual BRXRESULT GetMAC(QWORD* mac) = 0;       // slot 3
    virtual BRXRESULT GetIPCount(DWORD* count) = 0; // slot 4
    virtual BRXRESULT RemoveAllIPs() = 0;           // slot 5
    virtual BRXRESULT SetMAC(QWORD mac) = 0;        // slot 6
    // BRX_S_FALSE when the address is held already; BRX_E_INVALIDARG for bad text.
    virtual BRXRESULT AddIP(const wchar_t* address) = 0; // slot 7
    // A new address object with the value (one reference).
    virtual BRXRESULT GetIP(DWORD index, IIPAddress** out) = 0; // slot 8
};

namespace rvcore
{
constexpr GUID CLSID_Options = IOptions::IID;
constexpr GUID CLSID_NetworkAddress = INetworkAddress::IID;
} // namespace rvcore
