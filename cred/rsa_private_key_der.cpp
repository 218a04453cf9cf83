#include "cred/rsa_private_key_der.h"

#include "cred/toolkit_library.h"

#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <new>

namespace rsabsafe_lib::crypto_lib
{
namespace
{
constexpr BYTE kSequence = 0x30;
constexpr BYTE kInteger = 0x02;
constexpr BYTE kOctetString = 0x04;
constexpr BYTE kNull = 0x05;
constexpr BYTE kObjectId = 0x06;
// 1.2.840.113549.1.1.1
constexpr BYTE kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
// Lengths of up to four bytes: far beyond any key.
constexpr size_t kMaxLengthBytes = 4;

// Steps through the elements of one level of DER.
class CDerReader
{
public:
    explicit CDerReader(std::span<const BYTE> der) : m_rest(der) {}

    // The content of the next element, which must carry tag and a shortest-form length.
    bool Next(BYTE tag, std::span<const BYTE>& content)
    {
        if (m_rest.size() < 2 || m_rest[0] != tag)
            return false;
        size_t length = m_rest[1];
        size_t header = 2;
        if ((length & 0x80) != 0)
        {
            const size_t count = length & 0x7F;
            if (count == 0 || count > kMaxLengthBytes || m_rest.size() < 2 + count || m_rest[2] == 0)
                return false;
            length = 0;
            for (size_t i = 0; i < count; ++i)
                length = (length << 8) | m_rest[2 + i];
            if (length < 0x80)
                return false;
            header += count;
        }
        if (m_rest.size() - header < length)
            return false;
        content = m_rest.subspan(header, length);
        m_rest = m_rest.subspan(header + length);
        return true;
    }

    // A positive INTEGER in its shortest form, as its magnitude.
    bool NextPositive(std::span<const BYTE>& magnitude)
    {
        std::span<const BYTE> content;
        if (!Next(kInteger, content) || content.empty() || (content[0] & 0x80) != 0)
            return false;
        if (content[0] == 0)
        {
            // A zero byte only in front of a high bit; zero itself is no key number.
            if (content.size() == 1 || (content[1] & 0x80) == 0)
                return false;
            content = content.subspan(1);
        }
        magnitude = content;
        return true;
    }

    bool NextVersionZero()
    {
        std::span<const BYTE> content;
        return Next(kInteger, content) && content.size() == 1 && content[0] == 0;
    }

    bool AtEnd() const { return m_rest.empty(); }

private:
    std::span<const BYTE> m_rest;
};

// Exactly one element with tag, spanning all of der.
bool Only(std::span<const BYTE> der, BYTE tag, std::span<const BYTE>& content)
{
    CDerReader reader(der);
    return reader.Next(tag, content) && reader.AtEnd();
}

size_t HeaderSize(size_t length)
{
    size_t size = 2;
    for (size_t rest = length; length >= 0x80 && rest != 0; rest >>= 8)
        ++size;
    return size;
}

bool IsMagnitude(std::span<const BYTE> m)
{
    return !m.empty() && m[0] != 0;
}

size_t IntegerContentSize(std::span<const BYTE> m)
{
    return m.size() + ((m[0] & 0x80) != 0 ? 1 : 0);
}

// Writes into a buffer sized beforehand.
class CDerWriter
{
public:
    explicit CDerWriter(BYTE* out) : m_out(out) {}

    void Header(BYTE tag, size_t length)
    {
        *m_out++ = tag;
        if (length < 0x80)
        {
            *m_out++ = static_cast<BYTE>(length);
            return;
        }
        const size_t count = HeaderSize(length) - 2;
        *m_out++ = static_cast<BYTE>(0x80 | count);
        for (size_t i = count; i-- > 0;)
            *m_out++ = static_cast<BYTE>(length >> (8 * i));
    }
    void Bytes(std::span<const BYTE> bytes)
    {
        if (!bytes.empty())
            std::memcpy(m_out, bytes.data(), bytes.size());
        m_out += bytes.size();
    }
    void Integer(std::span<const BYTE> magnitude)
    {
        Header(kInteger, IntegerContentSize(magnitude));
        if ((magnitude[0] & 0x80) != 0)
            *m_out++ = 0;
        Bytes(magnitude);
    }
    void Zero()
    {
        const BYTE zero[] = {kInteger, 1, 0};
        Bytes(zero);
    }

private:
    BYTE* m_out;
};

struct CFreeContext
{
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
} // namespace

bool ReadRsaPrivateKey(std::span<const BYTE> der, SRsaPrivateNumbers& numbers)
{
    std::span<const BYTE> body;
    if (!Only(der, kSequence, body))
        return false;
    CDerReader reader(body);
    SRsaPrivateNumbers read;
    if (!reader.NextVersionZero() || !reader.NextPositive(read.n) || !reader.NextPositive(read.e) ||
        !reader.NextPositive(read.d) || !reader.NextPositive(read.p) || !reader.NextPositive(read.q) ||
        !reader.NextPositive(read.dp) || !reader.NextPositive(read.dq) || !reader.NextPositive(read.qinv) ||
        !reader.AtEnd())
        return false;
    numbers = read;
    return true;
}

bool ReadPrivateKeyInfo(std::span<const BYTE> der, SRsaPrivateNumbers& numbers,
                        std::span<const BYTE>& rsaPrivateKey)
{
    std::span<const BYTE> body;
    if (!Only(der, kSequence, body))
        return false;
    CDerReader reader(body);
    std::span<const BYTE> algorithm;
    std::span<const BYTE> key;
    if (!reader.NextVersionZero() || !reader.Next(kSequence, algorithm) || !reader.Next(kOctetString, key) ||
        !reader.AtEnd())
        return false;
    CDerReader identifier(algorithm);
    std::span<const BYTE> oid;
    std::span<const BYTE> parameters;
    if (!identifier.Next(kObjectId, oid) || oid.size() != sizeof kRsaEncryption ||
        std::memcmp(oid.data(), kRsaEncryption, sizeof kRsaEncryption) != 0 ||
        !identifier.Next(kNull, parameters) || !parameters.empty() || !identifier.AtEnd())
        return false;
    if (!ReadRsaPrivateKey(key, numbers))
        return false;
    rsaPrivateKey = key;
    return true;
}

bool WritePrivateKeyInfo(const SRsaPrivateNumbers& numbers, rv::CSecureBytes& out)
{
    const std::span<const BYTE> integers[] = {numbers.n, numbers.e,  numbers.d,  numbers.p,
                                              numbers.q, numbers.dp, numbers.dq, numbers.qinv};
    size_t rsaBody = 3; // the version
    for (const auto& magnitude : integers)
    {
        if (!IsMagnitude(magnitude))
            return false;
        const size_t content = IntegerContentSize(magnitude);
        rsaBody += HeaderSize(content) + content;
    }
    const size_t rsaKey = HeaderSize(rsaBody) + rsaBody;
    const size_t algorithmBody = 2 + sizeof kRsaEncryption + 2;
    const size_t infoBody = 3 + HeaderSize(algorithmBody) + algorithmBody + HeaderSize(rsaKey) + rsaKey;
    const size_t total = HeaderSize(infoBody) + infoBody;
    rv::CSecureBytes encoded;
    try
    {
        encoded.resize(total);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    CDerWriter writer(encoded.data());
    writer.Header(kSequence, infoBody);
    writer.Zero();
    writer.Header(kSequence, algorithmBody);
    writer.Header(kObjectId, sizeof kRsaEncryption);
    writer.Bytes(kRsaEncryption);
    writer.Header(kNull, 0);
    writer.Header(kOctetString, rsaKey);
    writer.Header(kSequence, rsaBody);
    writer.Zero();
    for (const auto& magnitude : integers)
        writer.Integer(magnitude);
    out.swap(encoded);
    return true;
}

bool AreConsistent(const SRsaPrivateNumbers& numbers)
{
    std::unique_ptr<BN_CTX, CFreeContext> context(BN_CTX_secure_new_ex(ToolkitLibraryContext()));
    if (!context)
        return false;
    BN_CTX* c = context.get();
    BN_CTX_start(c);
    const std::span<const BYTE> inputs[] = {numbers.n, numbers.e,  numbers.d,  numbers.p,
                                            numbers.q, numbers.dp, numbers.dq, numbers.qinv};
    BIGNUM* v[8] = {};
    bool ok = true;
    for (size_t i = 0; i < 8 && ok; ++i)
    {
        v[i] = BN_CTX_get(c);
        ok = v[i] != nullptr && !inputs[i].empty() &&
             BN_bin2bn(inputs[i].data(), static_cast<int>(inputs[i].size()), v[i]) != nullptr;
        if (ok && i >= 2)
            BN_set_flags(v[i], BN_FLG_CONSTTIME); // every number after e is secret
    }
    BIGNUM* p1 = BN_CTX_get(c);
    BIGNUM* q1 = BN_CTX_get(c);
    BIGNUM* t = BN_CTX_get(c);
    ok = ok && t != nullptr;
    if (ok)
    {
        BIGNUM *n = v[0], *e = v[1], *d = v[2], *p = v[3], *q = v[4], *dp = v[5], *dq = v[6], *qinv = v[7];
        BN_set_flags(p1, BN_FLG_CONSTTIME);
        BN_set_flags(q1, BN_FLG_CONSTTIME);
        BN_set_flags(t, BN_FLG_CONSTTIME);
        ok = BN_is_odd(e) && !BN_is_one(e) && !BN_is_one(p) && !BN_is_one(q) && BN_cmp(d, n) < 0 &&
             BN_cmp(qinv, p) < 0 && BN_mul(t, p, q, c) && BN_cmp(t, n) == 0 && BN_copy(p1, p) &&
             BN_sub_word(p1, 1) && BN_copy(q1, q) && BN_sub_word(q1, 1) && BN_mod(t, d, p1, c) &&
             BN_cmp(t, dp) == 0 && BN_mod(t, d, q1, c) && BN_cmp(t, dq) == 0 && BN_mod_mul(t, e, dp, p1, c) &&
             BN_is_one(t) && BN_mod_mul(t, e, dq, q1, c) && BN_is_one(t) && BN_mod_mul(t, q, qinv, p, c) &&
             BN_is_one(t);
    }
    BN_CTX_end(c);
    return ok;
}
} // namespace rsabsafe_lib::crypto_lib
