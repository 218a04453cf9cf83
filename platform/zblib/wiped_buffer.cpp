/*
 * Keeps the block in one of two forms: heap memory below kMappedBytes, mapped pages from there on.
 * m_capacity alone tells which form is in use, so it must change together with m_data. Resize and
 * Reserve leave growth to Reallocate, which changes no field until the new storage is there. Any
 * growth may move the bytes, so pointers from Data do not outlast it.
 */
#include "platform/zblib/wiped_buffer.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

namespace zbLib
{
namespace
{
// Returns 0 when rounding up would overflow. With 4096-byte pages, 262145 becomes 266240.
size_t PageRounded(size_t size)
{
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size > SIZE_MAX - page ? 0 : (size + page - 1) / page * page;
}
} // namespace

// capacity must exceed m_capacity, as both callers ensure: the copies below do not check for room,
// and a mapped block thus never goes back to the heap.
bool CWipedBuffer::Reallocate(size_t capacity)
{
    if (capacity >= kMappedBytes)
    {
        capacity = PageRounded(capacity);
        if (capacity == 0)
            return false;
        void* mapped = MAP_FAILED;
        if (IsMapped())
            // The pages move, or grow where they are; their bytes are never copied.
            mapped = ::mremap(m_data, m_capacity, capacity, MREMAP_MAYMOVE);
        else
        {
            mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped != MAP_FAILED && m_size != 0)
                std::memcpy(mapped, m_data, m_size);
            if (mapped != MAP_FAILED)
            {
                // Release zeroes the size, and it needs the old m_capacity to free the old block
                // the right way, so the new values are set only afterwards.
                const size_t size = m_size;
                Release();
                m_size = size;
            }
        }
        if (mapped == MAP_FAILED)
            return false;
        m_data = static_cast<BYTE*>(mapped);
        m_capacity = capacity;
        return true;
    }
    BYTE* grown = static_cast<BYTE*>(::operator new(capacity, std::nothrow));
    if (grown == nullptr)
        return false;
    if (m_size != 0)
        std::memcpy(grown, m_data, m_size);
    const size_t size = m_size;
    Release();
    m_data = grown;
    m_size = size;
    m_capacity = capacity;
    return true;
}

bool CWipedBuffer::Resize(size_t size, bool zeroFill, bool geometric)
{
    if (size < m_size)
    {
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on bytes that are not
        // read again.
        OPENSSL_cleanse(m_data + size, m_size - size);
        m_size = size;
        return true;
    }
    if (size > m_capacity)
    {
        size_t capacity = size;
        // Tests whether twice the old room exceeds size, without overflow. From capacity 100, a
        // size of 150 gives 200, but 250 gives exactly 250.
        if (geometric && m_capacity > size - m_capacity)
            capacity = m_capacity * 2;
        if (!Reallocate(capacity))
            return false;
    }
    // Needs the old m_size to find where the new bytes begin, so it comes before the update.
    if (zeroFill && size > m_size)
        std::memset(m_data + m_size, 0, size - m_size);
    m_size = size;
    return true;
}

bool CWipedBuffer::Reserve(size_t capacity)
{
    return capacity <= m_capacity || Reallocate(capacity);
}

void CWipedBuffer::Clear()
{
    if (m_size != 0)
        OPENSSL_cleanse(m_data, m_size);
    m_size = 0;
}

void CWipedBuffer::Release()
{
    if (m_data != nullptr && IsMapped())
        ::munmap(m_data, m_capacity);
    else if (m_data != nullptr)
    {
        // All the room: bytes past the size may have been written before a shrink wiped them,
        // or by whoever resized without zeros.
        OPENSSL_cleanse(m_data, m_capacity);
        ::operator delete(m_data);
    }
    // With the fields reset, a second call or the destructor finds nothing to free.
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

// Exchanges only the fields, so it cannot fail; the move operations in the header rely on that.
void CWipedBuffer::Swap(CWipedBuffer& other) noexcept
{
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
}
} // namespace zbLib
