#include "tests/freed_memory/freed_block_quarantine.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <execinfo.h>
#include <malloc.h>
#include <new>
#include <pthread.h>
#include <unistd.h>

// The C library's allocator under its own names; every replacement below ends there, so
// that blocks from either side can be freed by the other.
extern "C"
{
    void* __libc_malloc(size_t size);
    void __libc_free(void* block);
    void* __libc_calloc(size_t count, size_t size);
    void* __libc_realloc(void* block, size_t size);
    void* __libc_memalign(size_t alignment, size_t size);
}

namespace
{
std::atomic<bool> g_open{false};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
freedtest::SFreedBlock* g_blocks = nullptr;
size_t g_count = 0;
size_t g_capacity = 0;
// A free made while a free is being kept (by the stack walk) goes straight back.
thread_local bool t_inKeep = false;

// The first stack walk loads the unwinder, which allocates: done once before any test.
struct CWarmUp
{
    CWarmUp()
    {
        void* frames[2];
        backtrace(frames, 2);
    }
} g_warmUp;

bool Keep(void* block)
{
    if (!g_open.load(std::memory_order_acquire) || t_inKeep)
        return false;
    t_inKeep = true;
    freedtest::SFreedBlock kept{};
    kept.data = static_cast<const unsigned char*>(block);
    kept.size = malloc_usable_size(block);
    kept.frameCount = backtrace(kept.frames, freedtest::kMaxFrames);
    pthread_mutex_lock(&g_lock);
    bool stored = false;
    if (g_count == g_capacity)
    {
        const size_t capacity = g_capacity == 0 ? 4096 : g_capacity * 2;
        void* grown = __libc_realloc(g_blocks, capacity * sizeof(freedtest::SFreedBlock));
        if (grown != nullptr)
        {
            g_blocks = static_cast<freedtest::SFreedBlock*>(grown);
            g_capacity = capacity;
        }
    }
    if (g_count < g_capacity)
    {
        g_blocks[g_count++] = kept;
        stored = true;
    }
    pthread_mutex_unlock(&g_lock);
    t_inKeep = false;
    return stored;
}

void Release(void* block)
{
    if (block != nullptr && !Keep(block))
        __libc_free(block);
}

void* Allocate(size_t size)
{
    return __libc_malloc(size);
}

void* Resize(void* block, size_t size)
{
    if (block == nullptr)
        return __libc_malloc(size);
    if (!g_open.load(std::memory_order_acquire))
        return __libc_realloc(block, size);
    // While the quarantine is open a resize always moves, so that the old block is kept
    // as the resize left it (a real realloc may free it, or the tail of it, in place).
    if (size == 0)
    {
        Release(block);
        return nullptr;
    }
    void* moved = __libc_malloc(size);
    if (moved == nullptr)
        return nullptr;
    const size_t old = malloc_usable_size(block);
    std::memcpy(moved, block, old < size ? old : size);
    Release(block);
    return moved;
}

void* AllocateAligned(size_t alignment, size_t size)
{
    return __libc_memalign(alignment, size);
}

void* NewOrThrow(size_t size)
{
    for (;;)
    {
        if (void* block = Allocate(size == 0 ? 1 : size))
            return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void* NewAlignedOrThrow(size_t size, std::align_val_t alignment)
{
    for (;;)
    {
        if (void* block = AllocateAligned(static_cast<size_t>(alignment), size == 0 ? 1 : size))
            return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}
} // namespace

extern "C"
{
    void* malloc(size_t size)
    {
        return Allocate(size);
    }
    void free(void* block)
    {
        Release(block);
    }
    void* calloc(size_t count, size_t size)
    {
        return __libc_calloc(count, size);
    }
    void* realloc(void* block, size_t size)
    {
        return Resize(block, size);
    }
    void* reallocarray(void* block, size_t count, size_t size)
    {
        size_t total = 0;
        if (__builtin_mul_overflow(count, size, &total))
        {
            errno = ENOMEM;
            return nullptr;
        }
        return Resize(block, total);
    }
    void* memalign(size_t alignment, size_t size)
    {
        return AllocateAligned(alignment, size);
    }
    void* aligned_alloc(size_t alignment, size_t size)
    {
        return AllocateAligned(alignment, size);
    }
    int posix_memalign(void** out, size_t alignment, size_t size)
    {
        if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void*) != 0)
            return EINVAL;
        void* block = AllocateAligned(alignment, size);
        if (block == nullptr)
            return ENOMEM;
        *out = block;
        return 0;
    }
    void* valloc(size_t size)
    {
        return AllocateAligned(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
    }
    void* pvalloc(size_t size)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        return AllocateAligned(page, (size + page - 1) / page * page);
    }
}

void* operator new(size_t size)
{
    return NewOrThrow(size);
}
void* operator new[](size_t size)
{
    return NewOrThrow(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t alignment)
{
    return NewAlignedOrThrow(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment)
{
    return NewAlignedOrThrow(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AllocateAligned(static_cast<size_t>(alignment), size == 0 ? 1 : size);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AllocateAligned(static_cast<size_t>(alignment), size == 0 ? 1 : size);
}

void operator delete(void* block) noexcept
{
    Release(block);
}
void operator delete[](void* block) noexcept
{
    Release(block);
}
void operator delete(void* block, size_t) noexcept
{
    Release(block);
}
void operator delete[](void* block, size_t) noexcept
{
    Release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    Release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    Release(block);
}
void operator delete(void* block, std::align_val_t) noexcept
{
    Release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept
{
    Release(block);
}
void operator delete(void* block, size_t, std::align_val_t) noexcept
{
    Release(block);
}
void operator delete[](void* block, size_t, std::align_val_t) noexcept
{
    Release(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    Release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    Release(block);
}

namespace freedtest
{
void OpenQuarantine()
{
    g_open.store(true, std::memory_order_release);
}

void CloseQuarantine()
{
    g_open.store(false, std::memory_order_release);
}

size_t QuarantinedCount()
{
    pthread_mutex_lock(&g_lock);
    const size_t count = g_count;
    pthread_mutex_unlock(&g_lock);
    return count;
}

const SFreedBlock& QuarantinedBlock(size_t index)
{
    return g_blocks[index];
}

void ReleaseQuarantine()
{
    pthread_mutex_lock(&g_lock);
    for (size_t i = 0; i < g_count; ++i)
        __libc_free(const_cast<unsigned char*>(g_blocks[i].data));
    g_count = 0;
    pthread_mutex_unlock(&g_lock);
}
} // namespace freedtest
