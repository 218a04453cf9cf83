// A growable byte buffer. It either owns its bytes or, for reading a caller's bytes without
// a copy, looks at them through an attached view; any change first copies a view into
// bytes of its own, so the caller's bytes are never written. Streams over it carry packets
// with session keys and SRP values: its own bytes are wiped whenever they are given back,
// moved by growth or cleared.
#pragma once

#include "platform/win/win_types.h"
#include "platform/zblib/wiped_buffer.h"

namespace zbLib
{
class CByteBuffer
{
public:
    CByteBuffer() = default;

    const BYTE* Data() const
    {
        return m_view != nullptr ? m_view : (m_bytes.Empty() ? nullptr : m_bytes.Data());
    }
    // Writable bytes; a view is copied first. NULL when empty or when the copy failed.
    BYTE* MutableData();
    size_t Size() const { return m_view != nullptr ? m_viewSize : m_bytes.Size(); }
    bool IsView() const { return m_view != nullptr; }
    // The room of the owned bytes.
    size_t Capacity() const { return m_bytes.Capacity(); }

    // Resizes, keeping the bytes that fit; new bytes are 0. False when memory runs out.
    bool Resize(size_t size);
    bool Reserve(size_t capacity);
    // Writes size bytes at offset, growing the buffer as needed (a gap is filled with 0).
    bool Write(size_t offset, const void* data, size_t size);
    bool Append(const void* data, size_t size) { return Write(Size(), data, size); }
    void Clear();

    // Reads the caller's bytes in place until DetachView or the next change; they must stay
    // valid that long. Any owned bytes are dropped.
    void AttachView(const BYTE* data, size_t size);
    // Lets go of an attached view; the buffer is then empty. Owned bytes are kept.
    void DetachView();

private:
    bool MakeOwned();
    void WipeOwned();

    CWipedBuffer m_bytes;
    const BYTE* m_view = nullptr;
    size_t m_viewSize = 0;
};
} // namespace zbLib
