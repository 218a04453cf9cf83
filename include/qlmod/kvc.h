// Key-value collections: 32-bit keys, each holding one typed value. A collection is
// type-strict: a getter of one type fails on a key stored under another type and leaves
// its out-value alone. Slot k (21 to 32) reads what slot k + 17 writes.
#pragma once

#include "qlmod/object_model.h"

namespace zbLib
{
// The type of a stored value. These numbers are also the type tags of the serialised form:
// never renumber them.
enum class KvcType : DWORD
{
    None = 0,
    Bool = 1,
    Byte = 2,
    Char = 3, // signed 8-bit
    Word = 4,
    Short = 5, // signed 16-bit
    Dword = 6,
    Int = 7,
    Qword = 8,
    Int64 = 9,
    Double = 10,
    Guid = 11,
    SystemTime = 12,
    Object = 13,
};

struct KVC : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("9958D891-C319-4C6C-BEB9-F9BFB37EA493");
    using Base = IBrxBase;

    virtual DWORD GetCount() = 0;              // slot 3
    virtual bool Exists(DWORD key) = 0;        // slot 4
    virtual DWORD GetValueType(DWORD key) = 0; // slot 5: a KvcType, None when absent
    // Bytes of a memory object's value, characters of a string's, the size of a scalar; 0 when absent.
    virtual DWORD GetValueSize(DWORD key) = 0; // slot 6
    virtual bool Remove(DWORD key) = 0;        // slot 7: false when absent
    virtual bool Clear() = 0;                  // slot 8
    virtual bool IsEmpty() = 0;                // slot 9
    virtual bool IsObject(DWORD key) = 0;      // slot 10
    // Changes with every write; lets a reader see that the collection changed.
    virtual DWORD GetChangeCount() = 0;                    // slot 11
    virtual bool IsString(DWORD key) = 0;                  // slot 12: holds a string object
    virtual bool GetObject(DWORD key, IBrxBase** out) = 0; // slot 13: AddRef'd
    // Keys in ascending order by index 0 .. GetCount() - 1.
    virtual bool GetKeyAt(DWORD index, DWORD* key) = 0; // slot 14
    // Part of a memory object's bytes: size bytes from offset, all of them inside it.
    virtual bool GetMemoryRange(DWORD key, DWORD offset, void* buffer, DWORD size) = 0; // slot 15
    // A copy of a memory object's bytes; *size in: room, out: the object's size (false when short).
    virtual bool GetMemoryBytes(DWORD key, void* buffer, DWORD* size) = 0; // slot 16
    // A string object's text copied with its terminator; *length gives the characters (false when short).
    virtual bool GetStringA(DWORD key, char* buffer, DWORD capacity, DWORD* length) = 0;    // slot 17
    virtual bool GetEntryAt(DWORD index, DWORD* key, DWORD* type) = 0;                      // slot 18
    virtual bool GetStringW(DWORD key, wchar_t* buffer, DWORD capacity, DWORD* length) = 0; // slot 19
    virtual bool GetObjectAs(DWORD key, REFIID iid, void** out) = 0;                        // slot 20
    virtual bool GetSystemTime(DWORD key, SYSTEMTIME* out) = 0;                             // slot 21
    virtual bool GetGUID(DWORD key, GUID* out) = 0;                                         // slot 22
    virtual bool GetDouble(DWORD key, double* out) = 0;                                     // slot 23
    virtual bool GetQword(DWORD key, QWORD* out) = 0;                                       // slot 24
    virtual bool GetInt64(DWORD key, LONGLONG* out) = 0;                                    // slot 25
    virtual bool GetDWORD(DWORD key, DWORD* out) = 0;                                       // slot 26
    virtual bool GetInt(DWORD key, INT* out) = 0;                                           // slot 27
    virtual bool GetWord(DWORD key, WORD* out) = 0;                                         // slot 28
    virtual bool GetShort(DWORD key, int16_t* out) = 0;                                     // slot 29
    virtual bool GetByte(DWORD key, BYTE* out) = 0;                                         // slot 30
    virtual bool GetChar(DWORD key, int8_t* out) = 0;                                       // slot 31
    virtual bool GetBool(DWORD key, bool* out) = 0;                                         // slot 32
    virtual bool SetObject(DWORD key, IBrxBase* object) = 0; // slot 33: AddRef'd; NULL is refused
    // Stores a new string object with the text.
    virtual bool SetStringA(DWORD key, const char* text) = 0; // slot 34
    // Stores a new memory object with a copy of the bytes.
    virtual bool SetMemory(DWORD key, const void* data, DWORD size) = 0; // slot 35
    virtual bool SetStringW(DWORD key, const wchar_t* text) = 0;         // slot 36
    // Copies every key of source (objects shared, not copied); existing keys are replaced
    // only when overwrite is true.
    virtual bool CopyFrom(KVC* source, bool overwrite) = 0;             // slot 37
    virtual bool SetSystemTime(DWORD key, const SYSTEMTIME& value) = 0; // slot 38
    virtual bool SetGUID(DWORD key, const GUID& value) = 0;             // slot 39
    virtual bool SetDouble(DWORD key, double value) = 0;                // slot 40
    virtual bool SetQword(DWORD key, QWORD value) = 0;                  // slot 41
    virtual bool SetInt64(DWORD key, LONGLONG value) = 0;               // slot 42
    virtual bool SetDWORD(DWORD key, DWORD value) = 0;                  // slot 43
    virtual bool SetInt(DWORD key, INT value) = 0;                      // slot 44
    virtual bool SetWord(DWORD key, WORD value) = 0;                    // slot 45
    virtual bool SetShort(DWORD key, int16_t value) = 0;                // slot 46
    virtual bool SetByte(DWORD key, BYTE value) = 0;                    // slot 47
    virtual bool SetChar(DWORD key, int8_t value) = 0;                  // slot 48
    virtual bool SetBool(DWORD key, bool value) = 0;                    // slot 49
    // Copies every key into target (see CopyFrom); only reads this collection.
    virtual bool CopyTo(KVC* target, bool overwrite) = 0;    // slot 50
    virtual IObjectOwner* GetOwner() = 0;                    // slot 51: no AddRef
    virtual void SetOwner(IObjectOwner* owner) = 0;          // slot 52
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0; // slot 53
};

// A new, empty collection (one reference in *out). It also answers ICloneable.
BRXRESULT CreateKVC(KVC** out);
} // namespace zbLib
