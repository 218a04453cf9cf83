// Archives: the library's binary serialisation.
//
// The encoding is the library's own and stays stable across versions and machines:
// - integers are little-endian whatever the machine; counts, keys and lengths are unsigned
//   LEB128 (at most five bytes, minimal form);
// - an object record is its kind (one byte), the length of its body, then the body:
//     1 memory object      the bytes
//     2 string object      its form (1 narrow, 2 wide), then the text as UTF-8
//     3 key-value coll.    count, then per key in ascending order: key, value type tag
//                          (KvcType), value length, value (an object value is its kind
//                          byte followed by its body)
//     4 index-value coll.  count, then one object record per item
//     5 serialisable       class identifier (16 bytes, fields little-endian), then the
//                          object's own record as its Save wrote it
// Every length is checked against what remains before anything is read. An item whose
// frame is intact but whose content does not load is dropped with a warning trace; a
// damaged frame fails the whole record.
//
// Objects nest at most kMaxDepth deep, the object a pass starts with being at depth 1. The
// writer refuses to write deeper objects and the reader refuses a record that holds any, so
// that whatever is saved loads whole, and no record can exhaust the stack.
#pragma once

#include "platform/zblib/wiping_allocator.h"
#include "qlmod/object_model.h"

namespace zbLib
{
class CArchive
{
public:
    // Thrown by the Read and Write operations on bad input or misuse.
    class CArchiveException
    {
    public:
        enum Cause : DWORD
        {
            kEndOfData = 1, // a read past the end of the record
            kBadFormat = 2, // a value that the encoding does not allow
            kTooDeep = 3,   // objects nested deeper than the archive allows
            kWrongMode = 4, // a write to a loading archive or a read from a storing one
        };
        explicit CArchiveException(Cause cause) noexcept : m_cause(cause) {}
        Cause GetCause() const noexcept { return m_cause; }
        const char* What() const noexcept;

    private:
        Cause m_cause;
    };

    // Object kinds of the records; never renumber them.
    enum ObjectKind : BYTE
    {
        kMemory = 1,
        kString = 2,
        kKeyValue = 3,
        kIndexValue = 4,
        kSerializable = 5,
    };

    static constexpr int kMaxDepth = 32;

    // A storing archive that collects what is written.
    CArchive();
    // A loading archive over size bytes at data, which must stay valid while it is used.
    CArchive(const BYTE* data, size_t size);
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    bool IsStoring() const { return m_storing; }
    bool IsLoading() const { return !m_storing; }

    // Writes throw std::bad_alloc when memory runs out.
    void WriteByte(BYTE value);
    void WriteBool(bool value);
    void WriteDword(DWORD value);
    void WriteQword(QWORD value);
    void WriteCount(DWORD value); // LEB128
    void WriteBytes(const void* data, size_t size);

    BYTE ReadByte();
    bool ReadBool(); // 0 or 1; anything else is kBadFormat
    DWORD ReadDword();
    QWORD ReadQword();
    DWORD ReadCount();
    void ReadBytes(void* out, size_t size);

    // Writes an object record; false (and nothing written) when the object is of no kind
    // above, its Save fails, or it or an object inside it would lie deeper than kMaxDepth.
    bool WriteObject(IBrxBase* object);
    // Reads a record into an existing object of the same kind (for a serialisable object,
    // of the same class); false, with the archive past the record, when its content does
    // not load. A damaged frame throws, and so does an object deeper than kMaxDepth.
    bool ReadObject(IBrxBase* into);
    // Reads a record into a new object of its kind (serialisable objects come from the
    // factory registry); one reference in *out.
    bool ReadNewObject(IBrxBase** out);

    // What a storing archive holds. Records may carry secrets, so the buffer is wiped
    // whenever its storage is given back.
    const CWipedBytes& GetBuffer() const { return m_out; }
    CWipedBytes TakeBuffer() { return std::move(m_out); }
    size_t GetPosition() const { return m_storing ? m_out.size() : m_pos; }
    size_t GetRemaining() const { return m_storing ? 0 : m_size - m_pos; }
    bool IsAtEnd() const { return GetRemaining() == 0; }
    int GetDepth() const { return m_depth; }

private:
    friend class CObjectCodec;
    CArchive(int depth);
    CArchive(const BYTE* data, size_t size, int depth);
    void NeedLoading(size_t size) const;
    void NeedStoring() const;
    // The next size bytes as a loading archive one level deeper; the position moves past them.
    const BYTE* Take(size_t size);

    bool m_storing;
    int m_depth = 0;
    CWipedBytes m_out;
    const BYTE* m_in = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
};
} // namespace zbLib
