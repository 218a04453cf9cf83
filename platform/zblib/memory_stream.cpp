#include "platform/zblib/memory_stream.h"

#include "platform/zblib/byte_buffer.h"
#include "platform/zblib/lib_object.h"

#include <algorithm>
#include <cstring>

namespace zbLib
{
namespace
{
class CMemoryStream final : public CLibObject<MemoryStream>
{
public:
    bool Write(const void* data, DWORD size) override
    {
        if (size == 0)
            return true;
        if (data == nullptr || static_cast<uint64_t>(m_position) + size > 0xFFFFFFFFu)
            return false;
        if (!m_buffer.Write(m_position, data, size))
            return false;
        m_position += size;
        return true;
    }

    DWORD Read(void* out, DWORD size) override
    {
        if (out == nullptr || size == 0)
            return 0;
        const size_t length = m_buffer.Size();
        if (m_position >= length)
            return 0;
        const DWORD n = static_cast<DWORD>(std::min<size_t>(size, length - m_position));
        std::memcpy(out, m_buffer.Data() + m_position, n);
        m_position += n;
        return n;
    }

    DWORD GetPosition() override { return m_position; }

    bool SetPosition(DWORD position) override
    {
        if (position > m_buffer.Size())
            return false;
        m_position = position;
        return true;
    }

    const BYTE* GetBuffer() override { return m_buffer.Data(); }
    DWORD GetLength() override { return static_cast<DWORD>(m_buffer.Size()); }

    bool SetLength(DWORD length) override
    {
        if (!m_buffer.Resize(length))
            return false;
        m_position = std::min(m_position, length);
        return true;
    }

    bool AttachBuffer(const BYTE* data, DWORD size) override
    {
        if (data == nullptr && size != 0)
            return false;
        m_buffer.AttachView(data, size);
        m_position = 0;
        return true;
    }

    void DetachBuffer() override
    {
        if (m_buffer.IsView())
        {
            m_buffer.DetachView();
            m_position = 0;
        }
    }

private:
    CByteBuffer m_buffer;
    DWORD m_position = 0;
};
} // namespace

BRXRESULT CreateMemoryStream(MemoryStream** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    return MakeLibObject<CMemoryStream>(out) ? BRX_S_OK : BRX_E_OUTOFMEMORY;
}
} // namespace zbLib
