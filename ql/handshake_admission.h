// Which connections a listener accepts may stay while they have not authenticated: a few per
// peer address, and in all well below the sockets the process can watch. A machine that is not
// trusted can then hold only a small share of a server, however many connections it opens and
// from however many addresses, and authenticated and outgoing connections always find room.
//
// When the handshakes of all addresses together fill their share, a newcomer takes the place
// of the oldest handshake of the address that holds the most, as long as that address holds
// more than the newcomer's would: the few addresses that hold a lot cannot keep out one that
// holds little. Only when every address holds about as little as the newcomer's is it refused.
#pragma once

#include "platform/win/win_types.h"

#include <cstdint>
#include <vector>

namespace rv::ql
{
// Why an accepted connection was closed at once.
enum class ERefusal
{
    None,
    // Its address has as many handshakes going as one address may have.
    AddressLimit,
    // The handshakes of all addresses fill their share, and none holds much more than its own.
    PendingLimit,
    // No more sockets can be watched (or no descriptor is left).
    SocketLimit,
};

// An accepted connection that has not authenticated yet.
struct CPendingHandshake
{
    // The peer's IPv4 address (as in sockaddr_in).
    uint32_t address = 0;
    // When it was accepted (GetTickCount64).
    ULONGLONG since = 0;
    // The event thread's name of it.
    uint64_t key = 0;
};

class CHandshakeAdmission
{
public:
    // Handshakes one address may have going at once: a machine makes one connection at a time,
    // and a few more leave room for a reconnect while the old one has not ended.
    static constexpr DWORD kPerAddress = 4;
    // Handshakes of all addresses together, at most; less when the sockets the process can
    // watch are few (a quarter of them).
    static constexpr DWORD kMostPending = 256;

    struct CDecision
    {
        ERefusal refusal = ERefusal::None;
        // Not 0: admitted in place of this handshake, which is to be ended first.
        uint64_t evict = 0;
    };

    // perAddress and total of 0 leave the defaults for sockets watched at most.
    explicit CHandshakeAdmission(DWORD socketLimit, DWORD perAddress = 0, DWORD total = 0);

    DWORD PerAddress() const { return m_perAddress; }
    DWORD Total() const { return m_total; }

    // What becomes of a newcomer from address while pending are going.
    CDecision Decide(const std::vector<CPendingHandshake>& pending, uint32_t address) const;

private:
    DWORD m_perAddress;
    DWORD m_total;
};
} // namespace rv::ql
