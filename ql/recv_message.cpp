/*
 * Gathers the bytes of one packet and drives the packet's read phases from them. A caller asks
 * NextReadSize how much to read and passes the result to Append, which stores the bytes and runs
 * phases until one lacks input. The phase decides where bytes go and which boundary counts, and
 * each boundary is computed from lengths that earlier phases left in the packet. A refusal stops
 * everything until Reset.
 */
#include "ql/recv_message.h"

#include "platform/zblib/memory_of_buffer.h"
#include "qlmod/smart_ptr.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace rv::ql
{
std::unique_ptr<CRecvMessage> CRecvMessage::Create()
{
    // The constructor is private, which rules out make_unique; the nothrow form turns lack of
    // memory into a null pointer.
    return std::unique_ptr<CRecvMessage>(new (std::nothrow) CRecvMessage());
}

void CRecvMessage::Reset()
{
    m_packet.Reset();
    m_phase = EPhase::FixedHeader;
    m_refused = false;
    m_stream.Clear();
    m_payload.Release();
}

uint64_t CRecvMessage::GetReceived() const
{
    return m_stream.Size() + m_payload.Size();
}

uint64_t CRecvMessage::GetTotalLength() const
{
    // Until the digest phase has passed, the lengths in the header are missing or unconfirmed, so
    // no total is given.
    if (m_phase != EPhase::Payload && m_phase != EPhase::Complete)
        return 0;
    return uint64_t{CQLPacket::kFixedHeaderSize} + m_packet.GetVariableHeaderLength() +
           m_packet.GetHashLength() + m_packet.GetPayloadLength();
}

DWORD CRecvMessage::NextReadSize(DWORD maxRead) const
{
    if (m_refused)
        return 0;
    const uint64_t received = GetReceived();
    const uint64_t fixedEnd = CQLPacket::kFixedHeaderSize;
    // In early phases the packet's lengths are still 0, so these sums mean something only in the
    // phase that uses them.
    const uint64_t variableEnd = fixedEnd + m_packet.GetVariableHeaderLength();
    const uint64_t hashEnd = variableEnd + m_packet.GetHashLength();
    uint64_t boundary = 0;
    switch (m_phase)
    {
    case EPhase::FixedHeader:
        boundary = fixedEnd;
        break;
    case EPhase::VariableHeader:
        boundary = variableEnd;
        break;
    case EPhase::HeaderHash:
        boundary = hashEnd;
        break;
    case EPhase::Payload:
    {
        const uint64_t left = GetTotalLength() - received;
        // A maxRead of 0 counts as 1, as a read of 0 bytes would never advance. With 100 bytes
        // left, a maxRead of 8192 gives 100.
        return static_cast<DWORD>(std::min<uint64_t>(left, std::max<DWORD>(maxRead, 1)));
    }
    case EPhase::Complete:
        return 0;
    }
    return boundary > received ? static_cast<DWORD>(boundary - received) : 0;
}

HRESULT CRecvMessage::Append(const BYTE* data, DWORD size)
{
    if (size == 0)
        return S_OK;
    // Passing size as the maximum makes this one test cover all phases: more than the packet still
    // lacks is rejected, and a complete or refused message, which yields 0, takes nothing.
    if (data == nullptr || size > NextReadSize(size))
        return E_UNEXPECTED;
    // A read never crosses a boundary: its bytes belong to the header or to the payload.
    if (m_phase == EPhase::Payload ? !AppendPayload(data, size) : !m_stream.Append(data, size))
        return E_OUTOFMEMORY;
    for (;;)
    {
        bool ran = false;
        const HRESULT hr = RunPhase(&ran);
        if (FAILED(hr))
        {
            // m_phase stays where it is, so the caller can tell which phase refused.
            m_refused = true;
            return hr;
        }
        if (!ran || m_phase == EPhase::Complete)
            return S_OK;
    }
}

bool CRecvMessage::AppendPayload(const BYTE* data, DWORD size)
{
    // Room grows with the bytes that came (doubling them), never past the payload's end and
    // never with what the header announces alone.
    const uint64_t length = m_packet.GetPayloadLength();
    // For a payload of 100000 bytes, a first read of 8192 reserves 16384. When 24576 are needed,
    // 49152 are reserved, and later the payload's length caps the request.
    const uint64_t needed = uint64_t{m_payload.Size()} + size;
    if (needed > m_payload.Capacity() &&
        !m_payload.Reserve(
            static_cast<size_t>(length <= kWholePayloadRoom ? length : std::min(length, 2 * needed))))
        return false;
    // The old size is where the new bytes go, so it is taken before Resize changes it.
    const size_t at = m_payload.Size();
    if (!m_payload.Resize(static_cast<size_t>(needed), false, false))
        return false;
    std::memcpy(m_payload.Data() + at, data, size);
    return true;
}

HRESULT CRecvMessage::RunPhase(bool* ran)
{
    *ran = false;
    const uint64_t received = GetReceived();
    const BYTE* bytes = m_stream.Data();
    const uint64_t fixedEnd = CQLPacket::kFixedHeaderSize;
    const uint64_t variableEnd = fixedEnd + m_packet.GetVariableHeaderLength();
    const uint64_t hashEnd = variableEnd + m_packet.GetHashLength();
    HRESULT hr = S_OK;
    switch (m_phase)
    {
    case EPhase::FixedHeader:
        if (received < fixedEnd)
            return S_OK;
        hr = m_packet.UnMarshalFixedHeader(bytes, fixedEnd);
        if (SUCCEEDED(hr))
            m_phase = EPhase::VariableHeader;
        break;
    case EPhase::VariableHeader:
        if (received < variableEnd)
            return S_OK;
        hr = m_packet.UnMarshalVariableHeader(bytes + fixedEnd, variableEnd - fixedEnd);
        if (SUCCEEDED(hr))
            m_phase = EPhase::HeaderHash;
        break;
    case EPhase::HeaderHash:
        if (received < hashEnd)
            return S_OK;
        // The digest covers everything from byte 0, so the stream must still hold the fixed header
        // at this point.
        hr = m_packet.UnMarshalHeaderHash(bytes, variableEnd, bytes + variableEnd, hashEnd - variableEnd);
        if (SUCCEEDED(hr))
            // A packet without payload is complete here, with an empty payload object.
            m_phase = m_packet.GetPayloadLength() == 0 ? EPhase::Complete : EPhase::Payload;
        break;
    case EPhase::Payload:
    {
        if (received < GetTotalLength())
            return S_OK;
        // The payload's buffer becomes the payload object: no copy of the bytes.
        SmartPtr<zbLib::IMemory> payload;
        // The buffer is given away here, so a message that fails from this point on can only be
        // reset.
        if (BRX_FAILED(
                zbLib::CreateMemory(static_cast<zbLib::CWipedBuffer&&>(m_payload), payload.GetAddressOf())) ||
            !payload)
            hr = E_OUTOFMEMORY;
        else
            hr = m_packet.UnMarshalPayload(payload.Get());
        if (SUCCEEDED(hr))
            m_phase = EPhase::Complete;
        break;
    }
    case EPhase::Complete:
        return S_OK;
    }
    *ran = true;
    return hr;
}
} // namespace rv::ql
