// One packet of the connection protocol. On the wire, all integers big-endian:
//
//   fixed header     u16 version (1), u16 variable-header length (12), u32 payload length
//   variable header  u16 transaction id (nonzero), u16 message type (0 request, 1 response),
//                    u32 result, u16 hash type (1 MD5, 2 SHA-1, 3 SHA-256), u16 hash length
//   header digest    hash-length bytes: the digest of the 20 header bytes as they stand
//   payload          payload-length bytes, unchanged; not covered by the digest
//
// The writer produces header and digest in one buffer and keeps a reference to the payload,
// which the sender writes after it. The reader checks a packet in four phases, each called
// by the receive loop once exactly the bytes of that phase have arrived:
//
//   1. 8 bytes:                            UnMarshalFixedHeader(bytes 0-7, 8)
//   2. 8 + variable-header length:         UnMarshalVariableHeader(bytes from 8, that length)
//   3. ... + hash length:                  UnMarshalHeaderHash(bytes from 0, 8 + variable length,
//                                                              digest bytes, hash length);
//                                          a packet without payload is complete here
//   4. ... + payload length:               UnMarshalPayload(the payload bytes, payload length)
//
// A failing phase leaves the packet unusable until Reset; the receiver closes the connection.
#pragma once

#include "platform/win/win_errors.h"
#include "platform/zblib/byte_buffer.h"
#include "qlmod/memory.h"
#include "qlmod/smart_ptr.h"

#include <cstddef>

namespace rv::ql
{
struct QLPacketFixedHeader
{
    WORD version;
    WORD variableHeaderLength;
    DWORD payloadLength;
};

struct QLPacketVariableHeader
{
    WORD transactionId;
    WORD messageType;
    DWORD result;
    WORD hashType;
    WORD hashLength;
};

// The 20 header bytes, held in host order (the wire image is built when writing).
struct QLPacketHeader
{
    QLPacketFixedHeader fixed;
    QLPacketVariableHeader variable;
};
static_assert(sizeof(QLPacketFixedHeader) == 8 && sizeof(QLPacketVariableHeader) == 12 &&
                  sizeof(QLPacketHeader) == 20,
              "the header is 8 + 12 bytes on the wire");

class CQLPacket
{
public:
    static constexpr WORD kVersion = 1;
    static constexpr DWORD kFixedHeaderSize = sizeof(QLPacketFixedHeader);
    static constexpr WORD kVariableHeaderSize = sizeof(QLPacketVariableHeader);
    static constexpr DWORD kHeaderSize = sizeof(QLPacketHeader);
    static constexpr WORD kMessageTypeRequest = 0;
    static constexpr WORD kMessageTypeResponse = 1;

    // The largest payload a packet may carry, in either direction. Host messages are small
    // (settings, lists, short files); the receiver holds a whole packet in memory before it
    // hands it on, so one message must stay far below what a machine can spare per
    // connection, while leaving room for any file a host sends in one piece. Anything
    // announcing more is refused when its fixed header arrives, before a byte is kept.
    static constexpr DWORD kMaxPayloadLength = 64u * 1024 * 1024;
    // The refusal of a longer payload: the Winsock "message too long".
    static constexpr HRESULT kPayloadTooLong = HRESULT_FROM_WIN32(WSAEMSGSIZE);

    CQLPacket();
    ~CQLPacket() = default;
    CQLPacket(const CQLPacket&) = delete;
    CQLPacket& operator=(const CQLPacket&) = delete;

    // Writes header and digest into out (exactly 20 + hash length bytes) with the digest
    // type of the default configuration, and keeps a reference to pInput (NULL: no payload)
    // as the payload. On failure out is empty and no payload is held.
    HRESULT Marshal(WORD messageType, WORD transactionId, DWORD result, zbLib::IMemory* pInput,
                    zbLib::CByteBuffer& out);
    // The same with the digest type given by the caller.
    HRESULT Marshal(WORD messageType, WORD transactionId, DWORD result, zbLib::IMemory* pInput,
                    zbLib::CByteBuffer& out, WORD hashType);

    HRESULT UnMarshalFixedHeader(const BYTE* pbyQLHeaderData, size_t cb);
    HRESULT UnMarshalVariableHeader(const BYTE* pbyQLHeaderData, size_t cb);
    HRESULT UnMarshalHeaderHash(const BYTE* pbyQLHeaderData, size_t cbHeader, const BYTE* pbyQLHeaderHash,
                                size_t cbHash);
    HRESULT UnMarshalPayload(const BYTE* pbyQLData, size_t cb);
    // The same phase with the payload in a memory object of its own, which the packet keeps
    // as its payload instead of copying the bytes.
    HRESULT UnMarshalPayload(zbLib::IMemory* pPayload);

    // Back to the state of a new packet, for reuse by the receiver.
    void Reset();

    WORD GetVersion() const { return m_header.fixed.version; }
    WORD GetVariableHeaderLength() const { return m_header.fixed.variableHeaderLength; }
    DWORD GetPayloadLength() const { return m_header.fixed.payloadLength; }
    WORD GetTransactionID() const { return m_header.variable.transactionId; }
    WORD GetMessageType() const { return m_header.variable.messageType; }
    DWORD GetResult() const { return m_header.variable.result; }
    WORD GetHashType() const { return m_header.variable.hashType; }
    WORD GetHashLength() const { return m_header.variable.hashLength; }

    // Releases what *out held, then gives a reference to the payload object; false when the
    // packet has none (or out is NULL).
    bool GetPayload(zbLib::IMemory** out);

private:
    HRESULT MarshalHeader(WORD hashType, zbLib::CByteBuffer& out);
    void ZeroHeader();

    QLPacketHeader m_header;
    SmartPtr<zbLib::IMemory> m_pMemory;
    SmartPtr<zbLib::IMemory> m_pHeaderDigest;
    // How far a newer version's variable header exceeds ours: read past, not interpreted.
    DWORD m_cbVariableHeaderSkip = 0;
};
} // namespace rv::ql
