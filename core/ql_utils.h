// Questions about the local adapters, answered through the network-driver services.
#pragma once

#include "platform/win/win_types.h"

namespace rv::ql::utilities
{
class CQLUtils
{
public:
    // The MAC that belongs to the IPv4 address (text) on one of the local adapters: the
    // adapter's own, or the neighbour entry. A failure code whenever there is none to give.
    static HRESULT GetMACForIPFromPLD(const wchar_t* ip, QWORD* mac);
    // Whether the MAC is the hardware address of a local adapter.
    static bool IsLocalMAC(QWORD mac);
};
} // namespace rv::ql::utilities
