#include "platform/zblib/key_value_collection.h"

#include "platform/zblib/lib_object.h"
#include "platform/zblib/string_object.h"
#include "qlmod/cloneable.h"
#include "qlmod/memory.h"

#include <array>
#include <cstring>
#include <iterator>
#include <map>

namespace zbLib
{
namespace
{
// Guards Clone against a collection that holds itself.
constexpr int kMaxCloneDepth = 64;
thread_local int t_cloneDepth = 0;

struct CValue
{
    KvcType type = KvcType::None;
    std::array<BYTE, 16> raw{};
    CSmartPtr<IBrxBase> object;
};

class CKeyValueCollection final : public CLibObject<KVC, ICloneable>
{
public:
    DWORD GetCount() override { return static_cast<DWORD>(m_values.size()); }
    bool Exists(DWORD key) override { return m_values.count(key) != 0; }

    DWORD GetValueType(DWORD key) override
    {
        const CValue* v = Find(key);
        return static_cast<DWORD>(v != nullptr ? v->type : KvcType::None);
    }

    DWORD GetValueSize(DWORD key) override
    {
        const CValue* v = Find(key);
        if (v == nullptr)
            return 0;
        if (v->type != KvcType::Object)
            return KvcScalarSize(v->type);
        CSmartPtr<IMemory> memory;
        if (BRX_SUCCEEDED(memory.QueryFrom(v->object.Get())))
            return memory->GetSize();
        CSmartPtr<IString> string;
        if (BRX_SUCCEEDED(string.QueryFrom(v->object.Get())))
            return string->GetLength();
        return 0;
    }

    bool Remove(DWORD key) override
    {
        auto it = m_values.find(key);
        if (it == m_values.end())
            return false;
        // The object may hold this collection: release it only once the map is consistent.
        CSmartPtr<IBrxBase> object = std::move(it->second.object);
        m_values.erase(it);
        ++m_changes;
        return true;
    }

    bool Clear() override
    {
        std::map<DWORD, CValue> old;
        old.swap(m_values);
        ++m_changes;
        return true;
    }

    bool IsEmpty() override { return m_values.empty(); }
    bool IsObject(DWORD key) override { return GetValueType(key) == static_cast<DWORD>(KvcType::Object); }
    DWORD GetChangeCount() override { return m_changes; }

    bool IsString(DWORD key) override
    {
        const CValue* v = FindObject(key);
        CSmartPtr<IString> string;
        return v != nullptr && BRX_SUCCEEDED(string.QueryFrom(v->object.Get()));
    }

    bool GetObject(DWORD key, IBrxBase** out) override
    {
        if (out == nullptr)
            return false;
        const CValue* v = FindObject(key);
        if (v == nullptr)
            return false;
        *out = v->object.Get();
        (*out)->AddRef();
        return true;
    }

    bool GetKeyAt(DWORD index, DWORD* key) override
    {
        if (key == nullptr || index >= m_values.size())
            return false;
        *key = std::next(m_values.begin(), index)->first;
        return true;
    }

    bool GetMemoryRange(DWORD key, DWORD offset, void* buffer, DWORD size) override
    {
        CSmartPtr<IMemory> memory;
        if (!FindAs(key, memory))
            return false;
        const uint64_t end = static_cast<uint64_t>(offset) + size;
        if (end > memory->GetSize() || (buffer == nullptr && size != 0))
            return false;
        if (size != 0)
            std::memcpy(buffer, memory->GetData() + offset, size);
        return true;
    }

    bool GetMemoryBytes(DWORD key, void* buffer, DWORD* size) override
    {
        CSmartPtr<IMemory> memory;
        if (size == nullptr || !FindAs(key, memory))
            return false;
        const DWORD have = memory->GetSize();
        const DWORD room = *size;
        *size = have;
        if (have == 0)
            return true;
        if (buffer == nullptr || room < have)
            return false;
        std::memcpy(buffer, memory->GetData(), have);
        return true;
    }

    bool GetStringA(DWORD key, char* buffer, DWORD capacity, DWORD* length) override
    {
        CSmartPtr<IString> string;
        if (!FindAs(key, string) || string->GetType() != IString::kNarrow)
            return false;
        return CopyText(string->GetStringA(), string->GetLength(), buffer, capacity, length);
    }

    bool GetEntryAt(DWORD index, DWORD* key, DWORD* type) override
    {
        if (key == nullptr || type == nullptr || index >= m_values.size())
            return false;
        auto it = std::next(m_values.begin(), index);
        *key = it->first;
        *type = static_cast<DWORD>(it->second.type);
        return true;
    }

    bool GetStringW(DWORD key, wchar_t* buffer, DWORD capacity, DWORD* length) override
    {
        CSmartPtr<IString> string;
        if (!FindAs(key, string) || string->GetType() != IString::kWide)
            return false;
        return CopyText(string->GetStringW(), string->GetLength(), buffer, capacity, length);
    }

    bool GetObjectAs(DWORD key, REFIID iid, void** out) override
    {
        if (out == nullptr)
            return false;
        const CValue* v = FindObject(key);
        if (v == nullptr)
            return false;
        return BRX_SUCCEEDED(v->object->QueryInterface(iid, out)) && *out != nullptr;
    }

    bool GetSystemTime(DWORD key, SYSTEMTIME* out) override { return Get(key, KvcType::SystemTime, out); }
    bool GetGUID(DWORD key, GUID* out) override { return Get(key, KvcType::Guid, out); }
    bool GetDouble(DWORD key, double* out) override { return Get(key, KvcType::Double, out); }
    bool GetQword(DWORD key, QWORD* out) override { return Get(key, KvcType::Qword, out); }
    bool GetInt64(DWORD key, LONGLONG* out) override { return Get(key, KvcType::Int64, out); }
    bool GetDWORD(DWORD key, DWORD* out) override { return Get(key, KvcType::Dword, out); }
    bool GetInt(DWORD key, INT* out) override { return Get(key, KvcType::Int, out); }
    bool GetWord(DWORD key, WORD* out) override { return Get(key, KvcType::Word, out); }
    bool GetShort(DWORD key, int16_t* out) override { return Get(key, KvcType::Short, out); }
    bool GetByte(DWORD key, BYTE* out) override { return Get(key, KvcType::Byte, out); }
    bool GetChar(DWORD key, int8_t* out) override { return Get(key, KvcType::Char, out); }
    bool GetBool(DWORD key, bool* out) override
    {
        BYTE b = 0;
        if (out == nullptr || !Get(key, KvcType::Bool, &b))
            return false;
        *out = b != 0;
        return true;
    }

    bool SetObject(DWORD key, IBrxBase* object) override
    {
        if (object == nullptr)
            return false;
        CValue v;
        v.type = KvcType::Object;
        v.object = object;
        return Store(key, std::move(v));
    }

    bool SetStringA(DWORD key, const char* text) override
    {
        CSmartPtr<IString> string;
        return BRX_SUCCEEDED(CreateString(text, string.GetAddressOf())) && SetObject(key, string.Get());
    }

    bool SetMemory(DWORD key, const void* data, DWORD size) override
    {
        CSmartPtr<IMemory> memory;
        return BRX_SUCCEEDED(CreateMemory(data, size, memory.GetAddressOf())) && SetObject(key, memory.Get());
    }

    bool SetStringW(DWORD key, const wchar_t* text) override
    {
        CSmartPtr<IString> string;
        return BRX_SUCCEEDED(CreateString(text, string.GetAddressOf())) && SetObject(key, string.Get());
    }

    bool CopyFrom(KVC* source, bool overwrite) override
    {
        if (source == nullptr)
            return false;
        if (source == static_cast<KVC*>(this))
            return true;
        const DWORD count = source->GetCount();
        for (DWORD i = 0; i < count; ++i)
        {
            DWORD key = 0;
            if (!source->GetKeyAt(i, &key))
                return false;
            if (!overwrite && Exists(key))
                continue;
            if (!KvcCopyValue(source, key, this))
                return false;
        }
        return true;
    }

    bool SetSystemTime(DWORD key, const SYSTEMTIME& value) override
    {
        return Set(key, KvcType::SystemTime, value);
    }
    bool SetGUID(DWORD key, const GUID& value) override { return Set(key, KvcType::Guid, value); }
    bool SetDouble(DWORD key, double value) override { return Set(key, KvcType::Double, value); }
    bool SetQword(DWORD key, QWORD value) override { return Set(key, KvcType::Qword, value); }
    bool SetInt64(DWORD key, LONGLONG value) override { return Set(key, KvcType::Int64, value); }
    bool SetDWORD(DWORD key, DWORD value) override { return Set(key, KvcType::Dword, value); }
    bool SetInt(DWORD key, INT value) override { return Set(key, KvcType::Int, value); }
    bool SetWord(DWORD key, WORD value) override { return Set(key, KvcType::Word, value); }
    bool SetShort(DWORD key, int16_t value) override { return Set(key, KvcType::Short, value); }
    bool SetByte(DWORD key, BYTE value) override { return Set(key, KvcType::Byte, value); }
    bool SetChar(DWORD key, int8_t value) override { return Set(key, KvcType::Char, value); }
    bool SetBool(DWORD key, bool value) override
    {
        return Set(key, KvcType::Bool, static_cast<BYTE>(value ? 1 : 0));
    }

    bool CopyTo(KVC* target, bool overwrite) override
    {
        return target != nullptr && target->CopyFrom(this, overwrite);
    }

    IObjectOwner* GetOwner() override { return OwnerGet(); }
    void SetOwner(IObjectOwner* owner) override { OwnerSet(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { OwnerSetAndNotify(owner); }

    BRXRESULT Clone(IBrxBase** out) override
    {
        if (out == nullptr)
            return BRX_E_INVALIDARG;
        *out = nullptr;
        if (t_cloneDepth >= kMaxCloneDepth)
            return BRX_E_FAIL;
        ++t_cloneDepth;
        const BRXRESULT r = CloneInto(out);
        --t_cloneDepth;
        return r;
    }

private:
    BRXRESULT CloneInto(IBrxBase** out)
    {
        CSmartPtr<KVC> copy;
        if (BRX_FAILED(CreateKVC(copy.GetAddressOf())))
            return BRX_E_OUTOFMEMORY;
        for (const auto& [key, value] : m_values)
        {
            if (value.type != KvcType::Object)
            {
                if (!KvcCopyValue(this, key, copy.Get()))
                    return BRX_E_OUTOFMEMORY;
                continue;
            }
            CSmartPtr<IBrxBase> object;
            if (!CloneOrShare(value.object.Get(), object.GetAddressOf()) ||
                !copy->SetObject(key, object.Get()))
                return BRX_E_FAIL;
        }
        *out = copy.Detach();
        return BRX_S_OK;
    }

    const CValue* Find(DWORD key) const
    {
        auto it = m_values.find(key);
        return it == m_values.end() ? nullptr : &it->second;
    }
    const CValue* FindObject(DWORD key) const
    {
        const CValue* v = Find(key);
        return v != nullptr && v->type == KvcType::Object ? v : nullptr;
    }
    template <class T> bool FindAs(DWORD key, CSmartPtr<T>& out) const
    {
        const CValue* v = FindObject(key);
        return v != nullptr && BRX_SUCCEEDED(out.QueryFrom(v->object.Get()));
    }

    template <class T> bool Get(DWORD key, KvcType type, T* out) const
    {
        static_assert(sizeof(T) <= 16);
        const CValue* v = Find(key);
        if (out == nullptr || v == nullptr || v->type != type)
            return false;
        std::memcpy(out, v->raw.data(), sizeof(T));
        return true;
    }

    template <class T> bool Set(DWORD key, KvcType type, const T& value)
    {
        static_assert(sizeof(T) <= 16);
        CValue v;
        v.type = type;
        std::memcpy(v.raw.data(), &value, sizeof(T));
        return Store(key, std::move(v));
    }

    bool Store(DWORD key, CValue value)
    {
        try
        {
            auto [it, inserted] = m_values.try_emplace(key);
            // The replaced object goes only after the new value is in place.
            std::swap(it->second, value);
        }
        catch (const std::bad_alloc&)
        {
            return false;
        }
        ++m_changes;
        return true;
    }

    template <class C>
    static bool CopyText(const C* text, DWORD length, C* buffer, DWORD capacity, DWORD* outLength)
    {
        if (outLength != nullptr)
            *outLength = length;
        if (buffer == nullptr || capacity <= length)
            return false;
        std::memcpy(buffer, text, length * sizeof(C));
        buffer[length] = 0;
        return true;
    }

    std::map<DWORD, CValue> m_values;
    DWORD m_changes = 0;
};
} // namespace

DWORD KvcScalarSize(KvcType type)
{
    switch (type)
    {
    case KvcType::Bool:
    case KvcType::Byte:
    case KvcType::Char:
        return 1;
    case KvcType::Word:
    case KvcType::Short:
        return 2;
    case KvcType::Dword:
    case KvcType::Int:
        return 4;
    case KvcType::Qword:
    case KvcType::Int64:
    case KvcType::Double:
        return 8;
    case KvcType::Guid:
    case KvcType::SystemTime:
        return 16;
    default:
        return 0;
    }
}

bool KvcCopyValue(KVC* from, DWORD key, KVC* to)
{
    if (from == nullptr || to == nullptr)
        return false;
    switch (static_cast<KvcType>(from->GetValueType(key)))
    {
    case KvcType::Bool:
    {
        bool v = false;
        return from->GetBool(key, &v) && to->SetBool(key, v);
    }
    case KvcType::Byte:
    {
        BYTE v = 0;
        return from->GetByte(key, &v) && to->SetByte(key, v);
    }
    case KvcType::Char:
    {
        int8_t v = 0;
        return from->GetChar(key, &v) && to->SetChar(key, v);
    }
    case KvcType::Word:
    {
        WORD v = 0;
        return from->GetWord(key, &v) && to->SetWord(key, v);
    }
    case KvcType::Short:
    {
        int16_t v = 0;
        return from->GetShort(key, &v) && to->SetShort(key, v);
    }
    case KvcType::Dword:
    {
        DWORD v = 0;
        return from->GetDWORD(key, &v) && to->SetDWORD(key, v);
    }
    case KvcType::Int:
    {
        INT v = 0;
        return from->GetInt(key, &v) && to->SetInt(key, v);
    }
    case KvcType::Qword:
    {
        QWORD v = 0;
        return from->GetQword(key, &v) && to->SetQword(key, v);
    }
    case KvcType::Int64:
    {
        LONGLONG v = 0;
        return from->GetInt64(key, &v) && to->SetInt64(key, v);
    }
    case KvcType::Double:
    {
        double v = 0;
        return from->GetDouble(key, &v) && to->SetDouble(key, v);
    }
    case KvcType::Guid:
    {
        GUID v{};
        return from->GetGUID(key, &v) && to->SetGUID(key, v);
    }
    case KvcType::SystemTime:
    {
        SYSTEMTIME v{};
        return from->GetSystemTime(key, &v) && to->SetSystemTime(key, v);
    }
    case KvcType::Object:
    {
        CSmartPtr<IBrxBase> object;
        return from->GetObject(key, object.GetAddressOf()) && to->SetObject(key, object.Get());
    }
    default:
        return false;
    }
}

bool CloneOrShare(IBrxBase* object, IBrxBase** out)
{
    if (object == nullptr || out == nullptr)
        return false;
    *out = nullptr;
    CSmartPtr<ICloneable> cloneable;
    if (BRX_SUCCEEDED(cloneable.QueryFrom(object)))
        return BRX_SUCCEEDED(cloneable->Clone(out)) && *out != nullptr;
    object->AddRef();
    *out = object;
    return true;
}

BRXRESULT CreateKVC(KVC** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    return MakeLibObject<CKeyValueCollection>(out) ? BRX_S_OK : BRX_E_OUTOFMEMORY;
}
} // namespace zbLib
