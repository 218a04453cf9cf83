#include "ql/recv_message.h"

#include <algorithm>
#include <new>

namespace rv::ql
{
namespace
{
// A free message keeps a stream of room up to this many bytes (a 64 KiB payload with its
// headers); a larger one is given back.
constexpr size_t kKeptStreamBytes = 64 * 1024 + 1024;
} // namespace

std::unique_ptr<CRecvMessage> CRecvMessage::Create()
{
    return std::unique_ptr<CRecvMessage>(new (std::nothrow) CRecvMessage());
}

void CRecvMessage::Reset()
{
    m_packet.Reset();
    m_phase = EPhase::FixedHeader;
    m_refused = false;
    TrimStream();
}

void CRecvMessage::TrimStream()
{
    if (m_stream.Capacity() > kKeptStreamBytes)
        // Clearing would keep the room; a new buffer gives it back (wiped).
        m_stream = zbLib::CByteBuffer();
    else
        m_stream.Clear();
}

uint64_t CRecvMessage::GetReceived() const
{
    return m_stream.Size();
}

uint64_t CRecvMessage::GetTotalLength() const
{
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
    if (data == nullptr || size > NextReadSize(size))
        return E_UNEXPECTED;
    // Room grows with the bytes that came (doubling them), never past the packet's end and
    // never with what the header announces alone; so a packet that a free message may keep
    // leaves room the next packet reuses.
    const uint64_t needed = GetReceived() + size;
    if (m_phase == EPhase::Payload && needed > m_stream.Capacity() &&
        !m_stream.Reserve(static_cast<size_t>(std::min<uint64_t>(GetTotalLength(), 2 * needed))))
        return E_OUTOFMEMORY;
    if (!m_stream.Append(data, size))
        return E_OUTOFMEMORY;
    for (;;)
    {
        bool ran = false;
        const HRESULT hr = RunPhase(&ran);
        if (FAILED(hr))
        {
            m_refused = true;
            return hr;
        }
        if (!ran || m_phase == EPhase::Complete)
            return S_OK;
    }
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
        hr = m_packet.UnMarshalHeaderHash(bytes, variableEnd, bytes + variableEnd, hashEnd - variableEnd);
        if (SUCCEEDED(hr))
        {
            // A packet without payload is complete here, with an empty payload object.
            m_phase = m_packet.GetPayloadLength() == 0 ? EPhase::Complete : EPhase::Payload;
            if (m_phase == EPhase::Complete)
                TrimStream();
        }
        break;
    case EPhase::Payload:
        if (received < GetTotalLength())
            return S_OK;
        hr = m_packet.UnMarshalPayload(bytes + hashEnd, m_packet.GetPayloadLength());
        if (SUCCEEDED(hr))
        {
            m_phase = EPhase::Complete;
            TrimStream();
        }
        break;
    case EPhase::Complete:
        return S_OK;
    }
    *ran = true;
    return hr;
}
} // namespace rv::ql
