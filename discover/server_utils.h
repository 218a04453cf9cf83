// Socket addresses to IP-address objects and to text, for the traces and checks of the
// discovery server and the connections.
#pragma once

#include "platform/win/win_errors.h"
#include "qlmod/brxneti.h"
#include "qlmod/ivc.h"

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
    // Where IP-address objects come from; NULL restores the default, the IP-address object of
    // the network-driver services (BrxNeti.dll) through the module helper.
    static void SetIPAddressCreator(IPAddressCreator creator);

    // A new, unset IP-address object from where the creator says.
    static HRESULT CreateIPAddress(IIPAddress** ppIP);

    // The text object of an IPv4 socket address. Every other family (IPv6 included) is
    // refused; on any failure *ppIP stays NULL.
    static HRESULT ToIPString(const sockaddr* pAddr, zbLib::IString** ppIP);
    // The same through an address object the caller keeps for many conversions (the reader
    // converts every sender), which is set to the address.
    static HRESULT ToIPString(const sockaddr* pAddr, IIPAddress* pConverter, zbLib::IString** ppIP);
};

// The IP-address object at an index of a list. On success *ppIP (released first) holds it,
// AddRef'd; on failure *ppIP is left as it was.
bool IvcGetIPObject(zbLib::IVC* pList, DWORD index, IIPAddress** ppIP);

// The dotted text of a socket address. A failed conversion is a failure and leaves out alone.
HRESULT SockAddrToIPText(const sockaddr* pAddr, std::wstring& out);
HRESULT SockAddrToIPText(const sockaddr* pAddr, IIPAddress* pConverter, std::wstring& out);
} // namespace rv::discover
