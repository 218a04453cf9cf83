// The RSA private key DER of the credential, read and written without the toolkit's codecs:
// the same bytes as the toolkit's canonical encoding, nothing but canonical DER of the one
// form accepted, and a consistency check that sees any altered number.
#include "cred/rsa_private_key_der.h"
#include "tests/cred/cred_test_support.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <string>

namespace
{
using namespace credtest;
using rsabsafe_lib::crypto_lib::SRsaPrivateNumbers;

// DER built by hand, to make the encodings the reader must refuse.
Bytes Tlv(BYTE tag, const Bytes& content)
{
    Bytes out = {tag};
    const size_t n = content.size();
    if (n < 0x80)
        out.push_back(static_cast<BYTE>(n));
    else if (n < 0x100)
        out.insert(out.end(), {0x81, static_cast<BYTE>(n)});
    else
        out.insert(out.end(), {0x82, static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)});
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Integer(const Bytes& magnitude)
{
    Bytes content = magnitude;
    if (!content.empty() && (content[0] & 0x80) != 0)
        content.insert(content.begin(), 0);
    return Tlv(0x02, content);
}

const Bytes kRsaEncryption = Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01});
const Bytes kNull = {0x05, 0x00};
const Bytes kVersionZero = {0x02, 0x01, 0x00};

// The eight numbers of the cached 512-bit test key, big-endian, from the toolkit.
std::array<Bytes, 8> Numbers()
{
    const Bytes& der = KeyMaterial(512).privateKeyInfo;
    const unsigned char* p = der.data();
    PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(key);
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::array<Bytes, 8> numbers;
    for (size_t i = 0; i < 8 && key; ++i)
    {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(1, EVP_PKEY_get_bn_param(key.get(), names[i], &bn));
        numbers[i].resize(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, numbers[i].data());
        BN_clear_free(bn);
    }
    return numbers;
}

SRsaPrivateNumbers Views(const std::array<Bytes, 8>& n)
{
    return {n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]};
}

Bytes RsaKey(const std::array<Bytes, 8>& n, const Bytes& version = kVersionZero, const Bytes& extra = {})
{
    Bytes body = version;
    for (const Bytes& number : n)
        body = Cat({body, Integer(number)});
    return Tlv(0x30, Cat({body, extra}));
}

Bytes PrivateKeyInfo(const Bytes& rsaKey, const Bytes& algorithm = Tlv(0x30, Cat({kRsaEncryption, kNull})),
                     const Bytes& extra = {})
{
    return Tlv(0x30, Cat({kVersionZero, algorithm, Tlv(0x04, rsaKey), extra}));
}

class RsaPrivateKeyDer : public CCredFixture
{
};

TEST_F(RsaPrivateKeyDer, WritesTheToolkitsCanonicalEncodingAndReadsItBack)
{
    const Bytes& toolkit = KeyMaterial(512).privateKeyInfo;
    const auto numbers = Numbers();
    rv::CSecureBytes written;
    ASSERT_TRUE(rsabsafe_lib::crypto_lib::WritePrivateKeyInfo(Views(numbers), written));
    // The toolkit's own encoder, as the stored credentials of earlier versions were made.
    const unsigned char* p = toolkit.data();
    PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(toolkit.size())));
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    ASSERT_GT(length, 0);
    const Bytes expected(der, der + length);
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    EXPECT_EQ(expected, Bytes(written.begin(), written.end()));
    EXPECT_EQ(expected, PrivateKeyInfo(RsaKey(numbers)));

    SRsaPrivateNumbers read;
    std::span<const BYTE> inner;
    ASSERT_TRUE(rsabsafe_lib::crypto_lib::ReadPrivateKeyInfo(expected, read, inner));
    EXPECT_EQ(RsaKey(numbers), Bytes(inner.begin(), inner.end()));
    EXPECT_EQ(numbers[2], Bytes(read.d.begin(), read.d.end()));
    EXPECT_EQ(numbers[7], Bytes(read.qinv.begin(), read.qinv.end()));
    EXPECT_TRUE(rsabsafe_lib::crypto_lib::AreConsistent(read));
}

TEST_F(RsaPrivateKeyDer, RefusesEverythingButCanonicalDerOfTheOneForm)
{
    const auto n = Numbers();
    const Bytes canonical = PrivateKeyInfo(RsaKey(n));
    const Bytes rsaKey = RsaKey(n);
    Bytes paddedExponent = RsaKey(n);
    {
        // e = 01 00 01 written with a needless leading zero byte.
        Bytes body = kVersionZero;
        for (size_t i = 0; i < 8; ++i)
            body = Cat({body, i == 1 ? Tlv(0x02, Cat({{0x00}, n[1]})) : Integer(n[i])});
        paddedExponent = Tlv(0x30, body);
    }
    ASSERT_EQ(0x82, canonical[1]) << "a 512-bit key has a two-byte outer length";
    Bytes longLength = canonical;
    // The outer length (0x82 hi lo) padded to three bytes.
    longLength.insert(longLength.begin() + 2, 0x00);
    longLength[1] = 0x83;
    const Bytes shortInLongForm =
        PrivateKeyInfo(rsaKey, Tlv(0x30, Cat({kRsaEncryption, {0x05, 0x81, 0x00}})));
    const Bytes negativeExponent = [&]
    {
        Bytes body = kVersionZero;
        for (size_t i = 0; i < 8; ++i)
            body = Cat({body, i == 1 ? Tlv(0x02, {0x81, 0x00, 0x01}) : Integer(n[i])});
        return PrivateKeyInfo(Tlv(0x30, body));
    }();

    const std::pair<const char*, Bytes> cases[] = {
        {"trailing byte", Cat({canonical, {0x00}})},
        {"cut short", Bytes(canonical.begin(), canonical.end() - 1)},
        {"length with a leading zero byte", longLength},
        {"short length in long form", shortInLongForm},
        {"indefinite length",
         Cat({{0x30, 0x80}, Bytes(canonical.begin() + 4, canonical.end()), {0x00, 0x00}})},
        {"integer with a needless zero byte", PrivateKeyInfo(paddedExponent)},
        {"negative integer", negativeExponent},
        {"empty integer", PrivateKeyInfo(RsaKey({n[0], {}, n[2], n[3], n[4], n[5], n[6], n[7]}))},
        {"zero as a number", PrivateKeyInfo(RsaKey({n[0], {0x00}, n[2], n[3], n[4], n[5], n[6], n[7]}))},
        {"multi-prime version", PrivateKeyInfo(RsaKey(n, {0x02, 0x01, 0x01}))},
        {"a ninth number", PrivateKeyInfo(RsaKey(n, kVersionZero, Integer({0x05})))},
        {"attributes", PrivateKeyInfo(rsaKey, Tlv(0x30, Cat({kRsaEncryption, kNull})), Tlv(0xA0, {}))},
        {"RSA-PSS algorithm",
         PrivateKeyInfo(
             rsaKey,
             Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A}), kNull})))},
        {"algorithm without parameters", PrivateKeyInfo(rsaKey, Tlv(0x30, kRsaEncryption))},
        {"key in a BIT STRING", Tlv(0x30, Cat({kVersionZero, Tlv(0x30, Cat({kRsaEncryption, kNull})),
                                               Tlv(0x03, Cat({{0x00}, rsaKey}))}))},
        {"a SET", Cat({{0x31}, Bytes(canonical.begin() + 1, canonical.end())})},
        {"a bare RSAPrivateKey", rsaKey},
        {"empty", {}},
    };
    SRsaPrivateNumbers read;
    std::span<const BYTE> inner;
    ASSERT_TRUE(rsabsafe_lib::crypto_lib::ReadPrivateKeyInfo(canonical, read, inner));
    for (const auto& [name, der] : cases)
        EXPECT_FALSE(rsabsafe_lib::crypto_lib::ReadPrivateKeyInfo(der, read, inner)) << name;
}

TEST_F(RsaPrivateKeyDer, AnyAlteredNumberMakesTheKeyInconsistent)
{
    const auto numbers = Numbers();
    ASSERT_TRUE(rsabsafe_lib::crypto_lib::AreConsistent(Views(numbers)));
    const char* names[] = {"n", "e", "d", "p", "q", "d mod (p-1)", "d mod (q-1)", "q^-1 mod p"};
    for (size_t i = 0; i < 8; ++i)
    {
        for (size_t at : {size_t{0}, numbers[i].size() / 2, numbers[i].size() - 1})
        {
            auto altered = numbers;
            altered[i][at] ^= at == 0 ? 0x01 : 0x10;
            EXPECT_FALSE(rsabsafe_lib::crypto_lib::AreConsistent(Views(altered))) << names[i] << " at " << at;
        }
    }
    auto swapped = numbers;
    std::swap(swapped[5], swapped[6]);
    EXPECT_FALSE(rsabsafe_lib::crypto_lib::AreConsistent(Views(swapped))) << "CRT exponents swapped";
}
} // namespace
