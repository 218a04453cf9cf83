/*
 * Converts a rule list to the bytes of the rule file and back. Encoding writes the payload first,
 * because the header carries its size, then puts header, payload and digest together. Decoding
 * goes the other way: size limits, digest, magic and header come before ReadRules builds any
 * object. The reader and writer classes mirror each other field by field, so a change to one needs
 * the same change in the other. In the reading code a false result means malformed bytes, while
 * running out of memory is thrown as std::bad_alloc, and DecodeRules turns the two into different
 * error codes.
 */
#include "modules/fwassist/rule_codec.h"

#include "modules/brxneti/new_object.h"
#include "platform/zblib/text_convert.h"

#include <openssl/evp.h>

#include <cstring>
#include <new>
#include <set>
#include <string>

namespace fwassist
{
namespace
{
constexpr BYTE kMagic[4] = {'Q', 'L', 'F', 'W'};
constexpr DWORD kVersion = 1;
// 4 + 4 + 8 + 4 = 20 bytes: magic, version, generation and payload size.
constexpr size_t kHeaderSize = sizeof(kMagic) + 4 + 8 + 4;
constexpr size_t kDigestSize = 32;
// The least bytes one element of each kind takes, so that a count can be checked against
// what is left before anything is allocated for it.
constexpr size_t kMinRuleSize = 4 + 4 + 1 + 4 + 4;
// An empty list still has its number and its item count.
constexpr size_t kMinListSize = 4 + 4;
constexpr size_t kMinItemSize = 4;
// Number, wide flag and value: 13 bytes, the same for narrow and wide properties.
constexpr size_t kPropertySize = 4 + 1 + 8;

// The length check keeps a digest of another size from being taken as a full one.
bool Sha256(const BYTE* data, size_t size, BYTE (&digest)[kDigestSize])
{
    unsigned int length = 0;
    return EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) == 1 && length == kDigestSize;
}

class CWriter
{
public:
    void U8(BYTE v) { m_bytes.push_back(v); }
    void U32(DWORD v)
    {
        // Lowest byte first, whatever the byte order of the machine: 0x01020304 is written as 04
        // 03 02 01.
        for (int i = 0; i < 4; ++i)
            m_bytes.push_back(static_cast<BYTE>(v >> (8 * i)));
    }
    void U64(QWORD v)
    {
        for (int i = 0; i < 8; ++i)
            m_bytes.push_back(static_cast<BYTE>(v >> (8 * i)));
    }
    void Text(const std::wstring& text)
    {
        const std::string utf8 = zbLib::WideToUtf8(text);
        // The count is of UTF-8 bytes, not characters, so it is taken after the conversion.
        U32(static_cast<DWORD>(utf8.size()));
        m_bytes.insert(m_bytes.end(), utf8.begin(), utf8.end());
    }
    void Properties(const CFwProperties& properties)
    {
        U32(static_cast<DWORD>(properties.All().size()));
        // The map yields the properties in ascending number, so equal sets give equal bytes.
        for (const auto& [number, property] : properties.All())
        {
            U32(number);
            U8(property.wide ? 1 : 0);
            U64(property.value);
        }
    }
    std::vector<BYTE>& Bytes() { return m_bytes; }

private:
    std::vector<BYTE> m_bytes;
};

// A cursor over bytes it does not own; they must outlive it. Each read checks what is left before
// it touches the data. After a false result some fields may already be consumed, so the caller
// gives up the whole decode and does not retry.
class CReader
{
public:
    CReader(const BYTE* data, size_t size) : m_data(data), m_left(size) {}

    bool U8(BYTE& v)
    {
        if (m_left < 1)
            return false;
        v = *m_data++;
        --m_left;
        return true;
    }
    bool U32(DWORD& v)
    {
        if (m_left < 4)
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<DWORD>(m_data[i]) << (8 * i);
        m_data += 4;
        m_left -= 4;
        return true;
    }
    bool U64(QWORD& v)
    {
        if (m_left < 8)
            return false;
        v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<QWORD>(m_data[i]) << (8 * i);
        m_data += 8;
        m_left -= 8;
        return true;
    }
    bool Flag(bool& v)
    {
        BYTE b = 0;
        // Bytes other than 0 and 1 are refused, so a flag has a single encoding for each value.
        if (!U8(b) || b > 1)
            return false;
        v = b == 1;
        return true;
    }
    // A count of elements that each take at least minSize bytes.
    bool Count(DWORD& count, size_t minSize) { return U32(count) && count <= m_left / minSize; }
    bool Text(std::wstring& text)
    {
        DWORD size = 0;
        // Compared with what is left before the view is made, so a huge count can neither run past
        // the end nor cause a large allocation.
        if (!U32(size) || size > m_left)
            return false;
        const std::string_view utf8(reinterpret_cast<const char*>(m_data), size);
        m_data += size;
        m_left -= size;
        return zbLib::NarrowToWide(utf8, text) != FALSE;
    }
    bool Properties(CFwProperties& properties)
    {
        DWORD count = 0;
        if (!Count(count, kPropertySize))
            return false;
        for (DWORD i = 0; i < count; ++i)
        {
            DWORD number = 0;
            CFwProperty property;
            QWORD existing = 0;
            // Three rules beyond the plain reads: a narrow property must fit 32 bits, a number may
            // appear once, and Put must accept the pair. Get64 has to answer FW_E_NOT_FOUND, so a
            // second property 5 makes the payload malformed and does not overwrite the first.
            if (!U32(number) || !Flag(property.wide) || !U64(property.value) ||
                (!property.wide && property.value > 0xFFFFFFFFu) ||
                properties.Get64(number, &existing) != FW_E_NOT_FOUND ||
                FW_FAILED(properties.Put(number, property)))
                return false;
        }
        return true;
    }
    bool AtEnd() const { return m_left == 0; }

private:
    const BYTE* m_data;
    size_t m_left;
};

// Reads the rules of the payload into list; false when the payload is not well formed.
bool ReadRules(CReader& in, CFwRuleList& list)
{
    DWORD rules = 0;
    // With 17 bytes as the least for a rule, 100 bytes left allow a count of at most 5. A larger
    // count fails before the loop starts.
    if (!in.Count(rules, kMinRuleSize))
        return false;
    for (DWORD r = 0; r < rules; ++r)
    {
        std::wstring name;
        std::wstring identifier;
        bool hidden = false;
        if (!in.Text(name) || !in.Text(identifier) || !in.Flag(hidden))
            return false;
        rv::SmartPtr<IFwRule> made;
        // Thrown, not returned as false, so that lack of memory is not reported as a damaged file.
        if (BRX_FAILED(brxneti::NewObject<CFwRule>(made.GetAddressOf(), std::move(name),
                                                   std::move(identifier), hidden)))
            throw std::bad_alloc();
        auto* rule = static_cast<CFwRule*>(made.Get());
        DWORD lists = 0;
        if (!in.Properties(rule->Properties()) || !in.Count(lists, kMinListSize))
            return false;
        for (DWORD l = 0; l < lists; ++l)
        {
            DWORD number = 0;
            DWORD items = 0;
            // The number must be new to this rule: List would otherwise return the existing list,
            // and the items of both would be merged.
            if (!in.U32(number) || rule->Lists().count(number) != 0 || !in.Count(items, kMinItemSize))
                return false;
            CFwItemList* list = rule->List(number);
            if (list == nullptr)
                throw std::bad_alloc();
            for (DWORD i = 0; i < items; ++i)
            {
                CFwProperties properties;
                if (!in.Properties(properties))
                    return false;
                rv::SmartPtr<IFwItem> item;
                if (BRX_FAILED(brxneti::NewObject<CFwItem>(item.GetAddressOf(), std::move(properties))) ||
                    FW_FAILED(list->Items().Add(static_cast<CFwItem*>(item.Get()))))
                    throw std::bad_alloc();
            }
        }
        if (FW_FAILED(list.Rules().Add(rule)))
            throw std::bad_alloc();
    }
    // Bytes left over after the last rule also make the payload malformed.
    return in.AtEnd();
}
} // namespace

// The generation is a parameter and not read from the list, because a commit writes the next
// number while the list still carries the old one.
std::vector<BYTE> EncodeRules(const CFwRuleList& list, QWORD generation)
{
    CWriter payload;
    const auto& rules = list.Rules().All();
    payload.U32(static_cast<DWORD>(rules.size()));
    for (const auto& rule : rules)
    {
        payload.Text(rule->Name());
        payload.Text(rule->Identifier());
        payload.U8(rule->Hidden() ? 1 : 0);
        payload.Properties(rule->Properties());
        payload.U32(static_cast<DWORD>(rule->Lists().size()));
        for (const auto& [number, items] : rule->Lists())
        {
            payload.U32(number);
            payload.U32(static_cast<DWORD>(items->Items().All().size()));
            for (const auto& item : items->Items().All())
                payload.Properties(item->Properties());
        }
    }

    CWriter file;
    for (BYTE b : kMagic)
        file.U8(b);
    file.U32(kVersion);
    file.U64(generation);
    file.U32(static_cast<DWORD>(payload.Bytes().size()));
    std::vector<BYTE>& bytes = file.Bytes();
    // The digest below covers these bytes and the header before them, so the generation is
    // protected as well as the rules.
    bytes.insert(bytes.end(), payload.Bytes().begin(), payload.Bytes().end());
    BYTE digest[kDigestSize] = {};
    if (!Sha256(bytes.data(), bytes.size(), digest))
        throw std::bad_alloc(); // the digest only fails when OpenSSL cannot allocate
    bytes.insert(bytes.end(), digest, digest + kDigestSize);
    // bytes is a reference into the writer, so a plain return would copy the buffer; the move
    // hands it over.
    return std::move(bytes);
}

FWRESULT DecodeRules(const BYTE* data, size_t size, CFwRuleList** list)
{
    if (list == nullptr || (data == nullptr && size != 0))
        return FW_E_INVALIDARG;
    *list = nullptr;
    // The lower bound, 20 + 32 = 52 bytes, also keeps the subtractions below from wrapping around.
    // An empty rule list makes a file of 56 bytes: its payload is just the rule count.
    if (size < kHeaderSize + kDigestSize || size > kRuleFileMaxSize)
        return FW_E_DAMAGED;
    BYTE digest[kDigestSize] = {};
    if (!Sha256(data, size - kDigestSize, digest))
        return FW_E_OUTOFMEMORY;
    // The stored digest is the last 32 bytes, compared with one computed over everything before
    // them.
    if (std::memcmp(digest, data + size - kDigestSize, kDigestSize) != 0 ||
        std::memcmp(data, kMagic, sizeof(kMagic)) != 0)
        return FW_E_DAMAGED;

    CReader header(data + sizeof(kMagic), kHeaderSize - sizeof(kMagic));
    DWORD version = 0;
    QWORD generation = 0;
    DWORD payloadSize = 0;
    // The payload size must match exactly: a file of 56 bytes has to say 4. A version other than 1
    // is reported as damaged too.
    if (!header.U32(version) || !header.U64(generation) || !header.U32(payloadSize) || version != kVersion ||
        payloadSize != size - kHeaderSize - kDigestSize)
        return FW_E_DAMAGED;

    try
    {
        // Owns the list while it is being filled, so a malformed payload or an exception releases
        // the half-built copy. On success Detach passes the reference to the caller.
        rv::SmartPtr<IFwRuleList> made;
        if (BRX_FAILED(brxneti::NewObject<CFwRuleList>(made.GetAddressOf(), generation)))
            return FW_E_OUTOFMEMORY;
        CReader payload(data + kHeaderSize, payloadSize);
        if (!ReadRules(payload, *static_cast<CFwRuleList*>(made.Get())))
            return FW_E_DAMAGED;
        *list = static_cast<CFwRuleList*>(made.Detach());
        return FW_S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return FW_E_OUTOFMEMORY;
    }
}
} // namespace fwassist
