// The largest single allocation made while a fuzzing run watches, seen through the
// sanitizer's allocator hooks: a receive side must never allocate for bytes that have not
// arrived.
#pragma once

#include "ql/ql_packet.h"
#include "tests/ql/packet_receive.h"

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>

namespace qlfuzz
{
inline std::atomic<bool> g_watching{false};
inline std::atomic<size_t> g_largest{0};

inline void OnMalloc(const volatile void*, size_t size)
{
    if (!g_watching.load(std::memory_order_relaxed))
        return;
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed))
    {
    }
}

inline void OnFree(const volatile void*) {}

// Installs the hooks. The toolkit sets up its digests on first use, so every digest type is
// used once here, before anything is watched.
inline bool InstallAllocationWatch()
{
    __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
    for (WORD type = 1; type <= 3; ++type)
    {
        zbLib::CByteBuffer out;
        rv::ql::CQLPacket packet;
        if (FAILED(packet.Marshal(0, 1, 0x10000, nullptr, out, type)))
            return false;
        rv::ql::CQLPacket received;
        if (!qltest::ReceivePacket(received, out.Data(), out.Size()).Complete())
            return false;
    }
    return true;
}

inline void StartWatching()
{
    g_largest.store(0);
    g_watching.store(true);
}

// The largest allocation since StartWatching.
inline size_t StopWatching()
{
    g_watching.store(false);
    return g_largest.load();
}
} // namespace qlfuzz
