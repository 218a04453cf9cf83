// The node data of a server or a client object, as the connection manager reads it: the TCP
// port, the node's MAC, its IPv4 addresses in order and the adapter a client binds to. The
// manager copies what it needs at the start of each call, so the data may be read from
// several threads at once; it is set up before the object is used.
#pragma once

#include "platform/win/guid.h"
#include "platform/win/win_types.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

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

    CQLObjectBase() = default;
    CQLObjectBase(const CQLObjectBase&) = delete;
    CQLObjectBase& operator=(const CQLObjectBase&) = delete;

    DWORD GetPort() const;
    QWORD GetMACAddress() const;
    // A copy of the address list.
    std::vector<CAddress> GetAddresses() const;
    bool IsStarted() const { return m_started.load(std::memory_order_acquire); }
    void SetStarted(bool started) { m_started.store(started, std::memory_order_release); }
    // GUID_NULL when the node names no adapter.
    GUID GetAdapterID() const;

    void SetPort(DWORD port);
    void SetMACAddress(QWORD mac);
    // Appends; std::bad_alloc reaches the caller.
    void AddAddress(const std::string& text, DWORD family = kFamilyIPv4);
    void ClearAddresses();
    void SetAdapterID(const GUID& adapter);

private:
    mutable std::mutex m_lock;
    DWORD m_port = 0;
    QWORD m_mac = 0;
    std::vector<CAddress> m_addresses;
    std::atomic<bool> m_started{false};
    GUID m_adapterID{};
};
} // namespace rv::ql
