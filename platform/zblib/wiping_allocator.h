// An allocator whose storage is wiped whenever it is given back, on every path
// (destruction, reallocation, shrink), for buffers that may hold secrets; and the wiping of
// strings that held one.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace zbLib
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

// A byte vector for anything that may carry a secret.
using CWipedBytes = std::vector<unsigned char, CWipingAllocator<unsigned char>>;

// Zeroes the string's whole buffer, out to its capacity, so that the short-string buffer and
// any slack are wiped too; the string is left that long.
inline void WipeInPlace(std::string& text)
{
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
}

inline void WipeInPlace(std::wstring& text)
{
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size() * sizeof(wchar_t));
}
} // namespace zbLib
