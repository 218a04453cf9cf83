#include "platform/zblib/byte_buffer.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace zbLib
{
bool CByteBuffer::MakeOwned()
{
    if (m_view == nullptr)
        return true;
    try
    {
        CWipedBytes copy(m_view, m_view + m_viewSize);
        m_bytes.swap(copy);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    m_view = nullptr;
    m_viewSize = 0;
    return true;
}

BYTE* CByteBuffer::MutableData()
{
    if (!MakeOwned() || m_bytes.empty())
        return nullptr;
    return m_bytes.data();
}

bool CByteBuffer::Resize(size_t size)
{
    if (!MakeOwned())
        return false;
    // What a shrink cuts off stays in the storage until it is given back: wiped now.
    if (size < m_bytes.size())
        OPENSSL_cleanse(m_bytes.data() + size, m_bytes.size() - size);
    try
    {
        m_bytes.resize(size, 0);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    catch (const std::length_error&)
    {
        return false;
    }
    return true;
}

bool CByteBuffer::Reserve(size_t capacity)
{
    if (!MakeOwned())
        return false;
    try
    {
        m_bytes.reserve(capacity);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    catch (const std::length_error&)
    {
        return false;
    }
    return true;
}

bool CByteBuffer::Write(size_t offset, const void* data, size_t size)
{
    if (size == 0)
        return true;
    if (data == nullptr || offset + size < offset)
        return false;
    if (!MakeOwned())
        return false;
    // data may point into this buffer: keep its offset across a reallocation.
    const BYTE* src = static_cast<const BYTE*>(data);
    const BYTE* begin = m_bytes.data();
    const bool inside = !m_bytes.empty() && src >= begin && src < begin + m_bytes.size();
    const size_t srcOffset = inside ? static_cast<size_t>(src - begin) : 0;
    if (offset + size > m_bytes.size() && !Resize(offset + size))
        return false;
    if (inside)
        src = m_bytes.data() + srcOffset;
    std::memmove(m_bytes.data() + offset, src, size);
    return true;
}

void CByteBuffer::Clear()
{
    m_view = nullptr;
    m_viewSize = 0;
    WipeOwned();
}

void CByteBuffer::WipeOwned()
{
    // clear() keeps the storage: what it held is wiped before it counts as free.
    if (!m_bytes.empty())
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

void CByteBuffer::AttachView(const BYTE* data, size_t size)
{
    WipeOwned();
    m_view = size != 0 ? data : nullptr;
    m_viewSize = m_view != nullptr ? size : 0;
}

void CByteBuffer::DetachView()
{
    m_view = nullptr;
    m_viewSize = 0;
}
} // namespace zbLib
