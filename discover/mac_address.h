// A MAC address has two 64-bit forms here. The canonical one, which the trust list, the
// firewall and the network-address objects hold, reads the octets most significant first (a
// six-octet address has its first octet in bits 40-47). The LocalMAC discovery setting holds
// the other: the little-endian image of the adapter's address bytes, first octet lowest. A
// packet's MAC field carries the address bytes first octet first.
#pragma once

#include "platform/win/win_types.h"

namespace rv::discover
{
constexpr DWORD kMaxMacFieldSize = 8;

// The MAC field of a packet (1 to kMaxMacFieldSize bytes) in the canonical form: the first
// six bytes read first octet highest, any further bytes above them.
QWORD MacFromFieldBytes(const BYTE* bytes, DWORD size);

// The first size bytes (at most kMaxMacFieldSize) of the LocalMAC image, first octet first:
// the MAC field this machine sends.
void MacImageToFieldBytes(QWORD image, DWORD size, BYTE* out);
// The LocalMAC image of an adapter's address bytes (first octet first, at most
// kMaxMacFieldSize of them): the reverse of MacImageToFieldBytes.
QWORD MacImageFromFieldBytes(const BYTE* bytes, DWORD size);
} // namespace rv::discover
