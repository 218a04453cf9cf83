// What the discovery server keeps about one sender, keyed by its IP address: the keys of its
// ClientEntry collection. A key that is absent counts as its zero value (false, 0).
#pragma once

#include "platform/win/win_types.h"

namespace rv::discover
{
enum ClientEntryKey : DWORD
{
    eClientEntry_IP = 0,             // string object: the sender's IP address as text
    eClientEntry_SRPClient = 1,      // ISRP: this machine in the client role for this peer
    eClientEntry_SRPServer = 2,      // ISRP: this machine in the server role for this peer
    eClientEntry_ClientID = 3,       // BYTE: the identifier this machine gave its Challenge
    eClientEntry_ServerID = 4,       // BYTE: the identifier of the peer's Challenge
    eClientEntry_BadPackets = 5,     // DWORD: datagrams that did not parse
    eClientEntry_FailedAuth = 6,     // DWORD: proofs that did not verify
    eClientEntry_Authorized = 7,     // bool: pairing with this peer has completed here
    eClientEntry_Banned = 8,         // bool: every later datagram is dropped
    eClientEntry_ThrottleStart = 9,  // QWORD: start of the current throttle window, monotonic ms
    eClientEntry_ThrottleCount = 10, // DWORD: datagrams in that window after the first
    // QWORD, server role: the MAC the peer named in its Response, which its AuthorizeACK must
    // name again.
    eClientEntry_ResponseMAC = 11,
};
} // namespace rv::discover
