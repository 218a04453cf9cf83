// What the kernel knows of the machine's neighbours on its local networks: whether a datagram
// to an address would go out at once, or would first wait for the link-layer address of its
// next hop. A datagram that waits is held in the kernel, charged to the socket that sent it,
// until the next hop answers or its resolution fails (seconds later); a sender that must never
// be held up asks first.
#pragma once

#include "platform/win/win_types.h"

#include <cstdint>

namespace zbLib
{
class CNeighbourTable
{
public:
    CNeighbourTable() = default;
    ~CNeighbourTable();
    CNeighbourTable(const CNeighbourTable&) = delete;
    CNeighbourTable& operator=(const CNeighbourTable&) = delete;

    // True while the kernel resolves the next hop towards ipv4 (network order) and has had no
    // answer yet. False when the next hop is known, has not been asked for (a datagram sent
    // now starts its resolution), needs none (a broadcast or local address), or when the
    // kernel cannot be asked. Not thread-safe: one caller at a time.
    bool IsResolving(DWORD ipv4);

private:
    // Sends one routing request and copies its answer, the message of that type, into answer
    // (*pAnswerLength bytes of room, then the answer's length). False when the kernel refused
    // or could not be asked.
    bool Ask(void* request, uint32_t length, uint16_t answerType, void* answer, uint32_t* pAnswerLength);

    int m_socket = -1;
    uint32_t m_sequence = 0;
};
} // namespace zbLib
