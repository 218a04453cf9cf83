/*
 * Creates certificates from key pairs and signing requests through ICertificate, then checks the
 * result with OpenSSL instead of the code under test. Make is the usual path: it takes a cached
 * key pair, signs a request over it and hands both with the caller's parameters to Create,
 * returning the status so that failing cases can be checked too. CertificateDer and
 * ParseCertificate then turn the object into an X509 for inspection. Expected times come from
 * Epoch and input times from Utc, so both sides are stated in UTC. Failing cases check the status
 * together with the trace text, which shows which step refused.
 */
#include "cred/asym_key_pair.h"
#include "cred/certificate.h"
#include "cred/certificate_signing_request.h"
#include "cred/credential_key.h"
#include "cred/credential_parameters.h"
#include "cred/message_digest.h"
#include "tests/cred/cred_test_support.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace
{
using namespace credtest;
using namespace rv::ql::cred;

// The object is empty until Create or SetRawData fills it. A failed creation is recorded as a test
// failure without stopping the test.
rv::SmartPtr<ICertificate> NewCertificate()
{
    rv::SmartPtr<ICertificate> certificate;
    EXPECT_TRUE(CCertificate::CreateInstance(certificate.GetAddressOf()));
    return certificate;
}

// The status check does not stop the test. If nothing was handed out, ToBytes gives an empty
// vector, which ParseCertificate turns into NULL for the caller's own assertion to catch.
Bytes CertificateDer(ICertificate* certificate)
{
    rv::SmartPtr<zbLib::IMemory> der;
    EXPECT_EQ(S_OK, certificate->GetRawData(eStorage_BER, der.GetAddressOf()));
    return ToBytes(der.Get());
}

SYSTEMTIME Utc(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second)
{
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    // A fraction that is not zero lets the tests see that it is dropped, since the expected values
    // from Epoch are whole seconds.
    t.wMilliseconds = 789;
    return t;
}

// std::tm counts years from 1900 and months from 0, so 14 May 2012 becomes tm_year 112 and tm_mon
// 4. timegm reads the fields as UTC whatever TZ says; mktime would add the offset of the machine's
// zone.
time_t Epoch(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

// A certificate made from a fresh request over the cached pair of keySize bits.
struct CMade
{
    // Starts as a failure, so a result that was never filled in cannot pass for success.
    HRESULT hr = E_FAIL;
    rv::SmartPtr<ICertificate> certificate;
};
// keySize picks the cached pair and must be given even though parameters carries a key size of its
// own. The status is returned and not asserted, because several tests expect Create to fail.
CMade Make(zbLib::KVC* parameters, DWORD keySize)
{
    CMade made;
    auto pair = MakeKeyPair(keySize);
    // The request is signed by its own digest; key 3 of the certificate may differ.
    auto requestParameters = MakeParameters(keySize, 2);
    // MakeRequest expects success itself. Since the request has its own valid parameters, a bad
    // digest type or creation time in the caller's collection is met first by the certificate's
    // Create.
    auto request = MakeRequest(requestParameters.Get(), pair.Get());
    made.certificate = NewCertificate();
    made.hr = made.certificate->Create(parameters, pair.Get(), request.Get());
    return made;
}

struct CertificateCase
{
    // 1 selects MD5, 2 SHA-1 and 3 SHA-256, as the instantiation below pairs them.
    BYTE digestType;
    DWORD keySize;
    int signatureNid;
    // Used twice: to look the digest up in OpenSSL and as the suffix of the test name, so it may
    // hold only letters, digits and underscores.
    const char* digestName;
};

class CertificateContent : public CCredFixture, public ::testing::WithParamInterface<CertificateCase>
{
};

// Works on the parsed DER and not on the object, so what is checked is what a peer would receive.
// The expected key identifier can be computed here because Make builds its pair from the same
// cached encodings that KeyMaterial returns.
TEST_P(CertificateContent, SelfSignedV3WithTheGivenFieldsAndExtensions)
{
    const CertificateCase& c = GetParam();
    auto parameters = MakeParameters(c.keySize, c.digestType);
    CMade made = Make(parameters.Get(), c.keySize);
    ASSERT_EQ(S_OK, made.hr);
    X509Ptr cert = ParseCertificate(CertificateDer(made.certificate.Get()));
    ASSERT_TRUE(cert);

    EXPECT_EQ(X509_VERSION_3, X509_get_version(cert.get()));
    EXPECT_EQ(c.signatureNid, X509_get_signature_nid(cert.get()));
    // X509_NAME_oneline cuts the text to the buffer. "/CN=" and the 38 characters of the
    // identifier make 42, so 128 leaves room.
    char name[128];
    EXPECT_EQ("/CN=" + std::string(kTestMachineIdText),
              X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof(name)));
    // Self-signed takes three checks: issuer and subject are the same name, the signature verifies
    // with the certificate's own key, and X509_check_issued also accepts the key usage for signing
    // certificates.
    EXPECT_EQ(0, X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(cert.get())));
    EXPECT_EQ(1, X509_verify(cert.get(), X509_get0_pubkey(cert.get())));
    EXPECT_EQ(X509_V_OK, X509_check_issued(cert.get(), cert.get()));

    // Valid from the creation time (milliseconds dropped) for ten years.
    EXPECT_EQ(0, ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), Epoch(2012, 5, 14, 9, 15, 30)));
    EXPECT_EQ(0, ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), Epoch(2022, 5, 14, 9, 15, 30)));

    // Extensions, in order: SKI (non-critical), then three critical ones.
    ASSERT_EQ(4, X509_get_ext_count(cert.get()));
    // The position is part of the expectation: entry i must be extension i, and only index 0, the
    // key identifier, may be non-critical.
    const int nids[] = {NID_subject_key_identifier, NID_basic_constraints, NID_key_usage, NID_ext_key_usage};
    for (int i = 0; i < 4; ++i)
    {
        X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
        EXPECT_EQ(nids[i], OBJ_obj2nid(X509_EXTENSION_get_object(ext))) << i;
        EXPECT_EQ(i == 0 ? 0 : 1, X509_EXTENSION_get_critical(ext)) << i;
    }

    // The key identifier is the digest of the whole SubjectPublicKeyInfo DER.
    const Bytes& spki = KeyMaterial(c.keySize).publicKeyInfo;
    // Sized for the longest digest OpenSSL has; expectedLength then says how much is used, for
    // instance 16 bytes for MD5 and 32 for SHA-256. Hashing only the key bits inside the structure
    // would give another value.
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int expectedLength = 0;
    ASSERT_EQ(1, EVP_Digest(spki.data(), spki.size(), expected, &expectedLength,
                            EVP_get_digestbyname(c.digestName), nullptr));
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
    ASSERT_NE(nullptr, ski);
    EXPECT_EQ(Bytes(expected, expected + expectedLength),
              Bytes(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski)));

    // X509_get_ext_d2i decodes into a new structure that belongs to the caller, hence the free
    // after the checks.
    BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
    ASSERT_NE(nullptr, bc);
    EXPECT_NE(0, bc->ca);
    // An absent path length is a NULL pointer and means no limit, which differs from the limit of
    // 0 expected here: this CA may issue end certificates but no further CA below it.
    ASSERT_NE(nullptr, bc->pathlen);
    EXPECT_EQ(0, ASN1_INTEGER_get(bc->pathlen));
    BASIC_CONSTRAINTS_free(bc);

    // The comparison is exact, so an additional usage bit fails too. OpenSSL reports a missing
    // extension as all bits set, which cannot match either.
    EXPECT_EQ(static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN),
              X509_get_key_usage(cert.get()));

    EXTENDED_KEY_USAGE* eku =
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
    ASSERT_NE(nullptr, eku);
    ASSERT_EQ(2, sk_ASN1_OBJECT_num(eku));
    EXPECT_EQ(NID_server_auth, OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)));
    EXPECT_EQ(NID_client_auth, OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)));
    // The extended key usage is a stack of objects, so the elements are freed together with the
    // stack.
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
}

// Each digest is paired with a different key size, so three rows cover three digests and three
// sizes. The size 512 goes with the shortest digest and 2048 with the longest.
INSTANTIATE_TEST_SUITE_P(DigestTypes, CertificateContent,
                         ::testing::Values(CertificateCase{1, 512, NID_md5WithRSAEncryption, "MD5"},
                                           CertificateCase{2, 1024, NID_sha1WithRSAEncryption, "SHA1"},
                                           CertificateCase{3, 2048, NID_sha256WithRSAEncryption, "SHA256"}),
                         [](const ::testing::TestParamInfo<CertificateCase>& info)
                         { return std::string(info.param.digestName); });

using CertificateTest = CCredFixture;

// Calls the date calculation directly, with no keys or signing. 29 February 2012 plus 10 years
// lands in 2022, which has no such day, and becomes 1 March; plus 4 years it stays 29 February
// 2016. The 2040 row lies beyond 32-bit seconds, and the 1970 row shows that zero itself is
// accepted. In the 9995 row the start is a real date, but ten years on is 10005, past four-digit
// years.
TEST_F(CertificateTest, ValidityTimes)
{
    struct Case
    {
        SYSTEMTIME creation;
        WORD years;
        bool ok;
        time_t notBefore;
        time_t notAfter;
    };
    const Case cases[] = {
        {Utc(2012, 5, 14, 9, 15, 30), 10, true, Epoch(2012, 5, 14, 9, 15, 30), Epoch(2022, 5, 14, 9, 15, 30)},
        {Utc(2012, 2, 29, 12, 0, 0), 10, true, Epoch(2012, 2, 29, 12, 0, 0), Epoch(2022, 3, 1, 12, 0, 0)},
        {Utc(2012, 2, 29, 12, 0, 0), 4, true, Epoch(2012, 2, 29, 12, 0, 0), Epoch(2016, 2, 29, 12, 0, 0)},
        {Utc(2040, 1, 1, 0, 0, 0), 10, true, Epoch(2040, 1, 1, 0, 0, 0), Epoch(2050, 1, 1, 0, 0, 0)},
        {Utc(1970, 1, 1, 0, 0, 0), 0, true, 0, 0},
        // Dates that seconds since 1970 cannot express, or fields that name no date.
        {Utc(1969, 12, 31, 23, 59, 59), 10, false, 0, 0},
        {Utc(9995, 1, 1, 0, 0, 0), 10, false, 0, 0},
        {Utc(2012, 13, 1, 0, 0, 0), 10, false, 0, 0},
        {Utc(2013, 2, 29, 0, 0, 0), 10, false, 0, 0},
        {Utc(2012, 5, 14, 24, 0, 0), 10, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        // Minus one is none of the expected values, while zero is one (the 1970 row), so an output
        // that was never written is noticed.
        int64_t notBefore = -1;
        int64_t notAfter = -1;
        EXPECT_EQ(c.ok, CCertificate::ValidityTimes(c.creation, c.years, &notBefore, &notAfter))
            << c.creation.wYear << "-" << c.creation.wMonth << "-" << c.creation.wDay;
        if (c.ok)
        {
            EXPECT_EQ(c.notBefore, notBefore);
            EXPECT_EQ(c.notAfter, notAfter);
        }
    }
}

TEST_F(CertificateTest, DatesThatCannotBeRepresentedAreInvalidArguments)
{
    // One date before 1970, one whose end passes year 9999 and one with month 0. Clearing the
    // trace in each round makes the message come from that round's Create.
    for (SYSTEMTIME creation : {Utc(1969, 6, 1, 0, 0, 0), Utc(9995, 6, 1, 0, 0, 0), Utc(2012, 0, 1, 0, 0, 0)})
    {
        m_trace->Clear();
        auto parameters = MakeParameters(512, 2);
        ASSERT_TRUE(parameters->SetSystemTime(eCred_CreationTime, creation));
        EXPECT_EQ(E_INVALIDARG, Make(parameters.Get(), 512).hr) << creation.wYear;
        EXPECT_TRUE(m_trace->Contains("Certificate validity cannot be represented", qltest::kError));
    }
}

TEST_F(CertificateTest, LeapDayAndTimeZoneOfTheMachine)
{
    const char* savedZone = std::getenv("TZ");
    // Copied before setenv, because the pointer from getenv may no longer be valid once the
    // environment changes.
    const std::string saved = savedZone != nullptr ? savedZone : "";
    // At UTC+14, 12:00 UTC on 29 February is already 02:00 on 1 March. Code that went through
    // local time would therefore get another day, not just another hour.
    setenv("TZ", "Pacific/Kiritimati", 1); // UTC+14, no daylight-saving time
    tzset();
    auto parameters = MakeParameters(512, 2);
    ASSERT_TRUE(parameters->SetSystemTime(eCred_CreationTime, Utc(2012, 2, 29, 12, 0, 0)));
    CMade made = Make(parameters.Get(), 512);
    // The zone is put back before the first ASSERT, since a failing ASSERT leaves the function and
    // later tests would run in the wrong zone. A variable that was not set is removed again, not
    // set to an empty text.
    if (savedZone != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    ASSERT_EQ(S_OK, made.hr);
    X509Ptr cert = ParseCertificate(CertificateDer(made.certificate.Get()));
    ASSERT_TRUE(cert);
    EXPECT_EQ(0, ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), Epoch(2012, 2, 29, 12, 0, 0)));
    EXPECT_EQ(0, ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), Epoch(2022, 3, 1, 12, 0, 0)));
}

// The serial number follows the thread and not the certificate: two certificates made on one
// thread share it, and one made on another thread carries that thread's id.
TEST_F(CertificateTest, SerialNumberIsTheCreatingThreadsId)
{
    auto parameters = MakeParameters(512, 2);
    auto serialOf = [](ICertificate* certificate)
    {
        X509Ptr cert = ParseCertificate(CertificateDer(certificate));
        uint64_t serial = 0;
        EXPECT_EQ(1, ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert.get())));
        return serial;
    };
    CMade first = Make(parameters.Get(), 512);
    CMade second = Make(parameters.Get(), 512);
    ASSERT_EQ(S_OK, first.hr);
    ASSERT_EQ(S_OK, second.hr);
    EXPECT_EQ(serialOf(first.certificate.Get()), serialOf(second.certificate.Get()));
    EXPECT_EQ(static_cast<uint64_t>(::gettid()), serialOf(first.certificate.Get()));

    uint64_t otherThreadSerial = 0;
    uint64_t otherThreadId = 0;
    // The worker writes its results through references and makes no fatal assertion. They are read
    // only after join. Thread ids are not zero, so a failed Make leaves the serial at 0 and the
    // comparison fails.
    std::thread worker(
        [&]
        {
            CMade made = Make(parameters.Get(), 512);
            otherThreadId = static_cast<uint64_t>(::gettid());
            if (made.hr == S_OK)
                otherThreadSerial = serialOf(made.certificate.Get());
        });
    worker.join();
    EXPECT_EQ(otherThreadId, otherThreadSerial);
}

TEST_F(CertificateTest, DigestTypeOutsideTheTableHasNoKeyIdentifier)
{
    // Digest type 0 is none of the three known types. The request still succeeds because Make
    // signs it with type 2, so the failure comes from hashing the public key for the certificate.
    auto parameters = MakeParameters(512, 0);
    EXPECT_EQ(E_FAIL, Make(parameters.Get(), 512).hr);
    EXPECT_TRUE(m_trace->Contains("Failed to get a hash of the public key", qltest::kError));
}

TEST_F(CertificateTest, RequestOfAnotherKeyPairIsNotCertified)
{
    auto parameters = MakeParameters(512, 2);
    auto signer = MakeKeyPair(512);
    // The certificate gets its public key from the request (1024 bits) but is signed with the
    // private key of signer (512 bits). Make cannot build this case, as it uses one pair for both.
    auto request = MakeRequest(parameters.Get(), MakeKeyPair(1024).Get());
    auto certificate = NewCertificate();
    EXPECT_EQ(E_FAIL, certificate->Create(parameters.Get(), signer.Get(), request.Get()));
    EXPECT_TRUE(m_trace->Contains("Certificate does not verify with its own public key", qltest::kError));
}

TEST_F(CertificateTest, RequestWhoseSignatureFailsIsNotSigned)
{
    auto parameters = MakeParameters(512, 2);
    auto pair = MakeKeyPair(512);
    rv::SmartPtr<zbLib::IMemory> der;
    ASSERT_EQ(S_OK, MakeRequest(parameters.Get(), pair.Get())->GetRawData(eStorage_BER, der.GetAddressOf()));
    Bytes damaged = ToBytes(der.Get());
    // The signature is the last field of the request and has 64 bytes for a 512-bit key, so the
    // fifth byte from the end lies within it. Flipping one bit leaves the DER lengths intact, and
    // SetRawData still accepts the data.
    damaged[damaged.size() - 5] ^= 0x01; // inside the signature
    rv::SmartPtr<ICertificateSigningRequest> request;
    ASSERT_TRUE(CCertificateSigningRequest::CreateInstance(request.GetAddressOf()));
    auto bytes = MakeMemory(damaged);
    ASSERT_EQ(S_OK, request->SetRawData(eStorage_BER, bytes.Get())); // not verified here
    auto certificate = NewCertificate();
    EXPECT_EQ(E_FAIL, certificate->Create(parameters.Get(), pair.Get(), request.Get()));
    EXPECT_TRUE(m_trace->Contains("C_VerifyPKCS10Signature - CSR == ", qltest::kError));
    // The trace of the signing step is absent, which shows that the request is verified before the
    // private key is used.
    EXPECT_FALSE(m_trace->Contains("C_SignCert"));
}

// One certificate object takes all the failing calls, and each must be refused for its own input,
// with its own trace text. The pair and the request are complete, so only the input named in each
// step is missing.
TEST_F(CertificateTest, MissingInputs)
{
    auto pair = MakeKeyPair(512);
    auto parameters = MakeParameters(512, 2);
    auto request = MakeRequest(parameters.Get(), pair.Get());
    auto certificate = NewCertificate();
    EXPECT_EQ(E_INVALIDARG, certificate->Create(nullptr, pair.Get(), request.Get()));
    EXPECT_TRUE(m_trace->Contains("KVC is NULL", qltest::kError));
    EXPECT_EQ(E_INVALIDARG, certificate->Create(parameters.Get(), nullptr, request.Get()));
    EXPECT_TRUE(m_trace->Contains("Public/Private key pair not generated", qltest::kError));
    EXPECT_EQ(E_INVALIDARG, certificate->Create(parameters.Get(), pair.Get(), nullptr));
    EXPECT_TRUE(m_trace->Contains("CSR not generated", qltest::kError));

    struct Case
    {
        DWORD key;
        const char* trace;
    };
    const Case cases[] = {
        {eParam_DigestAlgorithmType, "Failed to get the digest algorithm type value from the input KVC"},
        {eParam_CertValidityPeriod, "Failed to get the certificate validity period value from the input KVC"},
        {eCred_CreationTime, "Failed to get the certificate creation date time value from the input KVC"},
    };
    for (const Case& c : cases)
    {
        auto partial = MakeParameters(512, 2);
        // The request was made earlier from a full collection, so the removed key is missed only
        // by the certificate.
        ASSERT_TRUE(partial->Remove(c.key));
        EXPECT_EQ(E_INVALIDARG, certificate->Create(partial.Get(), pair.Get(), request.Get())) << c.key;
        EXPECT_TRUE(m_trace->Contains(c.trace, qltest::kError)) << c.key;
    }

    // A request object with nothing in it.
    rv::SmartPtr<ICertificateSigningRequest> empty;
    ASSERT_TRUE(CCertificateSigningRequest::CreateInstance(empty.GetAddressOf()));
    // An empty request object passes the null check and fails later, when its bytes are asked for.
    // The code in the trace, 0x80004005, is E_FAIL as returned by the request.
    EXPECT_EQ(E_FAIL, certificate->Create(parameters.Get(), pair.Get(), empty.Get()));
    EXPECT_TRUE(m_trace->Contains("Failed to get the raw CSR data: 0x80004005", qltest::kError));
}

// Pins how the object treats storage types and repeated filling: it can be filled once, by Create
// or by SetRawData, and refuses every later attempt.
TEST_F(CertificateTest, RawData)
{
    auto parameters = MakeParameters(1024, 3);
    CMade made = Make(parameters.Get(), 1024);
    ASSERT_EQ(S_OK, made.hr);
    const Bytes der = CertificateDer(made.certificate.Get());

    rv::SmartPtr<zbLib::IMemory> out;
    EXPECT_EQ(E_INVALIDARG, made.certificate->GetRawData(0, out.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Invalid storage type", qltest::kError));
    // Type 0 was traced as an error above. Clearing first keeps that line out of the count that
    // follows the next two calls.
    m_trace->Clear();
    EXPECT_EQ(E_FAIL, made.certificate->GetRawData(2, out.GetAddressOf()));
    auto bytes = MakeMemory(der);
    EXPECT_EQ(E_FAIL, made.certificate->SetRawData(0, bytes.Get()));
    EXPECT_EQ(0u, m_trace->Count("", qltest::kError));
    EXPECT_EQ(E_FAIL, made.certificate->SetRawData(eStorage_BER, bytes.Get()));
    EXPECT_TRUE(m_trace->Contains("Certificate data has already been generated", qltest::kError));

    auto copy = NewCertificate();
    EXPECT_EQ(E_FAIL, copy->GetRawData(eStorage_BER, out.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Certificate not initialized", qltest::kError));
    EXPECT_EQ(E_INVALIDARG, copy->SetRawData(eStorage_BER, nullptr));
    EXPECT_TRUE(m_trace->Contains("Raw Data for certificate is null", qltest::kError));
    ASSERT_EQ(S_OK, copy->SetRawData(eStorage_BER, bytes.Get()));
    // Reading back must give the same bytes, not merely an equivalent certificate, since the
    // signature and any hash depend on them.
    EXPECT_EQ(der, CertificateDer(copy.Get()));

    auto broken = NewCertificate();
    // Forty bytes cut the DER short: the outer length promises more than is there.
    auto garbage = MakeMemory(Bytes(der.begin(), der.begin() + 40));
    EXPECT_EQ(E_FAIL, broken->SetRawData(eStorage_BER, garbage.Get()));
    EXPECT_TRUE(m_trace->Contains("C_SetCertBER - Certificate information == ", qltest::kError));
    // A failed parse uses the object up. Even the valid bytes are refused afterwards, so a caller
    // has to start again with a new object.
    EXPECT_EQ(E_FAIL, broken->SetRawData(eStorage_BER, bytes.Get()));
    EXPECT_TRUE(m_trace->Contains("Certificate data has already been generated", qltest::kError));
}
} // namespace
