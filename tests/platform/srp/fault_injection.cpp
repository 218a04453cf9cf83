#include "tests/platform/srp/fault_injection.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <openssl/crypto.h>

namespace
{
// Counts down the allocations while armed (-1: disarmed); the one that reaches zero fails.
std::atomic<long> g_countdown{-1};
std::atomic<bool> g_fired{false};

bool ShouldFail() noexcept
{
    if (g_countdown.load(std::memory_order_relaxed) < 0)
        return false;
    if (g_countdown.fetch_sub(1, std::memory_order_relaxed) != 1)
        return false;
    g_fired = true;
    return true;
}

void* FaultMalloc(std::size_t size, const char*, int)
{
    return ShouldFail() ? nullptr : std::malloc(size);
}

void* FaultRealloc(void* block, std::size_t size, const char*, int)
{
    return ShouldFail() ? nullptr : std::realloc(block, size);
}

void FaultFree(void* block, const char*, int)
{
    std::free(block);
}

// At static initialisation, before OpenSSL's first allocation: the only time it takes other
// allocators.
const bool g_hooked = CRYPTO_set_mem_functions(FaultMalloc, FaultRealloc, FaultFree) == 1;
} // namespace

void* operator new(std::size_t size)
{
    if (ShouldFail())
        throw std::bad_alloc();
    if (void* block = std::malloc(size != 0 ? size : 1))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace srp::test
{
bool FaultHooksInstalled()
{
    return g_hooked;
}

void ArmFault(long count)
{
    g_fired = false;
    g_countdown = count;
}

void DisarmFault()
{
    g_countdown = -1;
}

bool FaultFired()
{
    return g_fired;
}
} // namespace srp::test
