// Fuzzes the connection packet's read phases, fed as the receive loop feeds them. Nothing the
// peer sends may make them read past the bytes of a phase (each phase gets a copy of exactly
// its bytes) or allocate for bytes that have not arrived: the largest single allocation while
// reading stays within what the input holds. A packet they accept must write back to bytes
// that read again as the same packet, and, for the current version, to the very same bytes.
#include "ql/ql_packet.h"
#include "tests/ql/fuzz/allocation_watch.h"
#include "tests/ql/packet_receive.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
using rv::ql::CQLPacket;

std::vector<BYTE> PayloadBytes(CQLPacket& packet)
{
    rv::SmartPtr<zbLib::IMemory> payload;
    if (!packet.GetPayload(payload.GetAddressOf()))
        std::abort(); // a complete packet always has a payload object
    if (payload->GetSize() != packet.GetPayloadLength())
        std::abort();
    if (payload->GetSize() == 0)
        return {};
    return std::vector<BYTE>(payload->GetData(), payload->GetData() + payload->GetSize());
}

bool SamePacket(const CQLPacket& a, const CQLPacket& b)
{
    return a.GetTransactionID() == b.GetTransactionID() && a.GetMessageType() == b.GetMessageType() &&
           a.GetResult() == b.GetResult() && a.GetHashType() == b.GetHashType() &&
           a.GetHashLength() == b.GetHashLength() && a.GetPayloadLength() == b.GetPayloadLength();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialized = qlfuzz::InstallAllocationWatch();
    if (!initialized)
        std::abort();

    CQLPacket packet;
    qlfuzz::StartWatching();
    const qltest::CReceiveResult r = qltest::ReceivePacket(packet, data, size);
    const size_t largest = qlfuzz::StopWatching();
    // The phase copies and the payload are at most the input; trace lines, streams and
    // digests are small.
    if (largest > size + 4096)
        std::abort();
    if (!r.Complete())
    {
        rv::SmartPtr<zbLib::IMemory> payload;
        // A refused packet keeps nothing a caller could take for its payload once the digest
        // phase has run.
        if (r.Refused() && r.stage >= qltest::ReceiveStage::HeaderHash &&
            packet.GetPayload(payload.GetAddressOf()))
            std::abort();
        if (r.Refused() && r.stage != qltest::ReceiveStage::FixedHeader && packet.GetTransactionID() != 0)
            std::abort(); // the header is zeroed
        return 0;
    }
    if (r.length > size || packet.GetPayloadLength() > CQLPacket::kMaxPayloadLength)
        std::abort();
    const std::vector<BYTE> payloadBytes = PayloadBytes(packet);
    if (!payloadBytes.empty() &&
        std::memcmp(payloadBytes.data(), data + (r.length - payloadBytes.size()), payloadBytes.size()) != 0)
        std::abort();

    rv::SmartPtr<zbLib::IMemory> payload;
    packet.GetPayload(payload.GetAddressOf());
    CQLPacket sent;
    zbLib::CByteBuffer out;
    if (FAILED(sent.Marshal(packet.GetMessageType(), packet.GetTransactionID(), packet.GetResult(),
                            payload.Get(), out, packet.GetHashType())))
        std::abort();
    std::vector<BYTE> wire(out.Data(), out.Data() + out.Size());
    wire.insert(wire.end(), payloadBytes.begin(), payloadBytes.end());
    if (packet.GetVersion() == CQLPacket::kVersion &&
        (wire.size() != r.length || std::memcmp(wire.data(), data, wire.size()) != 0))
        std::abort(); // one encoding per packet
    CQLPacket again;
    const qltest::CReceiveResult second = qltest::ReceivePacket(again, wire);
    if (!second.Complete() || second.length != wire.size() || !SamePacket(packet, again) ||
        PayloadBytes(again) != payloadBytes)
        std::abort();
    return 0;
}
