// A growable block of bytes whose storage is wiped whenever it is given back (growth,
// release, destruction), like a vector on the wiping allocator, but moved and grown with
// memcpy and with new bytes left as they are unless the caller asks for zeros: the data
// path fills what it grows at once, and a vector with its own allocator would construct,
// zero and copy byte by byte.
//
// Large blocks (kMappedBytes and more) are pages of their own, mapped for the block: they
// grow by remapping, without a copy and without holding old and new room at once, and go back
// to the system the moment the block is released. The heap would keep them, split and spread
// over its arenas, long after a large message went; a page given back is never seen by this
// process again and is cleared by the system before anyone else gets it, so it needs no
// wiping of its own.
#pragma once

#include "platform/win/win_types.h"

#include <cstddef>

namespace zbLib
{
class CWipedBuffer
{
public:
    CWipedBuffer() = default;
    ~CWipedBuffer() { Release(); }
    CWipedBuffer(const CWipedBuffer&) = delete;
    CWipedBuffer& operator=(const CWipedBuffer&) = delete;
    CWipedBuffer(CWipedBuffer&& other) noexcept { Swap(other); }
    // The storage this buffer held goes (wiped) with other.
    CWipedBuffer& operator=(CWipedBuffer&& other) noexcept
    {
        CWipedBuffer taken(static_cast<CWipedBuffer&&>(other));
        Swap(taken);
        return *this;
    }

    BYTE* Data() { return m_data; }
    const BYTE* Data() const { return m_data; }
    size_t Size() const { return m_size; }
    size_t Capacity() const { return m_capacity; }
    bool Empty() const { return m_size == 0; }

    // Bytes that fit are kept; what a shrink cuts off is wiped at once, new bytes are left
    // unwritten (zeroFill false) or set to 0. Growth takes at least exact bytes more room, and
    // twice the old room when geometric, so that appends cost amortised constant time.
    // False when memory runs out (nothing changes).
    bool Resize(size_t size, bool zeroFill, bool geometric);
    bool Reserve(size_t capacity);
    // Wipes the bytes and makes the size 0; the storage is kept.
    void Clear();
    // Wipes and frees the storage.
    void Release();
    void Swap(CWipedBuffer& other) noexcept;

    // Blocks of this size and more are mapped pages of their own.
    static constexpr size_t kMappedBytes = 256 * 1024;

private:
    bool Reallocate(size_t capacity);
    bool IsMapped() const { return m_capacity >= kMappedBytes; }

    BYTE* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};
} // namespace zbLib
