// A thread-safe key-value collection: it forwards every slot to a library collection
// behind its lock, and creates that collection only when something is first written.
// Before the first write every reader answers as an empty collection would (false or 0)
// without touching its out-parameters; Remove and Clear count as readers here.
#pragma once

#include "core/object_impl.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/kvc.h"

namespace rv
{
class CSyncKeyValueCollection final : public CObjectImpl<CObjectBase, zbLib::KVC>
{
public:
    // A new, empty collection (one reference in *out).
    static BRXRESULT CreateInstance(zbLib::KVC** out);

    CSyncKeyValueCollection() = default;
    ~CSyncKeyValueCollection() override;

    DWORD GetCount() override;
    bool Exists(DWORD key) override;
    DWORD GetValueType(DWORD key) override;
    DWORD GetValueSize(DWORD key) override;
    bool Remove(DWORD key) override;
    bool Clear() override;
    bool IsEmpty() override;
    bool IsObject(DWORD key) override;
    DWORD GetChangeCount() override;
    bool IsString(DWORD key) override;
    bool GetObject(DWORD key, IBrxBase** out) override;
    bool GetKeyAt(DWORD index, DWORD* key) override;
    bool GetMemoryRange(DWORD key, DWORD offset, void* buffer, DWORD size) override;
    bool GetMemoryBytes(DWORD key, void* buffer, DWORD* size) override;
    bool GetStringA(DWORD key, char* buffer, DWORD capacity, DWORD* length) override;
    bool GetEntryAt(DWORD index, DWORD* key, DWORD* type) override;
    bool GetStringW(DWORD key, wchar_t* buffer, DWORD capacity, DWORD* length) override;
    bool GetObjectAs(DWORD key, REFIID iid, void** out) override;
    bool GetSystemTime(DWORD key, SYSTEMTIME* out) override;
    bool GetGUID(DWORD key, GUID* out) override;
    bool GetDouble(DWORD key, double* out) override;
    bool GetQword(DWORD key, QWORD* out) override;
    bool GetInt64(DWORD key, LONGLONG* out) override;
    bool GetDWORD(DWORD key, DWORD* out) override;
    bool GetInt(DWORD key, INT* out) override;
    bool GetWord(DWORD key, WORD* out) override;
    bool GetShort(DWORD key, int16_t* out) override;
    bool GetByte(DWORD key, BYTE* out) override;
    bool GetChar(DWORD key, int8_t* out) override;
    bool GetBool(DWORD key, bool* out) override;
    bool SetObject(DWORD key, IBrxBase* object) override;
    bool SetStringA(DWORD key, const char* text) override;
    bool SetMemory(DWORD key, const void* data, DWORD size) override;
    bool SetStringW(DWORD key, const wchar_t* text) override;
    bool CopyFrom(zbLib::KVC* source, bool overwrite) override;
    bool SetSystemTime(DWORD key, const SYSTEMTIME& value) override;
    bool SetGUID(DWORD key, const GUID& value) override;
    bool SetDouble(DWORD key, double value) override;
    bool SetQword(DWORD key, QWORD value) override;
    bool SetInt64(DWORD key, LONGLONG value) override;
    bool SetDWORD(DWORD key, DWORD value) override;
    bool SetInt(DWORD key, INT value) override;
    bool SetWord(DWORD key, WORD value) override;
    bool SetShort(DWORD key, int16_t value) override;
    bool SetByte(DWORD key, BYTE value) override;
    bool SetChar(DWORD key, int8_t value) override;
    bool SetBool(DWORD key, bool value) override;
    bool CopyTo(zbLib::KVC* target, bool overwrite) override;
    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

private:
    // Under the lock: true when the inner collection exists (made now if need be).
    bool EnsureInner();

    zbLib::CCriticalSection m_lock;
    SmartPtr<zbLib::KVC> m_inner;
};
} // namespace rv
