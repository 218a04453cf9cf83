// What the connection callbacks hand a host, as text: a peer's address, the machine that
// authenticated, and the reason a connection ended.
#pragma once

#include "qlmod/connection_callback.h"
#include "qlmod/kvc.h"
#include "qlmod/result_codes.h"

#include <string>

namespace qlhost
{
// The peer's first IP address as text ("?" when it has none).
std::string PeerIP(INetworkAddress* address);
// "aa:bb:cc:dd:ee:ff" of the peer ("" when unknown).
std::string PeerMac(INetworkAddress* address);

// What an error callback says.
struct ConnectionError
{
    HRESULT result = E_FAIL;
    DWORD socketError = 0;
    std::string ip;
    std::string mac;
    // The peer's certificate was refused here.
    bool refused = false;
    std::string words;
};
ConnectionError ReadConnectionError(zbLib::KVC* errorData);
} // namespace qlhost
