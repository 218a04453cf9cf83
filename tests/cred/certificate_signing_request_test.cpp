#include "cred/asym_key_pair.h"
#include "cred/certificate_signing_request.h"
#include "cred/credential_key.h"
#include "cred/credential_parameters.h"
#include "tests/cred/cred_test_support.h"

#include <openssl/objects.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
using namespace credtest;
using namespace rv::ql::cred;

rv::SmartPtr<ICertificateSigningRequest> NewRequest()
{
    rv::SmartPtr<ICertificateSigningRequest> request;
    EXPECT_TRUE(CCertificateSigningRequest::CreateInstance(request.GetAddressOf()));
    return request;
}

Bytes RequestDer(ICertificateSigningRequest* request)
{
    rv::SmartPtr<zbLib::IMemory> der;
    EXPECT_EQ(S_OK, request->GetRawData(eStorage_BER, der.GetAddressOf()));
    return ToBytes(der.Get());
}

struct SignatureCase
{
    BYTE digestType;
    int signatureNid;
};

class RequestSignature : public CCredFixture, public ::testing::WithParamInterface<SignatureCase>
{
};

TEST_P(RequestSignature, SignedByTheDigestOfKey3AndVerifiesWithItsKey)
{
    auto pair = MakeKeyPair(1024);
    auto parameters = MakeParameters(1024, GetParam().digestType);
    auto request = MakeRequest(parameters.Get(), pair.Get());
    X509ReqPtr parsed = ParseRequest(RequestDer(request.Get()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(GetParam().signatureNid, X509_REQ_get_signature_nid(parsed.get()));
    EXPECT_EQ(0, X509_REQ_get_version(parsed.get()));
    EXPECT_EQ(1, X509_REQ_verify(parsed.get(), X509_REQ_get0_pubkey(parsed.get())));
    EXPECT_EQ(0, X509_REQ_get_attr_count(parsed.get()));

    // Its key is the pair's public key, byte for byte.
    unsigned char* spki = nullptr;
    const int length = i2d_X509_PUBKEY(X509_REQ_get_X509_PUBKEY(parsed.get()), &spki);
    ASSERT_GT(length, 0);
    EXPECT_EQ(KeyMaterial(1024).publicKeyInfo, Bytes(spki, spki + length));
    OPENSSL_free(spki);
}

INSTANTIATE_TEST_SUITE_P(DigestTypes, RequestSignature,
                         ::testing::Values(SignatureCase{1, NID_md5WithRSAEncryption},
                                           SignatureCase{2, NID_sha1WithRSAEncryption},
                                           SignatureCase{3, NID_sha256WithRSAEncryption},
                                           SignatureCase{0, NID_sha1WithRSAEncryption},
                                           SignatureCase{4, NID_sha1WithRSAEncryption}),
                         [](const ::testing::TestParamInfo<SignatureCase>& info)
                         { return "type" + std::to_string(info.param.digestType); });

using RequestTest = CCredFixture;

TEST_F(RequestTest, SubjectIsOneT61CommonNameWithTheMachineIdText)
{
    auto pair = MakeKeyPair(512);
    auto parameters = MakeParameters(512, 2);
    X509ReqPtr parsed = ParseRequest(RequestDer(MakeRequest(parameters.Get(), pair.Get()).Get()));
    ASSERT_TRUE(parsed);
    const X509_NAME* subject = X509_REQ_get_subject_name(parsed.get());
    ASSERT_EQ(1, X509_NAME_entry_count(subject));
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(NID_commonName, OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(V_ASN1_T61STRING, ASN1_STRING_type(value));
    ASSERT_EQ(38, ASN1_STRING_length(value));
    EXPECT_EQ(0, std::memcmp(kTestMachineIdText, ASN1_STRING_get0_data(value), 38));

    // The same identifier gives the same subject bytes, whatever the key.
    auto other = MakeRequest(parameters.Get(), MakeKeyPair(1024).Get());
    X509ReqPtr otherParsed = ParseRequest(RequestDer(other.Get()));
    ASSERT_TRUE(otherParsed);
    EXPECT_EQ(0, X509_NAME_cmp(subject, X509_REQ_get_subject_name(otherParsed.get())));
}

TEST_F(RequestTest, MissingOrMalformedInputsAreRefusedBeforeAnyToolkitWork)
{
    auto pair = MakeKeyPair(512);
    struct Case
    {
        const char* name;
        DWORD removeKey;
        Bytes machineId;
        const char* trace;
    };
    const Case cases[] = {
        {"no digest type", eParam_DigestAlgorithmType, TestMachineId(),
         "Failed to get the digest algorithm type value from the input KVC"},
        {"no machine id", eCred_MachineID, {}, "Failed to get the Machine ID value from the input KVC"},
        {"15-byte machine id", 0, Bytes(15, 0xAB), "Invalid Machine ID length: 15"},
        {"17-byte machine id", 0, Bytes(17, 0xAB), "Invalid Machine ID length: 17"},
    };
    for (const Case& c : cases)
    {
        m_trace->Clear();
        auto parameters = MakeParameters(512, 2);
        if (c.removeKey != 0)
            ASSERT_TRUE(parameters->Remove(c.removeKey));
        else
            ASSERT_TRUE(parameters->SetMemory(eCred_MachineID, c.machineId.data(),
                                              static_cast<DWORD>(c.machineId.size())));
        auto request = NewRequest();
        EXPECT_EQ(E_INVALIDARG, request->Create(parameters.Get(), pair.Get())) << c.name;
        EXPECT_TRUE(m_trace->Contains(c.trace, qltest::kError)) << c.name;
        // Nothing was made: there is still no request.
        rv::SmartPtr<zbLib::IMemory> der;
        EXPECT_EQ(E_FAIL, request->GetRawData(eStorage_BER, der.GetAddressOf())) << c.name;
    }
    auto request = NewRequest();
    auto parameters = MakeParameters(512, 2);
    EXPECT_EQ(E_INVALIDARG, request->Create(nullptr, pair.Get()));
    EXPECT_TRUE(m_trace->Contains("KVC is NULL", qltest::kError));
    EXPECT_EQ(E_INVALIDARG, request->Create(parameters.Get(), nullptr));
    EXPECT_TRUE(m_trace->Contains("Public/Private key pair not generated", qltest::kError));
}

TEST_F(RequestTest, EmptyKeyPairGivesTheKeyPairsResult)
{
    rv::SmartPtr<IAsymKeyPair> pair;
    ASSERT_TRUE(CAsymKeyPair::CreateInstance(pair.GetAddressOf()));
    auto parameters = MakeParameters(512, 2);
    auto request = NewRequest();
    EXPECT_EQ(E_FAIL, request->Create(parameters.Get(), pair.Get()));
    EXPECT_TRUE(m_trace->Contains("Failed to get the public key: 0x80004005", qltest::kError));
}

TEST_F(RequestTest, RawDataStorageTypesAndStates)
{
    auto request = NewRequest();
    rv::SmartPtr<zbLib::IMemory> der;
    EXPECT_EQ(E_INVALIDARG, request->GetRawData(0, der.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Invalid storage type passed", qltest::kError));
    EXPECT_EQ(E_FAIL, request->GetRawData(eStorage_BER, der.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("CSR not initialized", qltest::kError));

    auto parameters = MakeParameters(512, 2);
    auto pair = MakeKeyPair(512);
    ASSERT_EQ(S_OK, request->Create(parameters.Get(), pair.Get()));
    m_trace->Clear();
    EXPECT_EQ(E_FAIL, request->GetRawData(2, der.GetAddressOf()));
    EXPECT_EQ(0u, m_trace->Count("", qltest::kError));

    auto bytes = MakeMemory(RequestDer(request.Get()));
    EXPECT_EQ(E_FAIL, request->SetRawData(eStorage_BER, bytes.Get()));
    EXPECT_TRUE(m_trace->Contains("CSR has already been generated", qltest::kError));
    EXPECT_EQ(E_INVALIDARG, request->SetRawData(0, bytes.Get()));
    EXPECT_EQ(E_INVALIDARG, request->SetRawData(eStorage_BER, nullptr));
    EXPECT_TRUE(m_trace->Contains("Raw CSR data pointer is null", qltest::kError));
}

TEST_F(RequestTest, DerComesBackByteForByte)
{
    auto parameters = MakeParameters(1024, 3);
    const Bytes der = RequestDer(MakeRequest(parameters.Get(), MakeKeyPair(1024).Get()).Get());
    auto copy = NewRequest();
    auto bytes = MakeMemory(der);
    ASSERT_EQ(S_OK, copy->SetRawData(eStorage_BER, bytes.Get()));
    EXPECT_EQ(der, RequestDer(copy.Get()));
    EXPECT_EQ(E_FAIL, copy->SetRawData(eStorage_BER, bytes.Get()));
    EXPECT_TRUE(m_trace->Contains("CSR has already been generated", qltest::kError));
}

TEST_F(RequestTest, BytesThatAreNotARequestLeaveAnUnusableRequest)
{
    auto parameters = MakeParameters(512, 2);
    const Bytes good = RequestDer(MakeRequest(parameters.Get(), MakeKeyPair(512).Get()).Get());
    Bytes withTrailer = good;
    withTrailer.push_back(0);
    for (const Bytes& input :
         {Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, Bytes(good.begin(), good.end() - 1), withTrailer})
    {
        m_trace->Clear();
        auto request = NewRequest();
        auto bytes = MakeMemory(input);
        EXPECT_EQ(E_FAIL, request->SetRawData(eStorage_BER, bytes.Get()));
        EXPECT_TRUE(m_trace->Contains("C_SetPKCS10BER == ", qltest::kError));
        auto goodBytes = MakeMemory(good);
        EXPECT_EQ(E_FAIL, request->SetRawData(eStorage_BER, goodBytes.Get()));
        EXPECT_TRUE(m_trace->Contains("CSR has already been generated", qltest::kError));
        // Create still replaces it.
        EXPECT_EQ(S_OK, request->Create(parameters.Get(), MakeKeyPair(512).Get()));
    }
    // Storage type 2 makes the empty request object and stops, without a trace.
    auto request = NewRequest();
    auto bytes = MakeMemory(good);
    m_trace->Clear();
    EXPECT_EQ(E_FAIL, request->SetRawData(2, bytes.Get()));
    EXPECT_EQ(0u, m_trace->Count("", qltest::kError));
    EXPECT_EQ(E_FAIL, request->SetRawData(eStorage_BER, bytes.Get()));
    EXPECT_TRUE(m_trace->Contains("CSR has already been generated", qltest::kError));
}
} // namespace
