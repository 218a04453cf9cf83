// The completion port: a first-in first-out queue of completion packets that any number
// of threads post to and wait on. Here it carries only posted packets (no file handles
// are bound to it), which is all the work-item pool asks of it.
#pragma once

#include "platform/win/win_types.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

using ULONG_PTR = uintptr_t;

namespace win
{
class CCompletionPort
{
public:
    CCompletionPort() = default;
    CCompletionPort(const CCompletionPort&) = delete;
    CCompletionPort& operator=(const CCompletionPort&) = delete;

    // Appends a packet and wakes one waiter. FALSE (last error ERROR_NOT_ENOUGH_MEMORY)
    // when the packet cannot be stored.
    BOOL Post(DWORD bytes, ULONG_PTR key, void* overlapped);
    // Takes the oldest packet, waiting up to milliseconds (INFINITE waits for ever, 0 only
    // looks). FALSE with last error WAIT_TIMEOUT when none came in time.
    BOOL Get(DWORD* bytes, ULONG_PTR* key, void** overlapped, DWORD milliseconds);
    size_t PendingCount() const;

private:
    struct Packet
    {
        DWORD bytes;
        ULONG_PTR key;
        void* overlapped;
    };

    mutable std::mutex m_lock;
    std::condition_variable m_posted;
    std::deque<Packet> m_packets;
    int m_waiters = 0;
};
} // namespace win
