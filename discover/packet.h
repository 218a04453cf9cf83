// Discovery packets. One packet travels in one UDP datagram: a 6-byte header (code 0, ID,
// big-endian Length of the whole datagram, Type 1, SubType = the kind) followed by the
// kind's payload fields in a fixed order, each a big-endian u16 count and that many bytes.
// A packet object keeps the header under keys 0-4 of its collection and each payload field
// as a memory object under its PacketFieldId.
#pragma once

#include "discover/internal_object.h"
#include "platform/zblib/memory_stream.h"
#include "qlmod/kvc.h"
#include "qlmod/srp.h"

#include <span>
#include <string>

namespace rv::discover
{
// The header in wire order. Length is in network order when read from a datagram; a sender
// leaves it 0 because the writer computes it.
struct PacketHeader
{
    BYTE code;
    BYTE id;
    WORD length;
    BYTE type;
    BYTE subType;
};
static_assert(sizeof(PacketHeader) == 6, "the header is six bytes on the wire");

constexpr DWORD kPacketHeaderSize = sizeof(PacketHeader);
constexpr BYTE kPacketType = 1;
// Counts and the Length are 16 bits wide.
constexpr DWORD kMaxPacketLength = 0xFFFF;

// Codes of a refused datagram: a bad header, a payload that does not load, a field whose
// count does not agree with the bytes received.
constexpr HRESULT kBadDatagramHeader = MakeHresult(0x80041128);
constexpr HRESULT kBadDatagram = MakeHresult(0x80071128);
constexpr HRESULT kBadFieldLength = MakeHresult(0x80070018);

enum PacketSubType : DWORD
{
    kSubTypeAdvertise = 1,
    kSubTypeChallenge = 2,
    kSubTypeResponse = 3,
    kSubTypeAuthorize = 4,
    kSubTypeAuthorizeACK = 5,
};

// Keys of the header values in a packet's collection.
enum PacketHeaderKey : DWORD
{
    kHeaderKeyCode = 0,
    kHeaderKeyId = 1,
    kHeaderKeyLength = 2,
    kHeaderKeyType = 3,
    kHeaderKeySubType = 4,
};

enum PacketFieldId : DWORD
{
    kFieldSalt = 256,
    kFieldA = 257,
    kFieldB = 258,
    kFieldM1 = 259,
    kFieldM2 = 260,
    kFieldCertHash = 261,
    kFieldMachineID = 262,
    kFieldMAC = 263,
    kFieldSessionKey = 264,
};

// How a payload field reads in a dump.
enum class FieldDump
{
    Hex,       // upper-case pairs
    HexDashed, // pairs with "-" between them (a MAC)
    Guid,      // braced GUID text when exactly 16 bytes, else no line
    Never,     // secrets: never written to a dump
};

// One payload field of a kind, in wire order.
struct PacketFieldSpec
{
    DWORD fieldId;
    const wchar_t* transferFailureText; // traced when the field cannot be written
    const wchar_t* dumpLine;            // a format with one %ls for the value
    FieldDump dump;
};

class CPacket : public CInternalObject
{
public:
    CPacket();
    ~CPacket() override;

    virtual void ClearData();
    virtual HRESULT SetHeader(const PacketHeader* pHeader, bool networkOrder);
    virtual HRESULT GetHeader(PacketHeader* pHeader);
    virtual HRESULT SetDataCollection(zbLib::KVC* pDataCollection);
    virtual HRESULT GetDataCollection(zbLib::KVC** ppDataCollection);
    // A new stream holding exactly the datagram; one reference for the caller.
    virtual HRESULT CreateBLOB(zbLib::MemoryStream** ppBLOB);
    virtual bool Save(zbLib::MemoryStream* pStream);
    virtual bool Load(zbLib::MemoryStream* pStream);
    // The kind of the class, whatever key 4 holds.
    virtual HRESULT GetSubType(DWORD* pSubType) = 0;
    // Advances the SRP exchange that a received packet of this kind calls for.
    virtual HRESULT CalculateSRP(ISRP* pSRP) = 0;
    // The length of the datagram that Save would write; false when it cannot be known or
    // would not fit the 16-bit Length.
    virtual bool GetSize(QWORD* pSize) = 0;
    // Header and payload as text for the trace; secrets are left out.
    virtual HRESULT DumpPayload(std::wstring& out) = 0;
    virtual HRESULT InitDataCollection();
    virtual HRESULT LoadHeader(zbLib::MemoryStream* pStream);
    virtual HRESULT WriteHeader(zbLib::MemoryStream* pStream);
    virtual void DumpHeader(std::wstring& out);
    virtual HRESULT LoadPayload(zbLib::MemoryStream* pStream) = 0;
    virtual HRESULT WritePayload(zbLib::MemoryStream* pStream) = 0;

    // Called once by the discover-mode server before any packet but an Advertise is written.
    static HRESULT InitializeStaticValues(const PacketHeader* pExpectedHeaderValues);
    static bool StaticsInitialized();

protected:
    // The shared bodies of the leaf operations, over the kind's field table.
    bool PayloadSize(std::span<const PacketFieldSpec> fields, const wchar_t* sizeTraceFormat, QWORD* pSize);
    HRESULT WriteFields(zbLib::MemoryStream* pStream, std::span<const PacketFieldSpec> fields,
                        HRESULT nullArgumentResult);
    HRESULT LoadFields(zbLib::MemoryStream* pStream, std::span<const PacketFieldSpec> fields);
    void DumpFields(std::wstring& out, std::span<const PacketFieldSpec> fields);
    // The memory object of a field, or NULL.
    SmartPtr<zbLib::IMemory> GetField(DWORD fieldId);

    SmartPtr<zbLib::KVC> m_pDataCollection;
};
} // namespace rv::discover
