// An allocator whose storage is wiped whenever it is given back, on every path
// (destruction, reallocation, shrink), for buffers that may hold secrets.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <new>

namespace zbLib
{
template <class T>
struct CWipingAllocator
{
    using value_type = T;

    CWipingAllocator() = default;
    template <class U>
    CWipingAllocator(const CWipingAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept
    {
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const CWipingAllocator<U>&) const noexcept
    {
        return true;
    }
};
} // namespace zbLib
