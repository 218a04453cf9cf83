#include "platform/zblib/byte_buffer.h"

#include <cstring>

namespace zbLib
{
bool CByteBuffer::MakeOwned()
{
    if (m_view == nullptr)
        return true;
    CWipedBuffer copy;
    if (!copy.Resize(m_viewSize, false, false))
        return false;
    std::memcpy(copy.Data(), m_view, m_viewSize);
    m_bytes.Swap(copy);
    m_view = nullptr;
    m_viewSize = 0;
    return true;
}

BYTE* CByteBuffer::MutableData()
{
    if (!MakeOwned() || m_bytes.Empty())
        return nullptr;
    return m_bytes.Data();
}

bool CByteBuffer::Resize(size_t size)
{
    // A shrink wipes what it cuts off: that stays in the storage until it is given back.
    return MakeOwned() && m_bytes.Resize(size, true, false);
}

bool CByteBuffer::Reserve(size_t capacity)
{
    return MakeOwned() && m_bytes.Reserve(capacity);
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
    const BYTE* begin = m_bytes.Data();
    const bool inside = !m_bytes.Empty() && src >= begin && src < begin + m_bytes.Size();
    const size_t srcOffset = inside ? static_cast<size_t>(src - begin) : 0;
    const size_t oldSize = m_bytes.Size();
    if (offset + size > oldSize)
    {
        // Only a gap before offset needs zeros; the written bytes are copied over at once.
        // Appends grow the room geometrically.
        if (!m_bytes.Resize(offset + size, false, true))
            return false;
        if (offset > oldSize)
            std::memset(m_bytes.Data() + oldSize, 0, offset - oldSize);
    }
    if (inside)
        src = m_bytes.Data() + srcOffset;
    std::memmove(m_bytes.Data() + offset, src, size);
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
    // The storage is kept: what it held is wiped before it counts as free.
    m_bytes.Clear();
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
