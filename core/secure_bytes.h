// A byte buffer for plaintext secrets: its storage is wiped whenever it is given back,
// on every path (destruction, reallocation, shrink), not only when the owner remembers.
#pragma once

#include "platform/win/win_types.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <new>
#include <vector>

namespace rv
{
template <class T> struct CWipingAllocator
{
    using value_type = T;

    CWipingAllocator() = default;
    template <class U> CWipingAllocator(const CWipingAllocator<U>&) noexcept {}

    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept
    {
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <class U> bool operator==(const CWipingAllocator<U>&) const noexcept { return true; }
};

using CSecureBytes = std::vector<BYTE, CWipingAllocator<BYTE>>;
} // namespace rv
