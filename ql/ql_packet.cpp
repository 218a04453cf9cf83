/*
 * Encodes a packet header as big-endian bytes with a digest behind them, and checks such bytes
 * phase by phase on the way in. Both directions share m_header: the writer fills it before
 * encoding, while each reading phase leaves there the fields that later phases depend on. The hash
 * type and length from the variable header select and size the digest check, and the payload
 * length from the fixed header is what the payload is measured against. A failure zeroes the whole
 * header, after which the digest and payload phases find a length of 0 that no nonempty input
 * matches.
 */
#include "ql/ql_packet.h"

#include "config/default_configuration.h"
#include "core/trace.h"
#include "cred/message_digest.h"
#include "platform/zblib/memory_stream.h"

#include <cstring>

namespace rv::ql
{
namespace
{
using utilities::CMessageDigest;
using utilities::DigestAlgorithmType;

// A result of 0 means that the type cannot be used. The writer and the variable-header phase both
// refuse on it, so neither goes on with a digest of unknown size.
DWORD DigestLength(WORD hashType)
{
    // The digest types are one byte wide: 0x0102 must not pass for SHA-1.
    if (hashType > 0xFF)
        return 0;
    return CMessageDigest::GetDigestLength(static_cast<DigestAlgorithmType>(hashType));
}

void PutWord(BYTE* p, WORD v)
{
    // Shifting fixes the byte order whatever the host's own order is: 0x0114 is stored as 01 14.
    p[0] = static_cast<BYTE>(v >> 8);
    p[1] = static_cast<BYTE>(v);
}

void PutDword(BYTE* p, DWORD v)
{
    // The high half goes first, and the second cast keeps just the low 16 bits: 0x00010002 becomes
    // 00 01 00 02.
    PutWord(p, static_cast<WORD>(v >> 16));
    PutWord(p + 2, static_cast<WORD>(v));
}

// The wire image of a header.
void EncodeHeader(const QLPacketHeader& h, BYTE (&out)[CQLPacket::kHeaderSize])
{
    // The offsets follow the field widths, 2+2+4 and then 2+2+4+2+2, and end at 20. They must
    // match the order in which the two header phases read, since nothing on the wire names a
    // field.
    PutWord(out + 0, h.fixed.version);
    PutWord(out + 2, h.fixed.variableHeaderLength);
    PutDword(out + 4, h.fixed.payloadLength);
    PutWord(out + 8, h.variable.transactionId);
    PutWord(out + 10, h.variable.messageType);
    PutDword(out + 12, h.variable.result);
    PutWord(out + 16, h.variable.hashType);
    PutWord(out + 18, h.variable.hashLength);
}

// Reads big-endian fields from the caller's bytes in place; lets go of them when it goes.
class CFieldReader
{
public:
    CFieldReader() = default;
    ~CFieldReader()
    {
        // The bytes belong to the caller, so the stream lets go of them before its reference is
        // dropped. The pointer is still null if Open was not called or could not create the
        // stream.
        if (m_stream)
            m_stream->DetachBuffer();
    }
    // A copy would share the stream, and the first of the two readers to go would detach the bytes
    // under the other.
    CFieldReader(const CFieldReader&) = delete;
    CFieldReader& operator=(const CFieldReader&) = delete;

    // Must succeed before Read or Stream is used: Read goes through m_stream without testing it.
    bool Open(const BYTE* data, size_t cb)
    {
        if (BRX_FAILED(zbLib::CreateMemoryStream(m_stream.GetAddressOf())) || !m_stream)
            return false;
        // No phase reads anywhere near 4 GiB; what lies beyond that is never looked at.
        const DWORD size = cb > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(cb);
        return m_stream->AttachBuffer(data, size);
    }

    bool Read(WORD& v)
    {
        // On a short read v keeps its old value and the caller gets false.
        BYTE b[2];
        if (m_stream->Read(b, sizeof(b)) != sizeof(b))
            return false;
        v = static_cast<WORD>((b[0] << 8) | b[1]);
        return true;
    }

    bool Read(DWORD& v)
    {
        BYTE b[4];
        if (m_stream->Read(b, sizeof(b)) != sizeof(b))
            return false;
        // The bytes are widened before the shift because a BYTE promotes to a signed int: 0x80
        // shifted by 24 would not fit one.
        v = (static_cast<DWORD>(b[0]) << 24) | (static_cast<DWORD>(b[1]) << 16) |
            (static_cast<DWORD>(b[2]) << 8) | b[3];
        return true;
    }

    // Lends the stream for bulk reads and for moving the position. The pointer carries no
    // reference of its own, so it must not be kept beyond the reader.
    zbLib::MemoryStream* Stream() const { return m_stream.Get(); }

private:
    SmartPtr<zbLib::MemoryStream> m_stream;
};
} // namespace

CQLPacket::CQLPacket()
{
    // m_header has no initializer of its own; without this the getters would return indeterminate
    // values on a new packet.
    ZeroHeader();
}

void CQLPacket::ZeroHeader()
{
    std::memset(&m_header, 0, sizeof(m_header));
}

void CQLPacket::Reset()
{
    ZeroHeader();
    // Only the packet's references go. A payload object that GetPayload handed out lives on with
    // its other holder.
    m_pMemory.SmartPtrRelease();
    m_pHeaderDigest.SmartPtrRelease();
    m_cbVariableHeaderSkip = 0;
}

HRESULT CQLPacket::Marshal(WORD messageType, WORD transactionId, DWORD result, zbLib::IMemory* pInput,
                           zbLib::CByteBuffer& out)
{
    // The configured type passes the same check as one given by a caller, so a type without a
    // digest length fails with E_INVALIDARG.
    return Marshal(messageType, transactionId, result, pInput, out,
                   CDefaultConfiguration::GetInstance().GetDigestType());
}

HRESULT CQLPacket::Marshal(WORD messageType, WORD transactionId, DWORD result, zbLib::IMemory* pInput,
                           zbLib::CByteBuffer& out, WORD hashType)
{
    // Whatever an earlier use of the packet held is not this packet's payload.
    m_pMemory.SmartPtrRelease();
    if (pInput == nullptr)
        TraceWarning(L"pInput == NULL");
    // A null input and an empty one both announce 0 bytes, but after success the packet still
    // holds the empty object, while with null it holds none.
    const DWORD payloadLength = pInput != nullptr ? pInput->GetSize() : 0;
    HRESULT hr = S_OK;
    // The limit itself is allowed: 67108864 bytes pass, one more is refused.
    if (payloadLength > kMaxPayloadLength)
    {
        // The peer would refuse it and drop the connection: better the caller hears why.
        TraceError(L"Payload length %lu is above the limit of %lu bytes", payloadLength, kMaxPayloadLength);
        hr = kPayloadTooLong;
    }
    else
    {
        // These fields have to be set before MarshalHeader, which encodes m_header and adds the
        // two hash fields. The reading side accepts only a nonzero transactionId and a messageType
        // of 0 or 1, so callers must pass such values.
        m_header.fixed.version = kVersion;
        m_header.fixed.variableHeaderLength = kVariableHeaderSize;
        m_header.fixed.payloadLength = payloadLength;
        m_header.variable.transactionId = transactionId;
        m_header.variable.messageType = messageType;
        m_header.variable.result = result;
        hr = MarshalHeader(hashType, out);
    }
    if (FAILED(hr))
    {
        // MarshalHeader can fail with out already sized or with the header bytes in it; clearing
        // keeps a caller from sending half a packet head.
        out.Clear();
        ZeroHeader();
        return hr;
    }
    m_pMemory = pInput;
    return S_OK;
}

HRESULT CQLPacket::MarshalHeader(WORD hashType, zbLib::CByteBuffer& out)
{
    const DWORD hashLength = DigestLength(hashType);
    if (hashLength == 0)
    {
        TraceError(L"Invalid digest size");
        return E_INVALIDARG;
    }
    // The digest covers these two fields as well, so they must be in place before the header is
    // encoded.
    m_header.variable.hashType = hashType;
    m_header.variable.hashLength = static_cast<WORD>(hashLength);

    // With SHA-256 this is 20 + 32 = 52 bytes. The payload is not counted, as it never enters this
    // buffer.
    const uint64_t total = uint64_t{kHeaderSize} + hashLength;
    out.Clear();
    if (!out.Resize(static_cast<size_t>(total)))
    {
        TraceError(L"Failed to alloc %I64u bytes for the QL packet", total);
        return E_OUTOFMEMORY;
    }
    BYTE wire[kHeaderSize];
    // The struct cannot be copied out directly: on a little-endian host version 1 would go out as
    // 01 00 instead of 00 01.
    EncodeHeader(m_header, wire);

    SmartPtr<zbLib::IMemory> header;
    // GetDigest takes its input as a memory object, so the wire bytes are put into one that starts
    // out empty.
    if (BRX_FAILED(zbLib::CreateMemory(DWORD{0}, header.GetAddressOf())) || !header)
    {
        TraceError(L"Failed to allocate memory for the header");
        return E_OUTOFMEMORY;
    }
    if (!zbLib::AssignMemory(header.Get(), wire, kHeaderSize))
    {
        TraceError(L"Failed to set the memory for the header");
        return E_FAIL;
    }
    if (!out.Write(0, wire, kHeaderSize))
    {
        TraceError(L"Failed to write the header to the stream");
        return E_FAIL;
    }
    SmartPtr<zbLib::IMemory> digest;
    // The digest's real size is compared too. The header already announces hashLength and out is
    // sized for it; a shorter digest would make the write below read past its end.
    if (!CMessageDigest::GetDigest(static_cast<DigestAlgorithmType>(hashType), header.Get(),
                                   digest.GetAddressOf()) ||
        !digest || digest->GetSize() != hashLength)
    {
        TraceError(L"Failed to get the digest for the QL header data");
        return E_FAIL;
    }
    if (!out.Write(kHeaderSize, digest->GetData(), hashLength))
    {
        TraceError(L"Failed to write the digest of the header to the stream");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CQLPacket::UnMarshalFixedHeader(const BYTE* pbyQLHeaderData, size_t cb)
{
    // The fields are kept only once all of them passed.
    ZeroHeader();
    // A skip left by an earlier header would otherwise be applied to the next one.
    m_cbVariableHeaderSkip = 0;
    if (pbyQLHeaderData == nullptr || cb == 0)
    {
        TraceError(L"pbyQLHeaderData == NULL");
        return E_INVALIDARG;
    }
    CFieldReader reader;
    if (!reader.Open(pbyQLHeaderData, cb))
    {
        TraceError(L"Failed to allocate memory for the stream");
        return E_OUTOFMEMORY;
    }
    QLPacketFixedHeader fixed{};
    if (!reader.Read(fixed.version))
    {
        TraceError(L"Failed to read the version information from the byte stream");
        return E_INVALIDARG;
    }
    // Only version 0 is refused outright. A version above kVersion goes on, and its header length
    // decides below.
    if (fixed.version == 0)
    {
        TraceError(L"Current version: %d Unsupported Version passed: %d", kVersion, fixed.version);
        return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    }
    if (!reader.Read(fixed.variableHeaderLength))
    {
        TraceError(L"Failed to read the header length information from the byte stream");
        return E_INVALIDARG;
    }
    DWORD skip = 0;
    // Tested apart from the other wrong lengths, so 0 gives E_INVALIDARG where 8, for example,
    // gives MEM_E_INVALID_SIZE.
    if (fixed.variableHeaderLength == 0)
    {
        TraceError(L"Invalid variable header length for the packet");
        return E_INVALIDARG;
    }
    // Version 2 with length 16 passes with a skip of 4, and version 2 with length 12 passes with
    // none. Version 1 with 16, or any version with 8, ends in the branch below.
    if (fixed.variableHeaderLength > kVariableHeaderSize && fixed.version > kVersion)
    {
        // A newer version's header: its fields beyond ours are read past.
        TraceWarning(L"Header size %d for version %d.  Expected %d", fixed.variableHeaderLength,
                     fixed.version, kVariableHeaderSize);
        skip = fixed.variableHeaderLength - kVariableHeaderSize;
    }
    else if (fixed.variableHeaderLength != kVariableHeaderSize)
    {
        TraceError(L"Invalid header size %d for version %d.  Expected %d", fixed.variableHeaderLength,
                   fixed.version, kVariableHeaderSize);
        return MEM_E_INVALID_SIZE;
    }
    if (!reader.Read(fixed.payloadLength))
    {
        TraceError(L"Failed to read the data length information from the byte stream");
        return E_INVALIDARG;
    }
    if (fixed.payloadLength > kMaxPayloadLength)
    {
        TraceError(L"Payload length %lu is above the limit of %lu bytes", fixed.payloadLength,
                   kMaxPayloadLength);
        return kPayloadTooLong;
    }
    // The variable part stays zero until the next phase, so GetHashLength returns 0 in between.
    m_header.fixed = fixed;
    m_cbVariableHeaderSkip = skip;
    return S_OK;
}

HRESULT CQLPacket::UnMarshalVariableHeader(const BYTE* pbyQLHeaderData, size_t cb)
{
    if (pbyQLHeaderData == nullptr || cb == 0)
    {
        TraceError(L"pbyQLHeaderData == NULL");
        // The fixed fields go as well, so a failure here means starting again from the first
        // phase.
        ZeroHeader();
        return E_INVALIDARG;
    }
    CFieldReader reader;
    if (!reader.Open(pbyQLHeaderData, cb))
    {
        TraceError(L"Failed to allocate memory for the stream");
        ZeroHeader();
        return E_OUTOFMEMORY;
    }
    HRESULT hr = E_INVALIDARG;
    // Unlike the fixed header, these fields are read straight into m_header; the exit below wipes
    // them if a later one fails.
    QLPacketVariableHeader& v = m_header.variable;
    // Reads and checks alternate in wire order, and the first condition that holds ends the chain
    // with hr still E_INVALIDARG. The hash type is settled before the hash length because the
    // length is judged by it: type 2, SHA-1, needs exactly 20.
    if (!reader.Read(v.transactionId))
        TraceError(L"Failed to read the transaction ID information from the byte stream");
    else if (v.transactionId == 0)
        TraceError(L"Invalid transaction ID for the packet");
    else if (!reader.Read(v.messageType))
        TraceError(L"Failed to read the message type information from the byte stream");
    else if (v.messageType != kMessageTypeRequest && v.messageType != kMessageTypeResponse)
        TraceError(L"Invalid message type of the packet");
    else if (!reader.Read(v.result))
        TraceError(L"Failed to read the result code from the stream");
    else if (!reader.Read(v.hashType))
        TraceError(L"Failed to read the hash type information from the byte stream");
    else if (DigestLength(v.hashType) == 0)
        TraceError(L"Invalid digest type specified");
    else if (!reader.Read(v.hashLength))
        TraceError(L"Failed to read the hash length information from the byte stream");
    else if (v.hashLength != DigestLength(v.hashType))
        TraceError(L"The hash length does not match the digest type specified");
    else
        hr = S_OK;

    if (SUCCEEDED(hr) && m_cbVariableHeaderSkip > 0)
    {
        zbLib::MemoryStream* stream = reader.Stream();
        // The known fields leave the position at 12, so a skip of 4 gives 16. The sum is made in
        // 64 bits because two DWORDs could wrap, and the range test must come before the cast.
        const uint64_t target = uint64_t{stream->GetPosition()} + m_cbVariableHeaderSkip;
        if (target > 0xFFFFFFFFu || !stream->SetPosition(static_cast<DWORD>(target)))
        {
            TraceError(L"Ignoring data. Failed to set the current position of the stream");
            hr = E_FAIL;
        }
    }
    m_cbVariableHeaderSkip = 0;
    if (FAILED(hr))
        ZeroHeader();
    return hr;
}

HRESULT CQLPacket::UnMarshalHeaderHash(const BYTE* pbyQLHeaderData, size_t cbHeader,
                                       const BYTE* pbyQLHeaderHash, size_t cbHash)
{
    // Each later step runs only while hr is a success, so all failures meet at the single exit
    // that drops the digest and zeroes the header.
    HRESULT hr = S_OK;
    if (pbyQLHeaderData == nullptr || pbyQLHeaderHash == nullptr || cbHeader == 0 || cbHash == 0)
    {
        TraceError(L"pbyQLHeaderHash or pbyQLHeaderData == NULL");
        hr = E_INVALIDARG;
    }
    else if (cbHeader != kHeaderSize)
    {
        // Only a header of our own size is digested: a newer version's longer one is not
        // understood here.
        TraceError(L"Invalid header size passed");
        hr = E_INVALIDARG;
    }
    else if (m_header.variable.hashLength != cbHash)
    {
        TraceError(L"Header reports hash size %d while hash size passed is %Iu", m_header.variable.hashLength,
                   cbHash);
        hr = E_INVALIDARG;
    }
    SmartPtr<zbLib::IMemory> header;
    if (SUCCEEDED(hr))
    {
        // The digest is taken over the bytes as received, not over a header encoded again from
        // m_header, so it covers exactly what the peer sent.
        if (BRX_FAILED(zbLib::CreateMemory(DWORD{0}, header.GetAddressOf())) || !header)
        {
            TraceError(L"Failed to allocate memory for the header");
            hr = E_OUTOFMEMORY;
        }
        else if (!zbLib::AssignMemory(header.Get(), pbyQLHeaderData, kHeaderSize))
        {
            TraceError(L"Failed to set the memory for the header");
            hr = E_OUTOFMEMORY;
        }
    }
    if (SUCCEEDED(hr) &&
        (!CMessageDigest::GetDigest(static_cast<DigestAlgorithmType>(m_header.variable.hashType),
                                    header.Get(), m_pHeaderDigest.GetAddressOf()) ||
         !m_pHeaderDigest))
    {
        TraceError(L"Failed to get the digest for the QL header data");
        hr = E_FAIL;
    }
    if (SUCCEEDED(hr))
    {
        // The sizes must agree before memcmp, which reads cbHash bytes from both sides.
        const DWORD computed = m_pHeaderDigest->GetSize();
        if (computed != cbHash)
        {
            TraceError(L"Header digest sizes do not match, Incoming: %d, Calc: %d", cbHash, computed);
            hr = E_INVALIDARG;
        }
        else if (std::memcmp(m_pHeaderDigest->GetData(), pbyQLHeaderHash, cbHash) != 0)
        {
            TraceError(L"Header digest contents do not match");
            hr = E_INVALIDARG;
        }
    }
    if (SUCCEEDED(hr))
    {
        // The payload object starts empty: it grows with the bytes that really arrive.
        if (BRX_FAILED(zbLib::CreateMemory(DWORD{0}, m_pMemory.GetAddressOf())) || !m_pMemory)
        {
            TraceError(L"m_pMemory == NULL");
            hr = E_OUTOFMEMORY;
        }
    }
    if (FAILED(hr))
    {
        m_pHeaderDigest.SmartPtrRelease();
        ZeroHeader();
    }
    return hr;
}

HRESULT CQLPacket::UnMarshalPayload(const BYTE* pbyQLData, size_t cb)
{
    HRESULT hr = S_OK;
    // Declared ahead of the chain because one branch opens it and the last one reads through it.
    CFieldReader reader;
    // Empty input is an error, so a packet that announces no payload must not be brought to this
    // phase.
    if (pbyQLData == nullptr || cb == 0)
    {
        TraceError(L"pbyQLData == NULL");
        hr = E_INVALIDARG;
    }
    else if (uint64_t{m_header.fixed.payloadLength} != uint64_t{cb})
    {
        TraceError(L"Header reports data size %d while data size passed is %Iu", m_header.fixed.payloadLength,
                   cb);
        hr = E_INVALIDARG;
    }
    else if (!reader.Open(pbyQLData, cb))
    {
        TraceError(L"Failed to allocate memory for the stream");
        hr = E_OUTOFMEMORY;
    }
    else if (!m_pMemory &&
             (BRX_FAILED(zbLib::CreateMemory(DWORD{0}, m_pMemory.GetAddressOf())) || !m_pMemory))
    {
        TraceError(L"m_pMemory == NULL");
        hr = E_OUTOFMEMORY;
    }
    // cb equals the header's 32-bit payload length from here on.
    else if (!m_pMemory->SetSize(static_cast<DWORD>(cb)))
    {
        TraceError(L"Failed to allocate memory for the payload data");
        hr = E_OUTOFMEMORY;
    }
    else if (reader.Stream()->Read(m_pMemory->GetData(), m_header.fixed.payloadLength) !=
             m_header.fixed.payloadLength)
    {
        TraceError(L"Failed to read %d bytes from the stream", m_header.fixed.payloadLength);
        hr = E_FAIL;
    }
    // The object may already have its full size but not all of its bytes, so it is dropped rather
    // than left for GetPayload to hand out.
    if (FAILED(hr))
    {
        m_pMemory.SmartPtrRelease();
        ZeroHeader();
    }
    return hr;
}

HRESULT CQLPacket::UnMarshalPayload(zbLib::IMemory* pPayload)
{
    HRESULT hr = S_OK;
    if (pPayload == nullptr || pPayload->GetSize() == 0)
    {
        TraceError(L"pbyQLData == NULL");
        hr = E_INVALIDARG;
    }
    else if (m_header.fixed.payloadLength != pPayload->GetSize())
    {
        TraceError(L"Header reports data size %d while data size passed is %Iu", m_header.fixed.payloadLength,
                   static_cast<size_t>(pPayload->GetSize()));
        hr = E_INVALIDARG;
    }
    if (FAILED(hr))
    {
        // This also drops the empty object that the digest phase created.
        m_pMemory.SmartPtrRelease();
        ZeroHeader();
        return hr;
    }
    // Takes the place of the empty object from the digest phase. The object itself is shared, so a
    // later change made through the caller's reference would show in the packet.
    m_pMemory = pPayload;
    return S_OK;
}

bool CQLPacket::GetPayload(zbLib::IMemory** out)
{
    if (out == nullptr)
        return false;
    // The caller must initialize *out to null or to a reference it owns, since any other value
    // would be released here. The old reference is gone even when the call then returns false.
    if (*out != nullptr)
    {
        (*out)->Release();
        *out = nullptr;
    }
    if (!m_pMemory)
        return false;
    // QueryInterface adds a reference, which the caller has to release.
    return BRX_SUCCEEDED(m_pMemory->QueryInterface(zbLib::IMemory::IID, reinterpret_cast<void**>(out))) &&
           *out != nullptr;
}
} // namespace rv::ql
