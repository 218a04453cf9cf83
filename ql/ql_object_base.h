// The node data of a server or a client object, as the connection manager reads it: the TCP
// port, the node's MAC, its IPv4 addresses in order, the adapter a client binds to and, when
// the host names it, the machine a client must find at the other end. The manager copies
// what it needs at the start of each call, so the data may be read from several threads at
// once; it is set up before the object is used.
//
// Every object has an owner number of its own, never 0 and never given twice in a process:
// the connections an object makes (and those its listeners accept) carry it, so that a stop,
// a failed start or a send of one object touches its own connections only, whatever other
// objects share its node's MAC and addresses.
#pragma once

#include "platform/win/win_types.h"
#include "qlmod/guid.h"
#include "qlmod/kvc.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct INetworkNode;

namespace rv::ql
{
class CQLObjectBase
{
public:
    // The address family of the connection code: 2 IPv4, 3 IPv6 (never kept).
    static constexpr DWORD kFamilyIPv4 = 2;

    struct CAddress
    {
        std::string text; // dotted IPv4 text
        DWORD family = kFamilyIPv4;
    };

    CQLObjectBase();
    CQLObjectBase(const CQLObjectBase&) = delete;
    CQLObjectBase& operator=(const CQLObjectBase&) = delete;

    // Reads the node (its attributes, MAC and IPv4 addresses) and the port of the
    // configuration. 0x80070032 when no usable address is left (also for a missing port or
    // MAC); a failure while reading the addresses after one was taken is that failure.
    HRESULT Initialize(INetworkNode* pNetworkNode, zbLib::KVC* pConfiguration);

    // The number the object's connections carry.
    QWORD GetOwnerID() const { return m_ownerID; }
    DWORD GetPort() const;
    QWORD GetMACAddress() const;
    // A copy of the address list; false (traced) when memory runs out.
    bool GetAddresses(std::vector<CAddress>& out) const;
    bool IsStarted() const { return m_started.load(std::memory_order_acquire); }
    void SetStarted(bool started) { m_started.store(started, std::memory_order_release); }
    // GUID_NULL when the node names no adapter.
    GUID GetAdapterID() const;
    // The machine the node is, GUID_NULL when the host did not say.
    GUID GetPeerMachineID() const;

    void SetPort(DWORD port);
    void SetMACAddress(QWORD mac);
    // Appends; std::bad_alloc reaches the caller.
    void AddAddress(const std::string& text, DWORD family = kFamilyIPv4);
    void ClearAddresses();
    void SetAdapterID(const GUID& adapter);
    void SetPeerMachineID(const GUID& machineID);

private:
    const QWORD m_ownerID;
    mutable std::mutex m_lock;
    DWORD m_port = 0;
    QWORD m_mac = 0;
    std::vector<CAddress> m_addresses;
    std::atomic<bool> m_started{false};
    GUID m_adapterID{};
    GUID m_peerMachineID{};
};
} // namespace rv::ql
