// One packet being read from a connection, or waiting for dispatch: the packet and the stream
// that collects its bytes as they arrive. It says how many bytes the next read may take, so
// that a read never takes bytes of the next packet, and runs each read phase of the packet
// as soon as its boundary is reached, with exactly the bytes of that phase:
//
//   header phases  the fixed header (8 bytes), the variable header, the header digest: each
//                  read asks for exactly the bytes up to the next boundary;
//   payload phase  reads of at most one read buffer each, up to the end of the packet.
//
// Boundaries are summed in 64 bits. The header's bytes collect in the stream, the payload's
// in a buffer of their own that becomes the packet's payload object when the packet is
// complete, without a copy. The payload's room grows only with the bytes that really arrived
// (up to a 64 KiB payload, which gets its whole room at once): what a header announces costs
// nothing until it comes (and the fixed-header phase refuses any payload above
// CQLPacket::kMaxPayloadLength before a byte of it is kept).
#pragma once

#include "platform/zblib/byte_buffer.h"
#include "platform/zblib/wiped_buffer.h"
#include "ql/ql_packet.h"

#include <cstdint>
#include <memory>

namespace rv::ql
{
class CRecvMessage
{
public:
    // The phase that waits for bytes, the one that refused them, or Complete.
    enum class EPhase
    {
        FixedHeader,
        VariableHeader,
        HeaderHash,
        Payload,
        Complete,
    };

    // A payload up to this size gets all its room when its first bytes come (one buffer, no
    // growth); a larger one grows with what came, doubling it.
    static constexpr uint64_t kWholePayloadRoom = 64 * 1024;

    // NULL when the stream cannot be made.
    static std::unique_ptr<CRecvMessage> Create();

    CRecvMessage(const CRecvMessage&) = delete;
    CRecvMessage& operator=(const CRecvMessage&) = delete;

    // Back to an empty message: the packet is reset, the stream truncated and the payload's
    // bytes of an incomplete packet given back, so that a free message keeps no large buffer.
    void Reset();

    CQLPacket& Packet() { return m_packet; }
    EPhase GetPhase() const { return m_phase; }
    bool IsComplete() const { return m_phase == EPhase::Complete; }
    // Whether a phase refused the bytes; the message must be reset before it is used again.
    bool IsRefused() const { return m_refused; }
    // Bytes of the packet received so far.
    uint64_t GetReceived() const;
    // The end of the packet once its header digest is known, else 0.
    uint64_t GetTotalLength() const;

    // How many bytes the next read may take: in the header phases exactly those up to the
    // next boundary, in the payload phase at most maxRead (at least 1). 0 once complete or
    // refused.
    DWORD NextReadSize(DWORD maxRead) const;
    // Appends the bytes of one read (at most NextReadSize of them) and runs every phase whose
    // boundary they reach. S_OK while waiting or once complete; a phase's failure code, with
    // GetPhase() naming that phase, when it refused its bytes.
    HRESULT Append(const BYTE* data, DWORD size);

private:
    CRecvMessage() = default;

    // Runs the phase whose boundary the stream has reached, if any; true when it ran.
    HRESULT RunPhase(bool* ran);
    // The payload's bytes that came, appended to its buffer.
    bool AppendPayload(const BYTE* data, DWORD size);

    CQLPacket m_packet;
    // The header's bytes received so far.
    zbLib::CByteBuffer m_stream;
    // The payload's bytes received so far.
    zbLib::CWipedBuffer m_payload;
    EPhase m_phase = EPhase::FixedHeader;
    bool m_refused = false;
};
} // namespace rv::ql
