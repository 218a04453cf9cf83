// Discovery as a host sees it: the network-discovery object that starts and stops it, the
// callback that hears of paired machines and of the end of discovery, the optional packet
// callback, and the key numbers of the collections that pass between them.
#pragma once

#include "qlmod/brxneti.h"
#include "qlmod/class_ids.h"
#include "qlmod/kvc.h"
#include "qlmod/result_codes.h"
#include "qlmod/rvcore.h"

namespace rv::discover
{
// The discovery settings: the host's parameters under these ids, completed by the component.
enum DMSettings : DWORD
{
    eDMSettings_Timeout = 0,                   // DWORD seconds, default 1800
    eDMSettings_EncryptedPassword = 1,         // string object: the protected network password
    eDMSettings_ListenPort = 2,                // DWORD, required (else the product options' port)
    eDMSettings_SendPort = 3,                  // DWORD, default the listen port
    eDMSettings_BroadcastAdvertise = 5,        // bool, default false
    eDMSettings_BindSenderIP = 0x400,          // bool, default true
    eDMSettings_IgnoreOwnPackets = 0x401,      // bool, default true
    eDMSettings_Password = 0x402,              // string object: the network password in the clear
    eDMSettings_ReadBuffer = 0x403,            // persisted, DWORD bytes, default 512
    eDMSettings_SocketReadableTimeout = 0x404, // persisted, DWORD milliseconds, default 1000
    eDMSettings_MaxQueueLength = 0x405,        // persisted, DWORD tasks, default 2048
    eDMSettings_SaltSize = 0x406,              // persisted, DWORD bytes, default 10
    eDMSettings_CheckSameSubnet = 0x407,       // persisted, DWORD (nonzero: on), default 1
    eDMSettings_BadPacketsThreshold = 0x408,   // persisted, DWORD, default 100
    eDMSettings_FailedAuthorizeLeeway = 0x409, // persisted, DWORD, default 50
    eDMSettings_AdvertiseFrequency = 0x40a,    // persisted, DWORD seconds, default 5
    eDMSettings_SRPIndex = 0x40b,              // persisted, DWORD, default 4
    eDMSettings_ThrottleThreshold = 0x40c,     // persisted, DWORD, default 20
    eDMSettings_ThrottleDuration = 0x40d,      // persisted, DWORD seconds, default 1
    eDMSettings_LocalCertHash = 0x40e,         // memory object, written at each start
    eDMSettings_LocalMachineID = 0x40f,        // memory object, written at each start
    eDMSettings_LocalMAC = 0x410,              // QWORD: the adapter's address, first octet lowest
    eDMSettings_LocalMACSize = 0x411,          // DWORD bytes of that address
    eDMSettings_LocalIPList = 0x412,           // IVC of IIPAddress: the local IPv4 addresses
};

// The attributes of a paired machine, handed to IDiscoveryCallback::OnNodeDiscovered.
enum NodeAttributesKVC : DWORD
{
    eNodeAttr_NodeClass = 3, // DWORD, eNodeClass_Desktop
    eNodeAttr_MachineID = 7, // memory object, 16 bytes
    eNodeAttr_CertHash = 8,  // memory object
};
enum NodeClass : DWORD
{
    eNodeClass_Desktop = 1,
};

// One datagram shown to IDiscoveryPacketCallback.
enum PacketDataKVC : DWORD
{
    ePacketData_IP = 0,    // string object: the peer's IPv4 address (absent when unknown)
    ePacketData_Port = 1,  // DWORD: the peer's UDP port
    ePacketData_Bytes = 2, // memory object: the datagram exactly as received or as it will be sent
};

// The reasons that OnError carries in key 1 of its error information (qlmod/error_info.h).
constexpr HRESULT HRESULT_DISCOVERY_STOPPED = HRESULT_FROM_WIN32(ERROR_CANCELLED); // 0x800704C7
constexpr HRESULT HRESULT_DISCOVERY_TIMED_OUT = HRESULT_FROM_WIN32(ERROR_TIMEOUT); // 0x800705B4

// Implemented by the host. Both calls come on the component's discovery threads.
struct IDiscoveryCallback : IBrxBase
{
    using Base = IBrxBase;

    // A machine has completed pairing with this one.
    virtual HRESULT OnNodeDiscovered(INetworkAddress* pNetworkAddress, zbLib::KVC* pAttributes) = 0; // slot 3
    // Discovery has ended, or the initial setup failed (qlmod/error_info.h).
    virtual HRESULT OnError(zbLib::KVC* pErrorInfo) = 0; // slot 4
};

// Optionally answered by the host's callback object: shown every datagram received and every
// reply before it is sent. IDiscoveryCallback has no identifier of its own, so this interface
// is found only under its own.
struct IDiscoveryPacketCallback : IDiscoveryCallback
{
    static constexpr GUID IID = win::MakeGuid("38BFA015-D798-4C9D-803A-22EF52457E64");
    using Base = IBrxBase;

    // 1 (S_FALSE): do not send this reply.
    virtual HRESULT OnSendingPacket(zbLib::KVC* pPacketData) = 0; // slot 5
    // The result is not used.
    virtual HRESULT OnPacketReceived(zbLib::KVC* pPacketData) = 0; // slot 6
};

// Discovery bound to an IPv4 address (or to any address, with BindSenderIP false).
struct INetworkDiscovery : IBrxBase
{
    // Also one of the two class identifiers of the network-discovery object.
    static constexpr GUID IID = win::MakeGuid("889E34D5-24F8-4886-906E-39FF2172796A");
    using Base = IBrxBase;

    virtual HRESULT Start(IIPAddress* pBindIP, zbLib::KVC* pParams,
                          IDiscoveryCallback* pCallback) = 0; // slot 3
};

// Discovery on a network adapter: its first IPv4 address, its MAC and the local addresses.
struct IAdapterDiscovery : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("9F931927-8F22-4E89-A92B-40FE9D2F0D1A");
    using Base = IBrxBase;

    virtual HRESULT Start(IAdapter* pAdapter, zbLib::KVC* pParams,
                          IDiscoveryCallback* pCallback) = 0; // slot 3
    virtual HRESULT Stop() = 0;                               // slot 4
};
} // namespace rv::discover
