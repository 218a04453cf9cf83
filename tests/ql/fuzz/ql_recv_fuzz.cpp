// Fuzzes the receive side of a connection as the read pass runs it: a receive message fed
// in reads of the sizes it asks for, cut into pieces the input chooses. It must reach the
// verdict the read phases reach on the same bytes at once (the same packet, or the same
// refusal), never ask for a byte past the end of the packet, never allocate for bytes that
// have not arrived beyond the whole room of a small payload whose bytes began to come, and
// read the bytes after a complete packet as the next one once reset.
#include "ql/recv_message.h"
#include "tests/ql/fuzz/allocation_watch.h"
#include "tests/ql/packet_receive.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
using rv::ql::CQLPacket;
using rv::ql::CRecvMessage;

std::vector<BYTE> PayloadBytes(CQLPacket& packet)
{
    rv::SmartPtr<zbLib::IMemory> payload;
    if (!packet.GetPayload(payload.GetAddressOf()) || payload->GetSize() == 0)
        return {};
    return std::vector<BYTE>(payload->GetData(), payload->GetData() + payload->GetSize());
}

// Piece sizes from the input's last byte: 0 gives single bytes, larger values longer pieces
// of changing length; the read buffer is small for values above 127.
struct CCutter
{
    explicit CCutter(BYTE control) : m_state(control * 2654435761u + 1), m_spread(1u + control * 4u) {}
    DWORD Next()
    {
        m_state = m_state * 1103515245u + 12345u;
        return 1 + (m_state >> 8) % m_spread;
    }
    uint32_t m_state;
    uint32_t m_spread;
};

// Feeds the bytes from offset; the number of bytes the message took.
size_t Feed(CRecvMessage& message, const uint8_t* data, size_t size, CCutter& cutter, DWORD readBuffer,
            HRESULT* hr)
{
    size_t consumed = 0;
    *hr = S_OK;
    while (!message.IsComplete() && !message.IsRefused() && consumed < size)
    {
        const DWORD asked = message.NextReadSize(readBuffer);
        if (asked == 0 || (message.GetPhase() == CRecvMessage::EPhase::Payload && asked > readBuffer))
            std::abort();
        const size_t n = std::min<size_t>({asked, cutter.Next(), size - consumed});
        *hr = message.Append(data + consumed, static_cast<DWORD>(n));
        consumed += n;
        if (FAILED(*hr) && !message.IsRefused())
            std::abort(); // only a phase refuses
    }
    return consumed;
}

// One packet from data: the message against the read phases on the same bytes.
size_t CheckOne(CRecvMessage& message, const uint8_t* data, size_t size, CCutter& cutter, DWORD readBuffer)
{
    CQLPacket reference;
    const qltest::CReceiveResult expected = qltest::ReceivePacket(reference, data, size);
    HRESULT hr = S_OK;
    const size_t consumed = Feed(message, data, size, cutter, readBuffer, &hr);
    if (expected.Complete())
    {
        if (!message.IsComplete() || consumed != expected.length ||
            message.GetTotalLength() != expected.length)
            std::abort();
        CQLPacket& packet = message.Packet();
        if (packet.GetTransactionID() != reference.GetTransactionID() ||
            packet.GetMessageType() != reference.GetMessageType() ||
            packet.GetResult() != reference.GetResult() ||
            packet.GetPayloadLength() != reference.GetPayloadLength() ||
            PayloadBytes(packet) != PayloadBytes(reference))
            std::abort();
        return consumed;
    }
    if (expected.Refused())
    {
        if (!message.IsRefused() || hr != expected.hr)
            std::abort();
        return 0;
    }
    // The bytes end inside the packet: nothing decided yet.
    if (message.IsComplete() || message.IsRefused() || consumed != size)
        std::abort();
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialized = qlfuzz::InstallAllocationWatch();
    if (!initialized)
        std::abort();
    if (size == 0)
        return 0;
    const BYTE control = data[size - 1];
    const DWORD readBuffer = control < 128 ? 16384 : 1u + (control - 128u) * 3u;
    CCutter cutter(control);
    std::unique_ptr<CRecvMessage> message = CRecvMessage::Create();
    if (!message)
        std::abort();

    qlfuzz::StartWatching();
    const size_t first = CheckOne(*message, data, size, cutter, readBuffer);
    if (first != 0 && first < size)
    {
        // A message used once reads the next packet like a new one.
        message->Reset();
        CheckOne(*message, data + first, size - first, cutter, readBuffer);
    }
    const size_t largest = qlfuzz::StopWatching();
    // The payload's room grows with what arrived (at most doubling), or is a small payload's
    // whole room; trace lines, digests and phase readers are small.
    if (largest > std::max<size_t>(2 * size, CRecvMessage::kWholePayloadRoom) + 4096)
        std::abort();
    return 0;
}
