#include "cred/key_type_converter.h"
#include "tests/cred/cred_test_support.h"

#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace credtest;
using rv::ql::utilities::CKeyTypeConverter;
using rv::ql::utilities::DigestAlgorithmType;
using rv::ql::utilities::eDigest_SHA1;
using rv::ql::utilities::eDigest_SHA256;
using Memory = rv::SmartPtr<zbLib::IMemory>;

struct CWrapped
{
    Memory encrypted;
    Memory secret;
    Memory iv;
    Memory salt;
};

CWrapped Wrap(const Bytes& privateKeyInfo, DigestAlgorithmType prf)
{
    CWrapped w;
    auto input = MakeMemory(privateKeyInfo);
    EXPECT_TRUE(CKeyTypeConverter::WrapKey(1, prf, input.Get(), w.encrypted.GetAddressOf(),
                                           w.secret.GetAddressOf(), w.iv.GetAddressOf(),
                                           w.salt.GetAddressOf()));
    return w;
}

bool Unwrap(const CWrapped& w, DigestAlgorithmType prf, Memory& out)
{
    return CKeyTypeConverter::UnwrapKey(1, prf, w.encrypted.Get(), w.secret.Get(), w.iv.Get(), w.salt.Get(),
                                        out.GetAddressOf());
}

Memory Copy(const Memory& memory)
{
    return MakeMemory(ToBytes(memory.Get()));
}

struct WrapCase
{
    DWORD keySize;
    DigestAlgorithmType prf;
};

class KeyWrapRoundTrip : public CCredFixture, public ::testing::WithParamInterface<WrapCase>
{
};

TEST_P(KeyWrapRoundTrip, UnwrapsToTheWrappedBytes)
{
    const Bytes& key = KeyMaterial(GetParam().keySize).privateKeyInfo;
    CWrapped w = Wrap(key, GetParam().prf);
    ASSERT_TRUE(w.encrypted);
    EXPECT_EQ(CKeyTypeConverter::kSecretSize, w.secret->GetSize());
    EXPECT_EQ(CKeyTypeConverter::kIvSize, w.iv->GetSize());
    EXPECT_EQ(CKeyTypeConverter::kSaltSize, w.salt->GetSize());
    // CBC with PKCS #5 padding: always one to eight bytes more, up to a multiple of eight.
    EXPECT_EQ((key.size() / 8 + 1) * 8, w.encrypted->GetSize());
    EXPECT_NE(key, ToBytes(w.encrypted.Get()));

    Memory plain;
    ASSERT_TRUE(Unwrap(w, GetParam().prf, plain));
    EXPECT_EQ(key, ToBytes(plain.Get()));
}

INSTANTIATE_TEST_SUITE_P(KeySizes, KeyWrapRoundTrip,
                         ::testing::Values(WrapCase{512, eDigest_SHA1}, WrapCase{1024, eDigest_SHA1},
                                           WrapCase{2048, eDigest_SHA256}, WrapCase{1024, eDigest_SHA256}),
                         [](const ::testing::TestParamInfo<WrapCase>& info) {
                             return "rsa" + std::to_string(info.param.keySize) + "_prf" +
                                    std::to_string(info.param.prf);
                         });

using KeyWrapTest = CCredFixture;

TEST_F(KeyWrapTest, EveryWrapDrawsFreshSecretIvAndSalt)
{
    const Bytes& key = KeyMaterial(1024).privateKeyInfo;
    CWrapped a = Wrap(key, eDigest_SHA1);
    CWrapped b = Wrap(key, eDigest_SHA1);
    EXPECT_NE(ToBytes(a.secret.Get()), ToBytes(b.secret.Get()));
    EXPECT_NE(ToBytes(a.iv.Get()), ToBytes(b.iv.Get()));
    EXPECT_NE(ToBytes(a.salt.Get()), ToBytes(b.salt.Get()));
    EXPECT_NE(ToBytes(a.encrypted.Get()), ToBytes(b.encrypted.Get()));
}

TEST_F(KeyWrapTest, WrongPrfFails)
{
    CWrapped w = Wrap(KeyMaterial(1024).privateKeyInfo, eDigest_SHA1);
    Memory plain;
    EXPECT_FALSE(Unwrap(w, eDigest_SHA256, plain));
    EXPECT_FALSE(plain);
}

// Each one-bit change of the secret, salt or IV, of the last ciphertext blocks (where the
// padding is) and of one bit in every ciphertext byte must fail: the padding check alone
// lets many through (an IV change or a change two blocks before the end only alters
// plaintext bits), the key check catches the rest.
TEST_F(KeyWrapTest, NoFlippedBitEverYieldsAKey)
{
    const Bytes& key = KeyMaterial(512).privateKeyInfo;
    CWrapped w = Wrap(key, eDigest_SHA1);
    int attempts = 0;
    auto tryFlips = [&](Memory CWrapped::*member, size_t from, int bits = 8)
    {
        const Bytes original = ToBytes((w.*member).Get());
        for (size_t i = from; i < original.size(); ++i)
            for (int bit = 0; bit < bits; ++bit)
            {
                Bytes changed = original;
                changed[i] ^= static_cast<BYTE>(1u << bit);
                CWrapped damaged{Copy(w.encrypted), Copy(w.secret), Copy(w.iv), Copy(w.salt)};
                damaged.*member = MakeMemory(changed);
                Memory plain;
                ++attempts;
                EXPECT_FALSE(Unwrap(damaged, eDigest_SHA1, plain)) << "byte " << i << " bit " << bit;
                EXPECT_FALSE(plain);
            }
    };
    tryFlips(&CWrapped::secret, 0);
    tryFlips(&CWrapped::salt, 0);
    tryFlips(&CWrapped::iv, 0);
    tryFlips(&CWrapped::encrypted, w.encrypted->GetSize() - 16);
    tryFlips(&CWrapped::encrypted, 0, 1);
    EXPECT_EQ((24 + 8 + 8 + 16) * 8 + static_cast<int>(w.encrypted->GetSize()), attempts);
    EXPECT_FALSE(m_trace->Contains("B_SetKeyInfo", qltest::kError)); // the key check is silent
}

TEST_F(KeyWrapTest, InputsOfTheWrongLengthAreRefusedBeforeUse)
{
    CWrapped w = Wrap(KeyMaterial(512).privateKeyInfo, eDigest_SHA1);
    auto shorter = [](const Memory& m, int delta)
    {
        Bytes bytes = ToBytes(m.Get());
        bytes.resize(static_cast<size_t>(static_cast<int>(bytes.size()) + delta));
        return MakeMemory(bytes);
    };
    struct Case
    {
        const char* name;
        CWrapped input;
    };
    const Case cases[] = {
        {"secret 23", {Copy(w.encrypted), shorter(w.secret, -1), Copy(w.iv), Copy(w.salt)}},
        {"secret 25", {Copy(w.encrypted), shorter(w.secret, 1), Copy(w.iv), Copy(w.salt)}},
        {"iv 7", {Copy(w.encrypted), Copy(w.secret), shorter(w.iv, -1), Copy(w.salt)}},
        {"salt 7", {Copy(w.encrypted), Copy(w.secret), Copy(w.iv), shorter(w.salt, -1)}},
        {"salt 1", {Copy(w.encrypted), Copy(w.secret), Copy(w.iv), shorter(w.salt, -7)}},
        {"ciphertext not whole blocks", {shorter(w.encrypted, -1), Copy(w.secret), Copy(w.iv), Copy(w.salt)}},
        {"empty ciphertext", {MakeMemory(Bytes{}), Copy(w.secret), Copy(w.iv), Copy(w.salt)}},
        {"empty secret", {Copy(w.encrypted), MakeMemory(Bytes{}), Copy(w.iv), Copy(w.salt)}},
    };
    for (const Case& c : cases)
    {
        m_trace->Clear();
        Memory plain;
        EXPECT_FALSE(Unwrap(c.input, eDigest_SHA1, plain)) << c.name;
        EXPECT_TRUE(m_trace->Contains("Invalid data passed", qltest::kError)) << c.name;
    }
    // A truncated but block-aligned ciphertext gets through the length check and fails later.
    CWrapped truncated{shorter(w.encrypted, -8), Copy(w.secret), Copy(w.iv), Copy(w.salt)};
    Memory plain;
    EXPECT_FALSE(Unwrap(truncated, eDigest_SHA1, plain));
}

TEST_F(KeyWrapTest, BadArgumentsAreRefused)
{
    auto key = MakeMemory(KeyMaterial(512).privateKeyInfo);
    Memory e, s, i, t;
    EXPECT_FALSE(CKeyTypeConverter::WrapKey(2, eDigest_SHA1, key.Get(), e.GetAddressOf(), s.GetAddressOf(),
                                            i.GetAddressOf(), t.GetAddressOf()));
    EXPECT_FALSE(CKeyTypeConverter::WrapKey(1, eDigest_SHA1, key.Get(), nullptr, s.GetAddressOf(),
                                            i.GetAddressOf(), t.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Invalid parameters passed", qltest::kError));
    auto empty = MakeMemory(Bytes{});
    EXPECT_FALSE(CKeyTypeConverter::WrapKey(1, eDigest_SHA1, empty.Get(), e.GetAddressOf(), s.GetAddressOf(),
                                            i.GetAddressOf(), t.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Invalid data passed", qltest::kError));
}

TEST_F(KeyWrapTest, BytesThatAreNotAPrivateKeyAreNotWrapped)
{
    for (const Bytes& input : {Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, KeyMaterial(512).publicKeyInfo})
    {
        m_trace->Clear();
        auto data = MakeMemory(input);
        Memory e, s, i, t;
        EXPECT_FALSE(CKeyTypeConverter::WrapKey(1, eDigest_SHA1, data.Get(), e.GetAddressOf(),
                                                s.GetAddressOf(), i.GetAddressOf(), t.GetAddressOf()));
        EXPECT_TRUE(m_trace->Contains("B_SetKeyInfo - Private key == ", qltest::kError));
        EXPECT_FALSE(e || s || i || t);
    }
}

TEST_F(KeyWrapTest, InnerRsaPrivateKeyOfPkcs8)
{
    auto info = MakeMemory(KeyMaterial(1024).privateKeyInfo);
    Memory rsaKey;
    ASSERT_TRUE(CKeyTypeConverter::UnwrapKey(info.Get(), rsaKey.GetAddressOf()));
    const Bytes der = ToBytes(rsaKey.Get());
    const unsigned char* p = der.data();
    EVP_PKEY* parsed = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(nullptr, parsed);
    EXPECT_EQ(der.data() + der.size(), p);
    EXPECT_EQ(1024, EVP_PKEY_get_bits(parsed));
    EVP_PKEY_free(parsed);

    // The same bytes come out of the type 2 conversion.
    Memory wrapped;
    ASSERT_TRUE(CKeyTypeConverter::WrapKey(2, info.Get(), wrapped.GetAddressOf()));
    EXPECT_EQ(der, ToBytes(wrapped.Get()));
}

TEST_F(KeyWrapTest, InnerKeyOfMalformedInfoIsRefused)
{
    struct Case
    {
        const char* name;
        Bytes input;
        const char* trace;
    };
    Bytes asSet = KeyMaterial(512).privateKeyInfo;
    asSet[0] = 0x31; // SET instead of SEQUENCE
    const Case cases[] = {
        {"set", asSet, "Different encoding sequence found for private key"},
        {"two entries",
         {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00},
         "C_GetListObjectEntry Private key == "},
        {"third entry not a string",
         {0x30, 0x09, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x05},
         "C_BERDecodeString Private key == "},
        {"not BER", {0x01, 0x02, 0x03}, "C_BERDecodeList Private key == "},
        {"trailing bytes",
         []
         {
             Bytes b = KeyMaterial(512).privateKeyInfo;
             b.push_back(0);
             return b;
         }(),
         "C_BERDecodeList Private key == "},
    };
    for (const Case& c : cases)
    {
        m_trace->Clear();
        auto data = MakeMemory(c.input);
        Memory out;
        EXPECT_FALSE(CKeyTypeConverter::UnwrapKey(data.Get(), out.GetAddressOf())) << c.name;
        EXPECT_TRUE(m_trace->Contains(c.trace, qltest::kError)) << c.name;
        EXPECT_FALSE(out) << c.name;
    }
}
} // namespace
