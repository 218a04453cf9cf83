// Socket addresses to IP-address objects and to text, for the traces and checks of the
// discovery server and the connections.
#pragma once

#include "discover/ip_address.h"
#include "platform/win/win_errors.h"

#include <string>

struct sockaddr;

namespace rv::discover
{
class CServerUtils
{
public:
    CServerUtils() = delete;

    // Makes a new, unset IP-address object (one reference in *ppIP).
    using IPAddressCreator = HRESULT (*)(IIPAddress** ppIP);
    // Where IP-address objects come from: the network-driver services once they are loaded;
    // NULL restores the built-in IPv4 object.
    static void SetIPAddressCreator(IPAddressCreator creator);

    // The text object of an IPv4 socket address. Every other family (IPv6 included) is
    // refused; on any failure *ppIP stays NULL.
    static HRESULT ToIPString(const sockaddr* pAddr, zbLib::IString** ppIP);
};

// The dotted text of a socket address. A failed conversion is a failure and leaves out alone.
HRESULT SockAddrToIPText(const sockaddr* pAddr, std::wstring& out);
} // namespace rv::discover
