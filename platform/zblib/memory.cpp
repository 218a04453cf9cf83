#include "qlmod/memory.h"

#include "platform/zblib/lib_object.h"
#include "platform/zblib/wiping_allocator.h"
#include "qlmod/cloneable.h"

#include <cstring>

namespace zbLib
{
namespace
{
class CMemory final : public CLibObject<IMemory, ICloneable>
{
public:
    DWORD GetSize() override { return static_cast<DWORD>(m_bytes.size()); }
    BYTE* GetData() override { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    bool SetSize(DWORD size) override
    {
        // A shrink keeps the storage: the bytes it cuts off are wiped now.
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
        return true;
    }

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
    CWipedBytes m_bytes;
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
    const BRXRESULT r = CreateMemory(size, out);
    if (BRX_SUCCEEDED(r) && size != 0)
        std::memcpy((*out)->GetData(), data, size);
    return r;
}

bool AssignMemory(IMemory* memory, const void* data, DWORD size)
{
    if (memory == nullptr || (data == nullptr && size != 0))
        return false;
    // data may lie inside memory itself: copy it out before resizing.
    CWipedBytes copy;
    try
    {
        copy.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    if (!memory->SetSize(size))
        return false;
    if (size != 0)
        std::memcpy(memory->GetData(), copy.data(), size);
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
