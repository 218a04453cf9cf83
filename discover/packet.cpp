#include "discover/packet.h"

#include "core/trace.h"
#include "discover/hex_format.h"
#include "discover/packet_utils.h"
#include "platform/zblib/text_convert.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace rv::discover
{
namespace
{
// Set once by the discover-mode server before its worker starts; never cleared.
std::atomic<bool> g_staticsInitialized{false};

WORD ReadBigEndian16(const BYTE* p)
{
    return static_cast<WORD>((p[0] << 8) | p[1]);
}

std::wstring FormatLine(const wchar_t* format, const std::wstring& value)
{
    return zbLib::Utf8ToWide(zbLib::FormatTrace(format, value));
}
} // namespace

CPacket::CPacket()
{
    // A missing collection is reported by every operation that needs it.
    (void)InitDataCollection();
}

CPacket::~CPacket()
{
    ClearData();
    m_pDataCollection.SmartPtrRelease();
}

HRESULT CPacket::InitializeStaticValues(const PacketHeader* pExpectedHeaderValues)
{
    if (pExpectedHeaderValues == nullptr)
    {
        TraceError(L"pExpectedHeaderValues: %p", pExpectedHeaderValues);
        return E_INVALIDARG;
    }
    g_staticsInitialized.store(true, std::memory_order_release);
    return S_OK;
}

bool CPacket::StaticsInitialized()
{
    return g_staticsInitialized.load(std::memory_order_acquire);
}

HRESULT CPacket::InitDataCollection()
{
    if (m_pDataCollection)
        return S_OK;
    if (BRX_FAILED(zbLib::CreateKVC(m_pDataCollection.GetAddressOf())) || !m_pDataCollection)
    {
        m_pDataCollection.SmartPtrRelease();
        TraceError(L"Failed to create data collection");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CPacket::ClearData()
{
    if (m_pDataCollection)
        m_pDataCollection->Clear();
}

HRESULT CPacket::SetDataCollection(zbLib::KVC* pDataCollection)
{
    m_pDataCollection.SmartPtrAssign(pDataCollection);
    return S_OK;
}

HRESULT CPacket::GetDataCollection(zbLib::KVC** ppDataCollection)
{
    if (ppDataCollection == nullptr)
    {
        TraceError(L"ppDataCollection is NULL");
        return E_INVALIDARG;
    }
    if (!m_pDataCollection)
    {
        TraceError(L"m_pDataCollection is NULL");
        return E_OUTOFMEMORY;
    }
    m_pDataCollection->AddRef();
    *ppDataCollection = m_pDataCollection.Get();
    return S_OK;
}

HRESULT CPacket::SetHeader(const PacketHeader* pHeader, bool networkOrder)
{
    if (pHeader == nullptr || FAILED(InitDataCollection()))
    {
        TraceError(L"pHeader: %p m_pDataCollection: %p", pHeader, m_pDataCollection.Get());
        return E_INVALIDARG;
    }
    zbLib::KVC* c = m_pDataCollection.Get();
    WORD length = 0;
    if (networkOrder)
    {
        const BYTE* raw = reinterpret_cast<const BYTE*>(&pHeader->length);
        length = ReadBigEndian16(raw);
    }
    if (!c->SetByte(kHeaderKeyCode, pHeader->code))
    {
        TraceError(L"Failed to set Packet Field: code");
        return E_FAIL;
    }
    if (!c->SetByte(kHeaderKeyId, pHeader->id))
    {
        TraceError(L"Failed to set Packet Field: ID");
        return E_FAIL;
    }
    if (!c->SetWord(kHeaderKeyLength, length))
    {
        TraceError(L"Failed to set Packet Field: nLength");
        return E_FAIL;
    }
    if (!c->SetByte(kHeaderKeyType, pHeader->type))
    {
        TraceError(L"Failed to set Packet Field: Type");
        return E_FAIL;
    }
    if (!c->SetByte(kHeaderKeySubType, pHeader->subType))
    {
        TraceError(L"Failed to set Packet Field: SubType");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CPacket::GetHeader(PacketHeader* pHeader)
{
    if (pHeader == nullptr || !m_pDataCollection)
    {
        TraceError(L"pHeader: %p m_pDataCollection: %p", pHeader, m_pDataCollection.Get());
        return E_INVALIDARG;
    }
    zbLib::KVC* c = m_pDataCollection.Get();
    PacketHeader h{};
    if (!c->GetByte(kHeaderKeyCode, &h.code))
    {
        TraceError(L"Failed to get Packet Field: code");
        return E_FAIL;
    }
    if (!c->GetByte(kHeaderKeyId, &h.id))
    {
        TraceError(L"Failed to get Packet Field: ID");
        return E_FAIL;
    }
    if (!c->GetWord(kHeaderKeyLength, &h.length))
    {
        TraceError(L"Failed to get Packet Field: Length");
        return E_FAIL;
    }
    if (!c->GetByte(kHeaderKeyType, &h.type))
    {
        TraceError(L"Failed to get Packet Field: Type");
        return E_FAIL;
    }
    if (!c->GetByte(kHeaderKeySubType, &h.subType))
    {
        TraceError(L"Failed to get Packet Field: SubType");
        return E_FAIL;
    }
    *pHeader = h;
    return S_OK;
}

HRESULT CPacket::WriteHeader(zbLib::MemoryStream* pStream)
{
    if (!m_pDataCollection)
    {
        TraceError(L"m_pDataCollection is NULL");
        return E_OUTOFMEMORY;
    }
    if (pStream == nullptr)
    {
        TraceError(L"pStream is NULL");
        return E_POINTER;
    }
    PacketHeader h{};
    HRESULT hr = GetHeader(&h);
    if (FAILED(hr))
    {
        TraceError(L"Failed to retrieve header");
        return hr;
    }
    QWORD size = 0;
    if (!GetSize(&size) || size > kMaxPacketLength)
    {
        TraceError(L"Failed to calculate packet field: length");
        return E_FAIL;
    }
    DWORD subType = 0;
    hr = GetSubType(&subType);
    if (FAILED(hr))
    {
        TraceError(L"Failed to get subtype: %08X", hr);
        return hr;
    }
    h.subType = static_cast<BYTE>(subType);
    if (!pStream->SetPosition(0))
    {
        TraceError(L"Failed to reset stream");
        return E_FAIL;
    }
    const BYTE length[2] = {static_cast<BYTE>(size >> 8), static_cast<BYTE>(size & 0xFF)};
    if (!pStream->Write(&h.code, 1))
    {
        TraceError(L"Failed to write packet field: code");
        return E_FAIL;
    }
    if (!pStream->Write(&h.id, 1))
    {
        TraceError(L"Failed to write packet field: ID");
        return E_FAIL;
    }
    if (!pStream->Write(length, sizeof length))
    {
        TraceError(L"Failed to write packet field: Length");
        return E_FAIL;
    }
    if (!pStream->Write(&h.type, 1))
    {
        TraceError(L"Failed to write packet field: Type");
        return E_FAIL;
    }
    if (!pStream->Write(&h.subType, 1))
    {
        TraceError(L"Failed to write packet field: SubType");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CPacket::LoadHeader(zbLib::MemoryStream* pStream)
{
    if (FAILED(InitDataCollection()))
    {
        TraceError(L"m_pDataCollection is NULL");
        return E_OUTOFMEMORY;
    }
    PacketHeader h{};
    if (pStream == nullptr || pStream->Read(&h, sizeof h) != sizeof h)
    {
        TraceError(L"Failed to read stream");
        return E_FAIL;
    }
    HRESULT hr = SetHeader(&h, true);
    if (FAILED(hr))
    {
        TraceError(L"Failed to SetHeader");
        return hr;
    }
    return S_OK;
}

bool CPacket::Save(zbLib::MemoryStream* pStream)
{
    if (pStream == nullptr)
    {
        TraceError(L"pStream is NULL");
        return false;
    }
    HRESULT hr = WriteHeader(pStream);
    if (FAILED(hr))
    {
        TraceError(L"Failed to WriteHeader: %08X", hr);
        return false;
    }
    hr = WritePayload(pStream);
    if (FAILED(hr))
    {
        TraceError(L"Failed to WritePayload: %08X", hr);
        return false;
    }
    return true;
}

bool CPacket::Load(zbLib::MemoryStream* pStream)
{
    if (pStream == nullptr)
    {
        TraceError(L"pStream is NULL");
        return false;
    }
    HRESULT hr = LoadHeader(pStream);
    if (FAILED(hr))
    {
        TraceError(L"Failed to LoadHeader");
        return false;
    }
    hr = LoadPayload(pStream);
    if (FAILED(hr))
    {
        TraceError(L"Failed to LoadPayload: %08X", hr);
        return false;
    }
    return true;
}

HRESULT CPacket::CreateBLOB(zbLib::MemoryStream** ppBLOB)
{
    if (ppBLOB == nullptr)
    {
        TraceError(L"ppBLOB is NULL");
        return E_INVALIDARG;
    }
    SmartPtr<zbLib::MemoryStream> stream;
    if (BRX_FAILED(zbLib::CreateMemoryStream(stream.GetAddressOf())) || !stream)
    {
        TraceError(L"pMemoryStream is NULL");
        return E_FAIL;
    }
    if (!Save(stream.Get()))
    {
        TraceError(L"Failed to Save to MemoryStream");
        return E_FAIL;
    }
    *ppBLOB = stream.Detach();
    return S_OK;
}

SmartPtr<zbLib::IMemory> CPacket::GetField(DWORD fieldId)
{
    SmartPtr<zbLib::IMemory> memory;
    if (!m_pDataCollection ||
        !m_pDataCollection->GetObjectAs(fieldId, zbLib::IMemory::IID, memory.GetVoidAddressOf()))
        memory.SmartPtrRelease();
    return memory;
}

bool CPacket::PayloadSize(std::span<const PacketFieldSpec> fields, const wchar_t* sizeTraceFormat,
                          QWORD* pSize)
{
    if (!StaticsInitialized())
    {
        TraceError(L"Statics not initialized");
        return false;
    }
    if (pSize == nullptr)
        return false;
    QWORD size = kPacketHeaderSize + 2 * fields.size();
    for (const PacketFieldSpec& f : fields)
    {
        DWORD fieldSize = 0;
        // A missing field adds nothing here; WritePayload then fails on it.
        if (m_pDataCollection &&
            SUCCEEDED(CPacketUtils::QueryPacketFieldSize(f.fieldId, m_pDataCollection.Get(), &fieldSize)))
            size += fieldSize;
    }
    TraceInfo(sizeTraceFormat, size);
    if (size > kMaxPacketLength)
    {
        TraceError(L"Packet of [%I64u] bytes does not fit the 16-bit length", size);
        return false;
    }
    *pSize = size;
    return true;
}

HRESULT CPacket::WriteFields(zbLib::MemoryStream* pStream, std::span<const PacketFieldSpec> fields,
                             HRESULT nullArgumentResult)
{
    if (pStream == nullptr || !m_pDataCollection)
    {
        TraceError(L"pMemoryStream: %p m_pDataCollection: %p", pStream, m_pDataCollection.Get());
        return nullArgumentResult;
    }
    for (const PacketFieldSpec& f : fields)
    {
        HRESULT hr = CPacketUtils::TransferPacketField(f.fieldId, m_pDataCollection.Get(), pStream);
        if (FAILED(hr))
        {
            TraceError(f.transferFailureText);
            return hr;
        }
    }
    return S_OK;
}

HRESULT CPacket::LoadFields(zbLib::MemoryStream* pStream, std::span<const PacketFieldSpec> fields)
{
    if (pStream == nullptr)
    {
        TraceError(L"pMemoryStream: %p", pStream);
        return E_INVALIDARG;
    }
    const DWORD position = pStream->GetPosition();
    const BYTE* buffer = pStream->GetBuffer();
    const DWORD end = pStream->GetLength();
    if (!m_pDataCollection || position == 0 || buffer == nullptr || end < kPacketHeaderSize)
    {
        TraceError(L"m_pDataCollection: %p nOriginalPosition: %lu", m_pDataCollection.Get(), position);
        return E_FAIL;
    }

    // Check every count against the received bytes before anything is stored. Offsets, not
    // pointers, so that nothing is ever formed beyond the buffer.
    struct Span
    {
        DWORD offset;
        DWORD size;
    };
    std::vector<Span> found;
    found.reserve(fields.size());
    QWORD cursor = kPacketHeaderSize;
    for (size_t i = 0; i < fields.size(); ++i)
    {
        const bool last = i + 1 == fields.size();
        if (cursor + 2 > end)
        {
            TraceError(L"Field length is greater than actual packet size.  Difference: [%p]",
                       static_cast<int64_t>(cursor + 2 - end));
            return kBadFieldLength;
        }
        const DWORD count = ReadBigEndian16(buffer + cursor);
        cursor += 2;
        const QWORD fieldEnd = cursor + count;
        if (!last && fieldEnd > end)
        {
            TraceError(L"Field length is greater than actual packet size.  Difference: [%p]",
                       static_cast<int64_t>(fieldEnd - end));
            return kBadFieldLength;
        }
        if (last && fieldEnd != end)
        {
            TraceError(L"End position of packet pointer does not match received size.  Difference: [%p]",
                       static_cast<int64_t>(fieldEnd) - static_cast<int64_t>(end));
            return kBadFieldLength;
        }
        found.push_back({static_cast<DWORD>(cursor), count});
        cursor = fieldEnd;
    }

    for (size_t i = 0; i < fields.size(); ++i)
    {
        HRESULT hr = CPacketUtils::TransferPacketField(fields[i].fieldId, buffer + found[i].offset,
                                                       found[i].size, m_pDataCollection.Get());
        if (FAILED(hr))
        {
            // All or nothing: a packet that failed to load keeps none of its fields.
            for (size_t j = 0; j < i; ++j)
                m_pDataCollection->Remove(fields[j].fieldId);
            return hr;
        }
    }
    return S_OK;
}

void CPacket::DumpHeader(std::wstring& out)
{
    PacketHeader h{};
    HRESULT hr = GetHeader(&h);
    if (FAILED(hr))
    {
        TraceError(L"Failed to get header: %08X", hr);
        return;
    }
    out = L"\r\nHeader: \r\n";
    out += L"-------\r\n";
    out += zbLib::Utf8ToWide(zbLib::FormatTrace(L"Code: %u\r\n", h.code));
    out += zbLib::Utf8ToWide(zbLib::FormatTrace(L"ID: %u\r\n", h.id));
    out += zbLib::Utf8ToWide(zbLib::FormatTrace(
        L"Length: %u (if this is a send and = 0, see above dynamically calculated value)\r\n", h.length));
    out += zbLib::Utf8ToWide(zbLib::FormatTrace(L"SubType: %u\r\n", h.subType));
    out += zbLib::Utf8ToWide(zbLib::FormatTrace(L"Type: %u", h.type));
}

void CPacket::DumpFields(std::wstring& out, std::span<const PacketFieldSpec> fields)
{
    std::wstring payload = L"\r\n\r\nPayload:\r\n";
    payload += L"--------\r\n";

    bool complete = true;
    std::vector<SmartPtr<zbLib::IMemory>> values;
    for (const PacketFieldSpec& f : fields)
    {
        values.push_back(GetField(f.fieldId));
        complete = complete && values.back();
    }
    if (complete)
    {
        for (size_t i = 0; i < fields.size(); ++i)
        {
            const PacketFieldSpec& f = fields[i];
            zbLib::IMemory* m = values[i].Get();
            std::wstring value;
            switch (f.dump)
            {
            case FieldDump::Never:
                continue;
            case FieldDump::Guid:
            {
                if (m->GetSize() != 16)
                    continue;
                BYTE bytes[16];
                std::memcpy(bytes, m->GetData(), sizeof bytes);
                value = FormatGuidBytes(bytes);
                break;
            }
            case FieldDump::Hex:
            case FieldDump::HexDashed:
                FormatHexBytes(m->GetData(), m->GetSize(), value, f.dump == FieldDump::HexDashed);
                break;
            }
            payload += FormatLine(f.dumpLine, value);
        }
    }

    std::wstring header;
    DumpHeader(header);
    out = header + payload;
}
} // namespace rv::discover
