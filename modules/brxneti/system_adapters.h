// The machine's adapters as the kernel reports them: every interface with an Ethernet-style
// hardware address (loopback and interfaces without one are left out), its IPv4 addresses,
// and the neighbour table.
#pragma once

#include "platform/win/win_types.h"

#include <array>
#include <string>
#include <vector>

namespace brxneti
{
struct IPv4Entry
{
    DWORD address = 0; // network order
    DWORD prefix = 0;
};

struct AdapterRecord
{
    std::string name;
    DWORD index = 0;
    std::array<BYTE, 6> mac{};
    bool up = false;
    std::vector<IPv4Entry> ipv4;
};

// The adapters in interface-index order; false (and errno set) when the kernel cannot be asked.
bool ReadSystemAdapters(std::vector<AdapterRecord>& adapters);

// The complete neighbour entry of the IPv4 address on the named interface.
bool FindNeighbourMAC(DWORD addressNetworkOrder, const std::string& interfaceName, std::array<BYTE, 6>& mac);

// The adapter identifier: a name-based (version 5) UUID of the interface name in a fixed
// namespace, so that it is the same on every run.
bool AdapterIdFromName(const std::string& name, GUID& id);

// The MAC number of an address: first octet most significant of the low 48 bits.
QWORD MacToNumber(const std::array<BYTE, 6>& mac);
} // namespace brxneti
