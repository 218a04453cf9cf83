// Byte buffers for secrets. The allocator wipes every block before giving it back, so neither
// growth nor destruction leaves a copy in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <openssl/crypto.h>
#include <vector>

namespace srp
{
template <class T> class CCleansingAllocator
{
public:
    using value_type = T;

    CCleansingAllocator() noexcept = default;
    template <class U> CCleansingAllocator(const CCleansingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept
    {
        OPENSSL_cleanse(block, count * sizeof(T));
        std::allocator<T>().deallocate(block, count);
    }

    template <class U> bool operator==(const CCleansingAllocator<U>&) const noexcept { return true; }
};

using SecretBytes = std::vector<uint8_t, CCleansingAllocator<uint8_t>>;

// Drops the contents and the whole allocation; the allocator wipes it on the way out.
inline void Wipe(SecretBytes& bytes) noexcept
{
    SecretBytes().swap(bytes);
}
} // namespace srp
