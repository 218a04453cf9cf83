#include "platform/zblib/archive.h"

#include "platform/win/atl_exception.h"
#include "platform/zblib/factory_registry.h"
#include "platform/zblib/key_value_collection.h"
#include "platform/zblib/lib_object.h"
#include "platform/zblib/serializable.h"
#include "platform/zblib/string_object.h"
#include "platform/zblib/text_convert.h"
#include "platform/zblib/trace.h"
#include "qlmod/ivc.h"
#include "qlmod/memory.h"

#include <cstring>
#include <string>

namespace zbLib
{
const char* CArchive::CArchiveException::What() const noexcept
{
    switch (m_cause)
    {
    case kEndOfData:
        return "read past the end of the record";
    case kBadFormat:
        return "malformed record";
    case kTooDeep:
        return "objects nested too deep";
    case kWrongMode:
        return "wrong archive direction";
    }
    return "archive failure";
}

CArchive::CArchive() : m_storing(true) {}
CArchive::CArchive(int depth) : m_storing(true), m_depth(depth) {}
CArchive::CArchive(const BYTE* data, size_t size) : CArchive(data, size, 0) {}
CArchive::CArchive(const BYTE* data, size_t size, int depth)
    : m_storing(false), m_depth(depth), m_in(data), m_size(data != nullptr ? size : 0)
{
}

void CArchive::NeedStoring() const
{
    if (!m_storing)
        throw CArchiveException(CArchiveException::kWrongMode);
}

void CArchive::NeedLoading(size_t size) const
{
    if (m_storing)
        throw CArchiveException(CArchiveException::kWrongMode);
    if (size > m_size - m_pos)
        throw CArchiveException(CArchiveException::kEndOfData);
}

const BYTE* CArchive::Take(size_t size)
{
    NeedLoading(size);
    const BYTE* p = m_in + m_pos;
    m_pos += size;
    return p;
}

void CArchive::WriteBytes(const void* data, size_t size)
{
    NeedStoring();
    if (size == 0)
        return;
    const BYTE* p = static_cast<const BYTE*>(data);
    m_out.insert(m_out.end(), p, p + size);
}

void CArchive::WriteByte(BYTE value)
{
    WriteBytes(&value, 1);
}
void CArchive::WriteBool(bool value)
{
    WriteByte(value ? 1 : 0);
}

void CArchive::WriteDword(DWORD value)
{
    BYTE b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<BYTE>(value >> (8 * i));
    WriteBytes(b, sizeof b);
}

void CArchive::WriteQword(QWORD value)
{
    BYTE b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<BYTE>(value >> (8 * i));
    WriteBytes(b, sizeof b);
}

void CArchive::WriteCount(DWORD value)
{
    BYTE b[5];
    size_t n = 0;
    do
    {
        BYTE byte = static_cast<BYTE>(value & 0x7F);
        value >>= 7;
        if (value != 0)
            byte |= 0x80;
        b[n++] = byte;
    } while (value != 0);
    WriteBytes(b, n);
}

void CArchive::ReadBytes(void* out, size_t size)
{
    const BYTE* p = Take(size);
    if (size != 0)
        std::memcpy(out, p, size);
}

BYTE CArchive::ReadByte()
{
    return *Take(1);
}

bool CArchive::ReadBool()
{
    const BYTE b = ReadByte();
    if (b > 1)
        throw CArchiveException(CArchiveException::kBadFormat);
    return b == 1;
}

DWORD CArchive::ReadDword()
{
    const BYTE* p = Take(4);
    DWORD v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<DWORD>(p[i]) << (8 * i);
    return v;
}

QWORD CArchive::ReadQword()
{
    const BYTE* p = Take(8);
    QWORD v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<QWORD>(p[i]) << (8 * i);
    return v;
}

DWORD CArchive::ReadCount()
{
    DWORD v = 0;
    for (int i = 0; i < 5; ++i)
    {
        const BYTE b = ReadByte();
        // The fifth byte carries the top four bits only.
        if (i == 4 && (b & 0xF0) != 0)
            throw CArchiveException(CArchiveException::kBadFormat);
        v |= static_cast<DWORD>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0)
        {
            // Only the minimal form is valid, so that a value has exactly one encoding.
            if (i > 0 && b == 0)
                throw CArchiveException(CArchiveException::kBadFormat);
            return v;
        }
    }
    throw CArchiveException(CArchiveException::kBadFormat);
}

// The object records (see archive.h).
class CObjectCodec
{
public:
    static void WriteGuid(CArchive& ar, const GUID& g)
    {
        ar.WriteDword(g.Data1);
        BYTE b[4] = {static_cast<BYTE>(g.Data2), static_cast<BYTE>(g.Data2 >> 8), static_cast<BYTE>(g.Data3),
                     static_cast<BYTE>(g.Data3 >> 8)};
        ar.WriteBytes(b, sizeof b);
        ar.WriteBytes(g.Data4, sizeof g.Data4);
    }

    static GUID ReadGuid(CArchive& ar)
    {
        GUID g{};
        g.Data1 = ar.ReadDword();
        BYTE b[4];
        ar.ReadBytes(b, sizeof b);
        g.Data2 = static_cast<WORD>(b[0] | (b[1] << 8));
        g.Data3 = static_cast<WORD>(b[2] | (b[3] << 8));
        ar.ReadBytes(g.Data4, sizeof g.Data4);
        return g;
    }

    // The body of object into body; false when it cannot be written.
    static bool WriteBody(IBrxBase* object, CArchive& body, BYTE& kind)
    {
        if (body.m_depth > CArchive::kMaxDepth)
        {
            ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Objects nested deeper than %d",
                     CArchive::kMaxDepth);
            return false;
        }
        CSmartPtr<ISerializable> serializable;
        CSmartPtr<KVC> kvc;
        CSmartPtr<IVC> ivc;
        CSmartPtr<IMemory> memory;
        CSmartPtr<IString> string;
        if (BRX_SUCCEEDED(serializable.QueryFrom(object)))
        {
            kind = CArchive::kSerializable;
            GUID clsid{};
            if (!serializable->GetClassID(&clsid))
            {
                ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Serializable object without a class id");
                return false;
            }
            WriteGuid(body, clsid);
            if (!serializable->SaveObject(body))
            {
                ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Serializable object failed to save");
                return false;
            }
            return true;
        }
        if (BRX_SUCCEEDED(kvc.QueryFrom(object)))
        {
            kind = CArchive::kKeyValue;
            return WriteKvc(kvc.Get(), body);
        }
        if (BRX_SUCCEEDED(ivc.QueryFrom(object)))
        {
            kind = CArchive::kIndexValue;
            const DWORD count = ivc->GetCount();
            body.WriteCount(count);
            for (DWORD i = 0; i < count; ++i)
            {
                CSmartPtr<IBrxBase> item;
                if (!ivc->GetObject(i, item.GetAddressOf()) || !body.WriteObject(item.Get()))
                {
                    ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Failed to write item %lu of a list", i);
                    return false;
                }
            }
            return true;
        }
        if (BRX_SUCCEEDED(memory.QueryFrom(object)))
        {
            kind = CArchive::kMemory;
            body.WriteBytes(memory->GetData(), memory->GetSize());
            return true;
        }
        if (BRX_SUCCEEDED(string.QueryFrom(object)))
        {
            kind = CArchive::kString;
            const DWORD type = string->GetType();
            body.WriteByte(static_cast<BYTE>(type));
            if (type == IString::kNarrow)
            {
                body.WriteBytes(string->GetStringA(), string->GetLength());
                return true;
            }
            std::string utf8;
            if (!WideToNarrow(std::wstring_view(string->GetStringW(), string->GetLength()), utf8))
            {
                ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"String holds an invalid character");
                return false;
            }
            body.WriteBytes(utf8.data(), utf8.size());
            return true;
        }
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Object of no serializable kind");
        return false;
    }

    static bool WriteKvc(KVC* kvc, CArchive& body)
    {
        const DWORD count = kvc->GetCount();
        body.WriteCount(count);
        for (DWORD i = 0; i < count; ++i)
        {
            DWORD key = 0;
            DWORD type = 0;
            if (!kvc->GetEntryAt(i, &key, &type))
                return false;
            CArchive value(body.m_depth);
            if (!WriteValue(kvc, key, static_cast<KvcType>(type), value))
            {
                ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Failed to write key %lu of a collection", key);
                return false;
            }
            body.WriteCount(key);
            body.WriteByte(static_cast<BYTE>(type));
            body.WriteCount(static_cast<DWORD>(value.m_out.size()));
            body.WriteBytes(value.m_out.data(), value.m_out.size());
        }
        return true;
    }

    template <class T, class Getter> static bool WriteLE(KVC* kvc, DWORD key, Getter get, CArchive& out)
    {
        T v{};
        if (!(kvc->*get)(key, &v))
            return false;
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof v);
        for (size_t i = 0; i < sizeof v; ++i)
            out.WriteByte(static_cast<BYTE>(bits >> (8 * i)));
        return true;
    }

    static bool WriteValue(KVC* kvc, DWORD key, KvcType type, CArchive& out)
    {
        switch (type)
        {
        case KvcType::Bool:
        {
            bool v = false;
            if (!kvc->GetBool(key, &v))
                return false;
            out.WriteBool(v);
            return true;
        }
        case KvcType::Byte:
            return WriteLE<BYTE>(kvc, key, &KVC::GetByte, out);
        case KvcType::Char:
            return WriteLE<int8_t>(kvc, key, &KVC::GetChar, out);
        case KvcType::Word:
            return WriteLE<WORD>(kvc, key, &KVC::GetWord, out);
        case KvcType::Short:
            return WriteLE<int16_t>(kvc, key, &KVC::GetShort, out);
        case KvcType::Dword:
            return WriteLE<DWORD>(kvc, key, &KVC::GetDWORD, out);
        case KvcType::Int:
            return WriteLE<INT>(kvc, key, &KVC::GetInt, out);
        case KvcType::Qword:
            return WriteLE<QWORD>(kvc, key, &KVC::GetQword, out);
        case KvcType::Int64:
            return WriteLE<LONGLONG>(kvc, key, &KVC::GetInt64, out);
        case KvcType::Double:
            return WriteLE<double>(kvc, key, &KVC::GetDouble, out);
        case KvcType::Guid:
        {
            GUID g{};
            if (!kvc->GetGUID(key, &g))
                return false;
            WriteGuid(out, g);
            return true;
        }
        case KvcType::SystemTime:
        {
            SYSTEMTIME st{};
            if (!kvc->GetSystemTime(key, &st))
                return false;
            for (WORD w : {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour, st.wMinute, st.wSecond,
                           st.wMilliseconds})
            {
                out.WriteByte(static_cast<BYTE>(w));
                out.WriteByte(static_cast<BYTE>(w >> 8));
            }
            return true;
        }
        case KvcType::Object:
        {
            CSmartPtr<IBrxBase> object;
            if (!kvc->GetObject(key, object.GetAddressOf()))
                return false;
            CArchive body(out.m_depth + 1);
            BYTE kind = 0;
            if (!WriteBody(object.Get(), body, kind))
                return false;
            out.WriteByte(kind);
            out.WriteBytes(body.m_out.data(), body.m_out.size());
            return true;
        }
        default:
            return false;
        }
    }

    // Loading. Frame errors throw; content errors give false with a reason. An object's body
    // is read at the depth of the object, as it was written.
    static CArchive Sub(CArchive& ar, size_t size)
    {
        const BYTE* p = ar.Take(size);
        return CArchive(p, size, ar.m_depth + 1);
    }

    // No writer makes such a record: it fails as a whole, rather than losing its inner part.
    static void CheckDepth(const CArchive& body)
    {
        if (body.m_depth > CArchive::kMaxDepth)
            throw CArchive::CArchiveException(CArchive::CArchiveException::kTooDeep);
    }

    // A new object of kind from body (all of it).
    static bool ReadNewBody(BYTE kind, CArchive& body, CSmartPtr<IBrxBase>& out, const char*& why)
    {
        CheckDepth(body);
        switch (kind)
        {
        case CArchive::kMemory:
        {
            CSmartPtr<IMemory> memory;
            const DWORD size = static_cast<DWORD>(body.GetRemaining());
            if (BRX_FAILED(CreateMemory(size, memory.GetAddressOf())))
                return Fail(why, "out of memory");
            body.ReadBytes(memory->GetData(), size);
            out.Attach(memory.Detach());
            return true;
        }
        case CArchive::kString:
        {
            CSmartPtr<IString> string;
            if (BRX_FAILED(CreateString(string.GetAddressOf())) || !ReadString(body, string.Get(), why))
                return why != nullptr ? false : Fail(why, "out of memory");
            out.Attach(string.Detach());
            return true;
        }
        case CArchive::kKeyValue:
        {
            CSmartPtr<KVC> kvc;
            if (BRX_FAILED(CreateKVC(kvc.GetAddressOf())))
                return Fail(why, "out of memory");
            ReadKvc(body, kvc.Get());
            out.Attach(kvc.Detach());
            return true;
        }
        case CArchive::kIndexValue:
        {
            CSmartPtr<IVC> ivc;
            if (BRX_FAILED(CreateIVC(ivc.GetAddressOf())))
                return Fail(why, "out of memory");
            ReadIvc(body, ivc.Get());
            out.Attach(ivc.Detach());
            return true;
        }
        case CArchive::kSerializable:
        {
            const GUID clsid = ReadGuid(body);
            CSmartPtr<IFactoryRegistry> registry;
            CSmartPtr<IBrxBase> object;
            if (BRX_FAILED(GetFactoryRegistry(registry.GetAddressOf())) ||
                BRX_FAILED(registry->CreateObject(clsid, object.GetAddressOf())))
                return Fail(why, "class not registered");
            CSmartPtr<ISerializable> serializable;
            if (BRX_FAILED(serializable.QueryFrom(object.Get())))
                return Fail(why, "factory made an object that is not serializable");
            if (!serializable->LoadObject(body))
                return Fail(why, "object failed to load");
            out = object;
            return true;
        }
        default:
            return Fail(why, "unknown object kind");
        }
    }

    // Loads body into an existing object of the same kind; it changes only on success.
    static bool ReadIntoBody(BYTE kind, CArchive& body, IBrxBase* into, const char*& why)
    {
        CheckDepth(body);
        switch (kind)
        {
        case CArchive::kMemory:
        {
            CSmartPtr<IMemory> memory;
            if (BRX_FAILED(memory.QueryFrom(into)))
                return Fail(why, "not a memory object");
            const DWORD size = static_cast<DWORD>(body.GetRemaining());
            const BYTE* p = body.Take(size);
            return AssignMemory(memory.Get(), p, size) ? true : Fail(why, "out of memory");
        }
        case CArchive::kString:
        {
            CSmartPtr<IString> string;
            if (BRX_FAILED(string.QueryFrom(into)))
                return Fail(why, "not a string object");
            return ReadString(body, string.Get(), why)
                       ? true
                       : (why != nullptr ? false : Fail(why, "out of memory"));
        }
        case CArchive::kKeyValue:
        case CArchive::kIndexValue:
        {
            CSmartPtr<KVC> kvc;
            CSmartPtr<IVC> ivc;
            if (kind == CArchive::kKeyValue ? BRX_FAILED(kvc.QueryFrom(into))
                                            : BRX_FAILED(ivc.QueryFrom(into)))
                return Fail(why, "not a collection of that kind");
            CSmartPtr<IBrxBase> fresh;
            if (!ReadNewBody(kind, body, fresh, why))
                return false;
            if (kvc)
            {
                CSmartPtr<KVC> loaded;
                loaded.QueryFrom(fresh.Get());
                return kvc->Clear() && kvc->CopyFrom(loaded.Get(), true) ? true : Fail(why, "out of memory");
            }
            CSmartPtr<IVC> loaded;
            loaded.QueryFrom(fresh.Get());
            return ivc->Clear() && ivc->AppendAll(loaded.Get()) ? true : Fail(why, "out of memory");
        }
        case CArchive::kSerializable:
        {
            CSmartPtr<ISerializable> serializable;
            GUID own{};
            if (BRX_FAILED(serializable.QueryFrom(into)) || !serializable->GetClassID(&own))
                return Fail(why, "not a serializable object");
            if (ReadGuid(body) != own)
                return Fail(why, "record of another class");
            return serializable->LoadObject(body) ? true : Fail(why, "object failed to load");
        }
        default:
            return Fail(why, "unknown object kind");
        }
    }

    static bool ReadString(CArchive& body, IString* string, const char*& why)
    {
        why = nullptr;
        const BYTE type = body.ReadByte();
        const size_t size = body.GetRemaining();
        const char* text = reinterpret_cast<const char*>(body.Take(size));
        const std::string_view bytes(text, size);
        if (bytes.find('\0') != std::string_view::npos)
            return Fail(why, "string holds a NUL character");
        if (type == IString::kNarrow)
            return string->SetStringA(std::string(bytes).c_str());
        if (type != IString::kWide)
            return Fail(why, "unknown string form");
        std::wstring wide;
        if (!NarrowToWide(bytes, wide))
            return Fail(why, "string is not valid UTF-8");
        return string->SetStringW(wide.c_str());
    }

    static void ReadKvc(CArchive& body, KVC* kvc)
    {
        const DWORD count = body.ReadCount();
        // Each entry takes at least three bytes: key, type tag, length.
        if (count > body.GetRemaining() / 3)
            throw CArchive::CArchiveException(CArchive::CArchiveException::kBadFormat);
        for (DWORD i = 0; i < count; ++i)
        {
            const DWORD key = body.ReadCount();
            const BYTE tag = body.ReadByte();
            const DWORD length = body.ReadCount();
            CArchive value = Sub(body, length);
            const char* why = nullptr;
            if (kvc->Exists(key))
                why = "key repeated";
            else
                ReadValue(value, key, static_cast<KvcType>(tag), kvc, why);
            if (why != nullptr)
                ZB_TRACE(LibraryTrace(), TraceLevel::Warning,
                         L"Dropped key %lu (type %u) of a collection: %hs", key, tag, why);
        }
        if (!body.IsAtEnd())
            throw CArchive::CArchiveException(CArchive::CArchiveException::kBadFormat);
    }

    static void ReadIvc(CArchive& body, IVC* ivc)
    {
        const DWORD count = body.ReadCount();
        // Each item takes at least two bytes: kind and length.
        if (count > body.GetRemaining() / 2)
            throw CArchive::CArchiveException(CArchive::CArchiveException::kBadFormat);
        for (DWORD i = 0; i < count; ++i)
        {
            const BYTE kind = body.ReadByte();
            const DWORD length = body.ReadCount();
            CArchive item = Sub(body, length);
            const char* why = nullptr;
            CSmartPtr<IBrxBase> object;
            if (Guarded([&] { return ReadNewBody(kind, item, object, why) && AtEnd(item, why); }, why) &&
                !ivc->Add(object.Get(), nullptr))
                why = "out of memory";
            if (why != nullptr)
                ZB_TRACE(LibraryTrace(), TraceLevel::Warning, L"Dropped item %lu (kind %u) of a list: %hs", i,
                         kind, why);
        }
        if (!body.IsAtEnd())
            throw CArchive::CArchiveException(CArchive::CArchiveException::kBadFormat);
    }

    // Sets why (and gives false) unless the value loads.
    static void ReadValue(CArchive& value, DWORD key, KvcType type, KVC* kvc, const char*& why)
    {
        Guarded(
            [&]
            {
                if (type == KvcType::Object)
                {
                    const BYTE kind = value.ReadByte();
                    CSmartPtr<IBrxBase> object;
                    if (!ReadNewBody(kind, value, object, why) || !AtEnd(value, why))
                        return false;
                    return kvc->SetObject(key, object.Get()) ? true : Fail(why, "out of memory");
                }
                if (type == KvcType::Guid)
                {
                    if (value.GetRemaining() != 16)
                        return Fail(why, "value of the wrong size");
                    return kvc->SetGUID(key, ReadGuid(value)) ? true : Fail(why, "out of memory");
                }
                if (type == KvcType::SystemTime)
                {
                    if (value.GetRemaining() != 16)
                        return Fail(why, "value of the wrong size");
                    WORD w[8];
                    for (WORD& x : w)
                    {
                        const BYTE lo = value.ReadByte();
                        x = static_cast<WORD>(lo | (value.ReadByte() << 8));
                    }
                    const SYSTEMTIME st{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
                    return kvc->SetSystemTime(key, st) ? true : Fail(why, "out of memory");
                }
                const DWORD size = KvcScalarSize(type);
                if (size == 0)
                    return Fail(why, "unknown value type");
                if (value.GetRemaining() != size)
                    return Fail(why, "value of the wrong size");
                uint64_t bits = 0;
                for (DWORD i = 0; i < size; ++i)
                    bits |= static_cast<uint64_t>(value.ReadByte()) << (8 * i);
                if (!SetScalar(kvc, key, type, bits))
                    return Fail(why,
                                type == KvcType::Bool ? "bool that is neither 0 nor 1" : "out of memory");
                return true;
            },
            why);
    }

    static bool SetScalar(KVC* kvc, DWORD key, KvcType type, uint64_t bits)
    {
        switch (type)
        {
        case KvcType::Bool:
            return bits <= 1 && kvc->SetBool(key, bits == 1);
        case KvcType::Byte:
            return kvc->SetByte(key, static_cast<BYTE>(bits));
        case KvcType::Char:
            return kvc->SetChar(key, static_cast<int8_t>(bits));
        case KvcType::Word:
            return kvc->SetWord(key, static_cast<WORD>(bits));
        case KvcType::Short:
            return kvc->SetShort(key, static_cast<int16_t>(bits));
        case KvcType::Dword:
            return kvc->SetDWORD(key, static_cast<DWORD>(bits));
        case KvcType::Int:
            return kvc->SetInt(key, static_cast<INT>(bits));
        case KvcType::Qword:
            return kvc->SetQword(key, bits);
        case KvcType::Int64:
            return kvc->SetInt64(key, static_cast<LONGLONG>(bits));
        case KvcType::Double:
        {
            double d = 0;
            std::memcpy(&d, &bits, sizeof d);
            return kvc->SetDouble(key, d);
        }
        default:
            return false;
        }
    }

    static bool AtEnd(const CArchive& ar, const char*& why)
    {
        return ar.IsAtEnd() ? true : Fail(why, "record longer than its content");
    }

    static bool Fail(const char*& why, const char* text)
    {
        why = text;
        return false;
    }

    // Runs a content read; an exception inside the item's own bytes drops the item, except
    // for nesting too deep, which fails the whole record.
    template <class F> static bool Guarded(F&& read, const char*& why)
    {
        try
        {
            if (read())
                return true;
            if (why == nullptr)
                why = "failed to load";
        }
        catch (const CArchive::CArchiveException& e)
        {
            if (e.GetCause() == CArchive::CArchiveException::kTooDeep)
                throw;
            why = e.What();
        }
        catch (const std::bad_alloc&)
        {
            why = "out of memory";
        }
        catch (const ATL::CAtlException&)
        {
            why = "ATL exception";
        }
        return false;
    }
};

bool CArchive::WriteObject(IBrxBase* object)
{
    NeedStoring();
    if (object == nullptr)
        return false;
    CArchive body(m_depth + 1);
    BYTE kind = 0;
    if (!CObjectCodec::WriteBody(object, body, kind))
        return false;
    WriteByte(kind);
    WriteCount(static_cast<DWORD>(body.m_out.size()));
    WriteBytes(body.m_out.data(), body.m_out.size());
    return true;
}

bool CArchive::ReadObject(IBrxBase* into)
{
    const BYTE kind = ReadByte();
    const DWORD length = ReadCount();
    CArchive body = CObjectCodec::Sub(*this, length);
    if (into == nullptr)
        return false;
    const char* why = nullptr;
    if (CObjectCodec::Guarded(
            [&]
            { return CObjectCodec::ReadIntoBody(kind, body, into, why) && CObjectCodec::AtEnd(body, why); },
            why))
        return true;
    ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Failed to read an object (kind %u): %hs", kind, why);
    return false;
}

bool CArchive::ReadNewObject(IBrxBase** out)
{
    if (out != nullptr)
        *out = nullptr;
    const BYTE kind = ReadByte();
    const DWORD length = ReadCount();
    CArchive body = CObjectCodec::Sub(*this, length);
    if (out == nullptr)
        return false;
    const char* why = nullptr;
    CSmartPtr<IBrxBase> object;
    if (CObjectCodec::Guarded(
            [&]
            { return CObjectCodec::ReadNewBody(kind, body, object, why) && CObjectCodec::AtEnd(body, why); },
            why))
    {
        *out = object.Detach();
        return true;
    }
    ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Failed to read an object (kind %u): %hs", kind, why);
    return false;
}
} // namespace zbLib
