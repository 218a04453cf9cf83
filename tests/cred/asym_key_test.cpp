#include "cred/asym_key.h"
#include "cred/asym_key_pair.h"
#include "cred/credential_parameters.h"
#include "tests/cred/cred_test_support.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace
{
using namespace credtest;
using namespace rv::ql::cred;

rv::SmartPtr<IAsymKeyPair> NewPair()
{
    rv::SmartPtr<IAsymKeyPair> pair;
    EXPECT_TRUE(CAsymKeyPair::CreateInstance(pair.GetAddressOf()));
    return pair;
}

Bytes KeyBytes(IAsymKeyPair* pair, DWORD type)
{
    rv::SmartPtr<IAsymKey> key;
    EXPECT_EQ(S_OK, pair->GetKey(type, key.GetAddressOf()));
    if (!key)
        return {};
    rv::SmartPtr<zbLib::IMemory> data;
    EXPECT_EQ(S_OK, key->GetRawData(eStorage_BER, data.GetAddressOf()));
    return ToBytes(data.Get());
}

rv::SmartPtr<IAsymKey> MakeKey(DWORD keyType, DWORD storageType, const Bytes& bytes)
{
    rv::SmartPtr<IAsymKey> key;
    EXPECT_TRUE(CAsymKey::CreateInstance(key.GetAddressOf()));
    auto data = MakeMemory(bytes);
    EXPECT_EQ(S_OK, key->SetRawData(keyType, storageType, data.Get()));
    return key;
}

PKeyPtr ParsePublic(const Bytes& der)
{
    const unsigned char* p = der.data();
    PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    return p == der.data() + der.size() ? std::move(key) : nullptr;
}

using AsymKeyPairTest = CCredFixture;

TEST_F(AsymKeyPairTest, GeneratesAMatchingPairOfTheGivenSizeWithExponent65537)
{
    for (DWORD bits : {512u, 1024u})
    {
        auto pair = NewPair();
        auto parameters = MakeParameters(bits, 2);
        ASSERT_EQ(S_OK, pair->Create(parameters.Get()));
        const Bytes priv = KeyBytes(pair.Get(), eKeyType_Private);
        const Bytes pub = KeyBytes(pair.Get(), eKeyType_Public);

        const unsigned char* p = priv.data();
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(priv.size()));
        ASSERT_NE(nullptr, info);
        PKeyPtr privateKey(EVP_PKCS82PKEY(info));
        PKCS8_PRIV_KEY_INFO_free(info);
        PKeyPtr publicKey = ParsePublic(pub);
        ASSERT_TRUE(privateKey && publicKey);
        EXPECT_EQ(static_cast<int>(bits), EVP_PKEY_get_bits(publicKey.get()));
        EXPECT_EQ(1, EVP_PKEY_eq(privateKey.get(), publicKey.get()));
        BIGNUM* e = nullptr;
        ASSERT_EQ(1, EVP_PKEY_get_bn_param(publicKey.get(), OSSL_PKEY_PARAM_RSA_E, &e));
        EXPECT_TRUE(BN_is_word(e, 65537));
        BN_free(e);
    }
}

TEST_F(AsymKeyPairTest, KeySizeBoundsAreInclusive)
{
    struct Case
    {
        DWORD bits;
        HRESULT expected;
    };
    // 4096 is the upper bound; generating it takes a moment.
    const Case cases[] = {
        {511, E_INVALIDARG}, {4097, E_INVALIDARG}, {0, E_INVALIDARG}, {512, S_OK}, {4096, S_OK}};
    for (const Case& c : cases)
    {
        m_trace->Clear();
        auto pair = NewPair();
        auto parameters = MakeParameters(c.bits, 2);
        EXPECT_EQ(c.expected, pair->Create(parameters.Get())) << c.bits;
        if (c.expected == E_INVALIDARG)
        {
            EXPECT_TRUE(m_trace->Contains("Invalid Key size passed", qltest::kError)) << c.bits;
        }
    }
}

TEST_F(AsymKeyPairTest, ParametersAreChecked)
{
    auto pair = NewPair();
    EXPECT_EQ(E_INVALIDARG, pair->Create(nullptr));
    EXPECT_TRUE(m_trace->Contains("KVC is NULL", qltest::kError));

    auto parameters = MakeParameters(512, 2);
    ASSERT_TRUE(parameters->SetByte(eParam_KeyAlgorithmType, 2));
    EXPECT_EQ(E_INVALIDARG, pair->Create(parameters.Get()));
    EXPECT_TRUE(m_trace->Contains("Invalid algorithm type passed", qltest::kError));

    parameters = MakeParameters(512, 2);
    ASSERT_TRUE(parameters->Remove(eParam_KeyAlgorithmType));
    EXPECT_EQ(E_INVALIDARG, pair->Create(parameters.Get()));
    EXPECT_TRUE(
        m_trace->Contains("Failed to get the Asymmetric key algorithm type value from the input KVC"));

    parameters = MakeParameters(512, 2);
    ASSERT_TRUE(parameters->Remove(eParam_KeySize));
    ASSERT_TRUE(parameters->SetWord(eParam_KeySize, 1024)); // present, but not a DWORD
    EXPECT_EQ(E_INVALIDARG, pair->Create(parameters.Get()));
    EXPECT_TRUE(m_trace->Contains("Failed to get the Asymmetric key size value from the input KVC"));

    // None of the refusals made a key: the pair can still be created.
    EXPECT_EQ(S_OK, pair->Create(MakeParameters(512, 2).Get()));
}

TEST_F(AsymKeyPairTest, HalvesAreNeverReplaced)
{
    auto pair = NewPair();
    auto parameters = MakeParameters(512, 2);
    ASSERT_EQ(S_OK, pair->Create(parameters.Get()));
    EXPECT_EQ(E_FAIL, pair->Create(parameters.Get()));
    EXPECT_TRUE(m_trace->Contains("Public/Private key pair already generated", qltest::kError));

    auto other = MakeKey(eKeyType_Public, eStorage_BER, KeyMaterial(1024).publicKeyInfo);
    EXPECT_EQ(E_FAIL, pair->SetKey(eKeyType_Public, other.Get()));
    EXPECT_TRUE(m_trace->Contains("Public key data has already been generated", qltest::kError));
    PKeyPtr kept = ParsePublic(KeyBytes(pair.Get(), eKeyType_Public));
    ASSERT_TRUE(kept);
    EXPECT_EQ(512, EVP_PKEY_get_bits(kept.get()));
}

TEST_F(AsymKeyPairTest, EveryGetKeyMakesANewKeyWithACopy)
{
    auto pair = MakeKeyPair(512);
    rv::SmartPtr<IAsymKey> first;
    rv::SmartPtr<IAsymKey> second;
    ASSERT_EQ(S_OK, pair->GetKey(eKeyType_Private, first.GetAddressOf()));
    ASSERT_EQ(S_OK, pair->GetKey(eKeyType_Private, second.GetAddressOf()));
    EXPECT_NE(first.Get(), second.Get());
    rv::SmartPtr<zbLib::IMemory> a;
    rv::SmartPtr<zbLib::IMemory> b;
    ASSERT_EQ(S_OK, first->GetRawData(eStorage_BER, a.GetAddressOf()));
    ASSERT_EQ(S_OK, second->GetRawData(eStorage_BER, b.GetAddressOf()));
    EXPECT_NE(a.Get(), b.Get());
    EXPECT_EQ(ToBytes(a.Get()), ToBytes(b.Get()));
    EXPECT_EQ(KeyMaterial(512).privateKeyInfo, ToBytes(a.Get()));

    rv::SmartPtr<IAsymKey> none;
    EXPECT_EQ(E_INVALIDARG, pair->GetKey(3, none.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Asymmetric Key type is invalid", qltest::kError));
}

TEST_F(AsymKeyPairTest, EmptyPairHasNoKeys)
{
    auto pair = NewPair();
    rv::SmartPtr<IAsymKey> key;
    EXPECT_EQ(E_FAIL, pair->GetKey(eKeyType_Public, key.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Public key is invalid", qltest::kError));
    EXPECT_EQ(E_FAIL, pair->GetKey(eKeyType_Private, key.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Private key is invalid", qltest::kError));
}

TEST_F(AsymKeyPairTest, RebuiltFromEncodingsGivesTheSameKeys)
{
    const CKeyMaterial& material = KeyMaterial(1024);
    auto pair = MakeKeyPair(1024);
    EXPECT_EQ(material.privateKeyInfo, KeyBytes(pair.Get(), eKeyType_Private));
    EXPECT_EQ(material.publicKeyInfo, KeyBytes(pair.Get(), eKeyType_Public));
}

TEST_F(AsymKeyPairTest, SetKeyWithTheWrongHalfFailsAndLeavesItEmpty)
{
    const CKeyMaterial& material = KeyMaterial(512);
    auto pair = NewPair();
    auto publicKey = MakeKey(eKeyType_Public, eStorage_BER, material.publicKeyInfo);
    EXPECT_EQ(E_FAIL, pair->SetKey(eKeyType_Private, publicKey.Get()));
    EXPECT_TRUE(m_trace->Contains("B_SetKeyInfo - Private key == ", qltest::kError));
    // The failed load left the half empty, so the right bytes still go in.
    auto privateKey = MakeKey(eKeyType_Private, eStorage_BER, material.privateKeyInfo);
    EXPECT_EQ(S_OK, pair->SetKey(eKeyType_Private, privateKey.Get()));

    EXPECT_EQ(E_INVALIDARG, pair->SetKey(eKeyType_Public, nullptr));
    EXPECT_TRUE(m_trace->Contains("AsymKey pointer is null", qltest::kError));
    EXPECT_EQ(E_FAIL, pair->SetKey(7, privateKey.Get()));

    rv::SmartPtr<IAsymKey> empty;
    ASSERT_TRUE(CAsymKey::CreateInstance(empty.GetAddressOf()));
    EXPECT_EQ(E_FAIL, pair->SetKey(eKeyType_Public, empty.Get()));
    EXPECT_TRUE(m_trace->Contains("Failed to get the raw public key data", qltest::kError));
}

using AsymKeyTest = CCredFixture;

TEST_F(AsymKeyTest, RawDataIsSetOnceAndCopied)
{
    rv::SmartPtr<IAsymKey> key;
    ASSERT_TRUE(CAsymKey::CreateInstance(key.GetAddressOf()));
    auto data = MakeMemory(Bytes{1, 2, 3});
    ASSERT_EQ(S_OK, key->SetRawData(eKeyType_Public, eStorage_BER, data.Get()));
    data->GetData()[0] = 9; // the key kept its own copy

    auto other = MakeMemory(Bytes{4, 5});
    EXPECT_EQ(E_FAIL, key->SetRawData(eKeyType_Public, eStorage_BER, other.Get()));
    EXPECT_TRUE(m_trace->Contains("Raw Key data has already been set", qltest::kError));

    rv::SmartPtr<zbLib::IMemory> out;
    ASSERT_EQ(S_OK, key->GetRawData(eStorage_BER, out.GetAddressOf()));
    EXPECT_EQ((Bytes{1, 2, 3}), ToBytes(out.Get()));
}

TEST_F(AsymKeyTest, SetRawDataRefusals)
{
    rv::SmartPtr<IAsymKey> key;
    ASSERT_TRUE(CAsymKey::CreateInstance(key.GetAddressOf()));
    auto data = MakeMemory(Bytes{1});
    EXPECT_EQ(E_INVALIDARG, key->SetRawData(0, eStorage_BER, data.Get()));
    EXPECT_EQ(E_INVALIDARG, key->SetRawData(eKeyType_Public, 0, data.Get()));
    EXPECT_EQ(E_INVALIDARG, key->SetRawData(eKeyType_Public, eStorage_BER, nullptr));
    EXPECT_EQ(3u,
              m_trace->Count("Raw data for the key or key type or storage type is invalid", qltest::kError));
    auto empty = MakeMemory(Bytes{});
    EXPECT_EQ(E_FAIL, key->SetRawData(eKeyType_Public, eStorage_BER, empty.Get()));
    EXPECT_TRUE(m_trace->Contains("Raw Key data passed is invalid", qltest::kError));

    rv::SmartPtr<zbLib::IMemory> out;
    EXPECT_EQ(E_FAIL, key->GetRawData(eStorage_BER, out.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Key raw data is not initialized", qltest::kError));
    EXPECT_EQ(E_INVALIDARG, key->GetRawData(0, out.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Invalid storage type passed", qltest::kError));
}

TEST_F(AsymKeyTest, StorageTypeConversions)
{
    const CKeyMaterial& material = KeyMaterial(512);
    rv::SmartPtr<zbLib::IMemory> out;

    // Type 2 of a private key stored as type 1 is the converted key.
    auto privateKey = MakeKey(eKeyType_Private, eStorage_BER, material.privateKeyInfo);
    ASSERT_EQ(S_OK, privateKey->GetRawData(eStorage_Wrapped, out.GetAddressOf()));
    const Bytes wrapped = ToBytes(out.Get());
    const unsigned char* p = wrapped.data();
    PKeyPtr parsed(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(wrapped.size())));
    EXPECT_TRUE(parsed);

    // Type 1 of a key stored as type 2: no conversion, no trace.
    auto stored2 = MakeKey(eKeyType_Private, eStorage_Wrapped, wrapped);
    m_trace->Clear();
    EXPECT_EQ(E_FAIL, stored2->GetRawData(eStorage_BER, out.GetAddressOf()));
    EXPECT_EQ(0u, m_trace->Count("", qltest::kError));

    // Type 2 of a public key fails in the converter.
    auto publicKey = MakeKey(eKeyType_Public, eStorage_BER, material.publicKeyInfo);
    EXPECT_EQ(E_FAIL, publicKey->GetRawData(eStorage_Wrapped, out.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("B_SetKeyInfo - Private key == ", qltest::kError));

    // Type 3 of anything: E_FAIL without a trace.
    m_trace->Clear();
    EXPECT_EQ(E_FAIL, publicKey->GetRawData(3, out.GetAddressOf()));
    EXPECT_EQ(0u, m_trace->Count("", qltest::kError));
}

TEST_F(AsymKeyTest, DestroyedKeyWipesItsBytes)
{
    rv::SmartPtr<zbLib::IMemory> held;
    {
        auto key = MakeKey(eKeyType_Private, eStorage_BER, KeyMaterial(512).privateKeyInfo);
        ASSERT_EQ(S_OK, key->GetRawData(eStorage_BER, held.GetAddressOf()));
        EXPECT_NE(0u, held->GetSize());
    }
    EXPECT_EQ(0u, held->GetSize());
}
} // namespace
