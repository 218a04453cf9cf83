// Feeds the bytes of one connection packet through the read phases the way the receive loop
// does: each phase as soon as its boundary is reached, with exactly that phase's bytes. Each
// phase gets its own copy of them, so a read past its bytes is caught by the sanitizers.
#pragma once

#include "ql/ql_packet.h"

#include <cstdint>
#include <vector>

namespace qltest
{
enum class ReceiveStage
{
    FixedHeader = 1,
    VariableHeader,
    HeaderHash,
    Payload,
    Complete,
};

struct CReceiveResult
{
    // The phase that failed or that still waits for bytes; Complete once the packet is whole.
    ReceiveStage stage;
    HRESULT hr;      // the failing phase's code; S_OK when complete or waiting
    uint64_t length; // bytes of the packet (header, digest and payload) once complete
    bool Complete() const { return stage == ReceiveStage::Complete; }
    bool Refused() const { return FAILED(hr); }
};

inline CReceiveResult ReceivePacket(rv::ql::CQLPacket& packet, const BYTE* data, size_t size)
{
    const auto copy = [data](uint64_t from, uint64_t n)
    { return std::vector<BYTE>(data + from, data + from + n); };
    const uint64_t available = size;
    const uint64_t fixedEnd = rv::ql::CQLPacket::kFixedHeaderSize;
    if (available < fixedEnd)
        return {ReceiveStage::FixedHeader, S_OK, 0};
    std::vector<BYTE> fixed = copy(0, fixedEnd);
    HRESULT hr = packet.UnMarshalFixedHeader(fixed.data(), fixed.size());
    if (FAILED(hr))
        return {ReceiveStage::FixedHeader, hr, 0};

    const uint64_t variableEnd = fixedEnd + packet.GetVariableHeaderLength();
    if (available < variableEnd)
        return {ReceiveStage::VariableHeader, S_OK, 0};
    std::vector<BYTE> variable = copy(fixedEnd, variableEnd - fixedEnd);
    hr = packet.UnMarshalVariableHeader(variable.data(), variable.size());
    if (FAILED(hr))
        return {ReceiveStage::VariableHeader, hr, 0};

    const uint64_t hashEnd = variableEnd + packet.GetHashLength();
    if (available < hashEnd)
        return {ReceiveStage::HeaderHash, S_OK, 0};
    std::vector<BYTE> header = copy(0, variableEnd);
    std::vector<BYTE> digest = copy(variableEnd, hashEnd - variableEnd);
    hr = packet.UnMarshalHeaderHash(header.data(), header.size(), digest.data(), digest.size());
    if (FAILED(hr))
        return {ReceiveStage::HeaderHash, hr, 0};
    if (packet.GetPayloadLength() == 0)
        return {ReceiveStage::Complete, S_OK, hashEnd};

    const uint64_t end = hashEnd + packet.GetPayloadLength();
    if (available < end)
        return {ReceiveStage::Payload, S_OK, 0};
    std::vector<BYTE> payload = copy(hashEnd, end - hashEnd);
    hr = packet.UnMarshalPayload(payload.data(), payload.size());
    if (FAILED(hr))
        return {ReceiveStage::Payload, hr, 0};
    return {ReceiveStage::Complete, S_OK, end};
}

inline CReceiveResult ReceivePacket(rv::ql::CQLPacket& packet, const std::vector<BYTE>& bytes)
{
    return ReceivePacket(packet, bytes.data(), bytes.size());
}
} // namespace qltest
