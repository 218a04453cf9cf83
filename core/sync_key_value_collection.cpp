#include "core/sync_key_value_collection.h"

#include <memory>

namespace rv
{
BRXRESULT CSyncKeyValueCollection::CreateInstance(zbLib::KVC** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    *out = nullptr;
    std::unique_ptr<CSyncKeyValueCollection> object;
    try
    {
        object = std::make_unique<CSyncKeyValueCollection>();
    }
    catch (const std::bad_alloc&)
    {
        return BRX_E_OUTOFMEMORY;
    }
    const BRXRESULT r = object->QueryInterface(zbLib::KVC::IID, reinterpret_cast<void**>(out));
    if (BRX_FAILED(r))
    {
        *out = nullptr;
        return r;
    }
    object.release(); // now held by the caller's reference
    return r;
}

CSyncKeyValueCollection::~CSyncKeyValueCollection()
{
    m_inner.SmartPtrRelease();
}

bool CSyncKeyValueCollection::EnsureInner()
{
    zbLib::CScopedLock lock(m_lock, INFINITE, 0);
    if (!m_inner)
    {
        zbLib::KVC* fresh = nullptr;
        if (BRX_SUCCEEDED(zbLib::CreateKVC(&fresh)))
            m_inner.Attach(fresh);
    }
    return static_cast<bool>(m_inner);
}

// Readers give 0 without an inner collection; writers make it first.
#define QL_SYNC_READER(Ret, Name, Params, Args)                                                              \
    Ret CSyncKeyValueCollection::Name Params                                                                 \
    {                                                                                                        \
        zbLib::CScopedLock lock(m_lock, INFINITE, 0);                                                        \
        if (!m_inner)                                                                                        \
            return Ret{};                                                                                    \
        return m_inner->Name Args;                                                                           \
    }
#define QL_SYNC_WRITER(Name, Params, Args)                                                                   \
    bool CSyncKeyValueCollection::Name Params                                                                \
    {                                                                                                        \
        zbLib::CScopedLock lock(m_lock, INFINITE, 0);                                                        \
        if (!EnsureInner())                                                                                  \
            return false;                                                                                    \
        return m_inner->Name Args;                                                                           \
    }

QL_SYNC_READER(DWORD, GetCount, (), ())
QL_SYNC_READER(bool, Exists, (DWORD key), (key))
QL_SYNC_READER(DWORD, GetValueType, (DWORD key), (key))
QL_SYNC_READER(DWORD, GetValueSize, (DWORD key), (key))
QL_SYNC_READER(bool, Remove, (DWORD key), (key))
QL_SYNC_READER(bool, Clear, (), ())
QL_SYNC_READER(bool, IsEmpty, (), ())
QL_SYNC_READER(bool, IsObject, (DWORD key), (key))
QL_SYNC_READER(DWORD, GetChangeCount, (), ())
QL_SYNC_READER(bool, IsString, (DWORD key), (key))
QL_SYNC_READER(bool, GetObject, (DWORD key, IBrxBase** out), (key, out))
QL_SYNC_READER(bool, GetKeyAt, (DWORD index, DWORD* key), (index, key))
QL_SYNC_READER(bool, GetMemoryRange, (DWORD key, DWORD offset, void* buffer, DWORD size),
               (key, offset, buffer, size))
QL_SYNC_READER(bool, GetMemoryBytes, (DWORD key, void* buffer, DWORD* size), (key, buffer, size))
QL_SYNC_READER(bool, GetStringA, (DWORD key, char* buffer, DWORD capacity, DWORD* length),
               (key, buffer, capacity, length))
QL_SYNC_READER(bool, GetEntryAt, (DWORD index, DWORD* key, DWORD* type), (index, key, type))
QL_SYNC_READER(bool, GetStringW, (DWORD key, wchar_t* buffer, DWORD capacity, DWORD* length),
               (key, buffer, capacity, length))
QL_SYNC_READER(bool, GetObjectAs, (DWORD key, REFIID iid, void** out), (key, iid, out))
QL_SYNC_READER(bool, GetSystemTime, (DWORD key, SYSTEMTIME* out), (key, out))
QL_SYNC_READER(bool, GetGUID, (DWORD key, GUID* out), (key, out))
QL_SYNC_READER(bool, GetDouble, (DWORD key, double* out), (key, out))
QL_SYNC_READER(bool, GetQword, (DWORD key, QWORD* out), (key, out))
QL_SYNC_READER(bool, GetInt64, (DWORD key, LONGLONG* out), (key, out))
QL_SYNC_READER(bool, GetDWORD, (DWORD key, DWORD* out), (key, out))
QL_SYNC_READER(bool, GetInt, (DWORD key, INT* out), (key, out))
QL_SYNC_READER(bool, GetWord, (DWORD key, WORD* out), (key, out))
QL_SYNC_READER(bool, GetShort, (DWORD key, int16_t* out), (key, out))
QL_SYNC_READER(bool, GetByte, (DWORD key, BYTE* out), (key, out))
QL_SYNC_READER(bool, GetChar, (DWORD key, int8_t* out), (key, out))
QL_SYNC_READER(bool, GetBool, (DWORD key, bool* out), (key, out))
QL_SYNC_WRITER(SetObject, (DWORD key, IBrxBase* object), (key, object))
QL_SYNC_WRITER(SetStringA, (DWORD key, const char* text), (key, text))
QL_SYNC_WRITER(SetMemory, (DWORD key, const void* data, DWORD size), (key, data, size))
QL_SYNC_WRITER(SetStringW, (DWORD key, const wchar_t* text), (key, text))
QL_SYNC_WRITER(CopyFrom, (zbLib::KVC * source, bool overwrite), (source, overwrite))
QL_SYNC_WRITER(SetSystemTime, (DWORD key, const SYSTEMTIME& value), (key, value))
QL_SYNC_WRITER(SetGUID, (DWORD key, const GUID& value), (key, value))
QL_SYNC_WRITER(SetDouble, (DWORD key, double value), (key, value))
QL_SYNC_WRITER(SetQword, (DWORD key, QWORD value), (key, value))
QL_SYNC_WRITER(SetInt64, (DWORD key, LONGLONG value), (key, value))
QL_SYNC_WRITER(SetDWORD, (DWORD key, DWORD value), (key, value))
QL_SYNC_WRITER(SetInt, (DWORD key, INT value), (key, value))
QL_SYNC_WRITER(SetWord, (DWORD key, WORD value), (key, value))
QL_SYNC_WRITER(SetShort, (DWORD key, int16_t value), (key, value))
QL_SYNC_WRITER(SetByte, (DWORD key, BYTE value), (key, value))
QL_SYNC_WRITER(SetChar, (DWORD key, int8_t value), (key, value))
QL_SYNC_WRITER(SetBool, (DWORD key, bool value), (key, value))
QL_SYNC_READER(bool, CopyTo, (zbLib::KVC * target, bool overwrite), (target, overwrite))

#undef QL_SYNC_READER
#undef QL_SYNC_WRITER
} // namespace rv
