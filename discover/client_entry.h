// What the discovery server keeps about one sender, keyed by its IP address: the keys of its
// ClientEntry collection. A key that is absent counts as its zero value (false, 0).
#pragma once

#include "platform/win/win_types.h"
#include "qlmod/kvc.h"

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
    eClientEntry_BanEnd = 12, // QWORD: when the current ban ends, monotonic ms
    eClientEntry_Bans = 13,   // DWORD: bans of this sender in this run
};

// A ban is kept only for a while: a sender's address can be forged, and a ban for the rest of
// the run would let anyone shut a real machine out of pairing. The first ban of a sender lasts
// kFirstBanSeconds, each later one twice as long as the one before, at most kLongestBanSeconds;
// all of them end with the run, which lets every client entry go.
constexpr DWORD kFirstBanSeconds = 20;
constexpr DWORD kLongestBanSeconds = 600;

// How long the sender's next ban lasts, given the bans it had before in this run.
DWORD BanSeconds(DWORD earlierBans);

// Bans the sender from nowMs on (monotonic ms) for the length its earlier bans give. False
// when the entry cannot take it.
bool BanClient(zbLib::KVC* pEntry, QWORD nowMs);

// Whether the sender is banned at nowMs. A ban whose time is up is lifted, and with it the
// counts that led to it (throttle window, bad packets, failed pairings): the sender starts
// afresh, and *pbLifted says so. A ban set without an end (by the flag alone) gets its length
// from nowMs. False when the entry cannot be updated; *pbBanned is then true.
bool CheckBan(zbLib::KVC* pEntry, QWORD nowMs, bool* pbBanned, bool* pbLifted);
} // namespace rv::discover
