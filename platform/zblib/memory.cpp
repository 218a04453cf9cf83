#include "qlmod/memory.h"

#include "platform/zblib/memory_of_buffer.h"

#include "platform/zblib/lib_object.h"
#include "platform/zblib/wiped_buffer.h"
#include "qlmod/cloneable.h"

#include <cstring>

namespace zbLib
{
namespace
{
class CMemory final : public CLibObject<IMemory, ICloneable>
{
public:
    DWORD GetSize() override { return static_cast<DWORD>(m_bytes.Size()); }
    BYTE* GetData() override { return m_bytes.Empty() ? nullptr : m_bytes.Data(); }
    // A shrink keeps the storage: the bytes it cuts off are wiped now.
    bool SetSize(DWORD size) override { return m_bytes.Resize(size, true, false); }
    // For a copy that overwrites every byte at once.
    bool SetSizeUnfilled(DWORD size) { return m_bytes.Resize(size, false, false); }
    void Take(CWipedBuffer&& bytes) { m_bytes = static_cast<CWipedBuffer&&>(bytes); }

    BRXRESULT Clone(IBrxBase** out) override
    {
        if (out == nullptr)
            return BRX_E_INVALIDARG;
        *out = nullptr;
        IMemory* copy = nullptr;
        const BRXRESULT r = CreateMemory(GetData(), GetSize(), &copy);
        if (BRX_FAILED(r))
            return r;
        *out = copy;
        return BRX_S_OK;
    }

private:
    // Memory objects carry keys, session secrets and decrypted blobs: their bytes are
    // wiped whenever the storage is given back.
    CWipedBuffer m_bytes;
};
} // namespace

BRXRESULT CreateMemory(DWORD size, IMemory** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    CSmartPtr<IMemory> memory;
    if (!MakeLibObject<CMemory>(memory.GetAddressOf()))
        return BRX_E_OUTOFMEMORY;
    if (!memory->SetSize(size))
    {
        *out = nullptr;
        return BRX_E_OUTOFMEMORY;
    }
    *out = memory.Detach();
    return BRX_S_OK;
}

BRXRESULT CreateMemory(const void* data, DWORD size, IMemory** out)
{
    if (out == nullptr || (data == nullptr && size != 0))
    {
        if (out != nullptr)
            *out = nullptr;
        return BRX_E_INVALIDARG;
    }
    CSmartPtr<CMemory> memory;
    if (!MakeLibObject<CMemory>(memory.GetAddressOf()))
    {
        *out = nullptr;
        return BRX_E_OUTOFMEMORY;
    }
    if (!memory->SetSizeUnfilled(size))
    {
        *out = nullptr;
        return BRX_E_OUTOFMEMORY;
    }
    if (size != 0)
        std::memcpy(memory->GetData(), data, size);
    *out = memory.Detach();
    return BRX_S_OK;
}

BRXRESULT CreateMemory(CWipedBuffer&& bytes, IMemory** out)
{
    if (out == nullptr || bytes.Size() > 0xFFFFFFFFu)
        return BRX_E_INVALIDARG;
    CSmartPtr<CMemory> memory;
    if (!MakeLibObject<CMemory>(memory.GetAddressOf()))
    {
        *out = nullptr;
        return BRX_E_OUTOFMEMORY;
    }
    memory->Take(static_cast<CWipedBuffer&&>(bytes));
    *out = memory.Detach();
    return BRX_S_OK;
}

bool AssignMemory(IMemory* memory, const void* data, DWORD size)
{
    if (memory == nullptr || (data == nullptr && size != 0))
        return false;
    // data may lie inside memory itself: copy it out before resizing.
    CWipedBuffer copy;
    if (!copy.Resize(size, false, false))
        return false;
    if (size != 0)
        std::memcpy(copy.Data(), data, size);
    if (!memory->SetSize(size))
        return false;
    if (size != 0)
        std::memcpy(memory->GetData(), copy.Data(), size);
    return true;
}

bool MemoryEquals(IMemory* a, IMemory* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    const DWORD size = a->GetSize();
    if (size != b->GetSize())
        return false;
    return size == 0 || std::memcmp(a->GetData(), b->GetData(), size) == 0;
}
} // namespace zbLib
