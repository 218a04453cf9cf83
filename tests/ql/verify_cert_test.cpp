// The verification of a peer's certificate against the trust list, with certificates made
// in the test and the UTC clock held still.
#include "config/default_configuration.h"
#include "platform/win/clock.h"
#include "tests/ql/tls_test_support.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>

namespace
{
using namespace tlstest;
using State = CConnectionContext::EState;

// The one error a refused certificate may put in the sink's list. The table test compares the
// whole list with it, so a second report or another code fails as well.
constexpr HRESULT kRejected = MakeHresult(0x800704DC);

// Hashes into a buffer of the largest digest size and then cuts it to what was written: 16 bytes
// for MD5, 20 for SHA-1, 32 for SHA-256. Without the cut, the trailing zeros would become part of
// the stored hash.
Bytes Digest(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
    out.resize(size);
    return out;
}

// Gives each test a manual clock, a configuration whose own digest is SHA-1, and the queues that
// its contexts are made on.
class VerifyCert : public qltest::CLiveObjectFixture
{
protected:
    // The digest type is asserted because the table's SHA-256 and MD5 rows mean "a peer that
    // hashes differently from us" only while this side uses SHA-1.
    void SetUp() override
    {
        qltest::CLiveObjectFixture::SetUp();
        win::SetTestClock(&m_clock);
        ASSERT_TRUE(EnsureDefaultConfiguration());
        ASSERT_EQ(2, rv::ql::CDefaultConfiguration::GetInstance().GetDigestType()) << "SHA-1 here";
        m_queues = std::make_unique<CConnectionQueues>();
    }
    // The global clock pointer is cleared here because it points to a member of this fixture,
    // which is destroyed after TearDown.
    void TearDown() override
    {
        m_queues.reset();
        win::SetTestClock(nullptr);
        qltest::CLiveObjectFixture::TearDown();
    }

    // A context as the connection manager makes one; VerifyCert needs no socket.
    SmartPtr<CConnectionContext> NewVerifier(IConnectionCallback* sink)
    {
        // One byte each is no real key or certificate. The tests hand the peer's certificate
        // straight to VerifyCert, so the context's own credential only has to be present.
        CMachineCredential placeholder;
        placeholder.key = MakeMemory({1});
        placeholder.cert = MakeMemory({1});
        return NewContext(placeholder, *m_queues, sink);
    }

    // No test here advances it. The row that expires at now depends on this: a second passing
    // between UtcNow and the check would turn it into an expired one.
    win::CManualClock m_clock;
    std::unique_ptr<CConnectionQueues> m_queues;
};

// Which hash the trust list holds for the peer before the check. None adds no entry;
// OtherCertificate stores the right identifier with the hash of a different certificate.
enum class Trust
{
    None,
    SHA1,
    SHA256,
    MD5,
    OtherCertificate,
};

// One row: a single departure from a valid certificate or from its trust entry, and the outcome
// expected of it.
struct Case
{
    const char* what;
    // Edits fields that already hold valid defaults. It gets now so that a row can place a date
    // exactly on either side of it.
    std::function<void(CCertFields&, int64_t now)> change;
    Trust trust;
    bool accepted;
    const char* trace; // the line that tells why, at its level
    int level;
};

TEST_F(VerifyCert, CertificatesOfEveryKind)
{
    // Version 0 is how X.509 encodes version 1. The date rows fix the limits: notAfter equal to
    // now still passes and one second less fails, while a notBefore an hour ahead is accepted with
    // a warning.
    const Case cases[] = {
        {"a good certificate", [](CCertFields&, int64_t) {}, Trust::SHA1, true,
         "Peer Certificate verification succeeded", qltest::kInfo},
        {"version 1", [](CCertFields& s, int64_t) { s.version = 0; }, Trust::SHA1, false,
         "X.509 certificate version is invalid", qltest::kError},
        {"issued by another name", [](CCertFields& s, int64_t) { s.issuerCN = "Another Issuer"; },
         Trust::SHA1, false, "Certificate - Issuer and subject name do not match", qltest::kError},
        {"a name part before the common name",
         [](CCertFields& s, int64_t) { s.subjectOrganisation = "Ravexa"; }, Trust::SHA1, false,
         "Failed to convert the Machine ID string to a GUID", qltest::kError},
        {"a GUID without braces",
         [](CCertFields& s, int64_t) { s.subjectCN = s.subjectCN.substr(1, s.subjectCN.size() - 2); },
         Trust::SHA1, false, "Failed to convert the Machine ID string to a GUID", qltest::kError},
        {"an identifier that is not trusted", [](CCertFields&, int64_t) {}, Trust::None, false,
         "Failed to find the peer machine's ID and cert hash in the local Auth Store", qltest::kError},
        {"the identifier trusted with another certificate", [](CCertFields&, int64_t) {},
         Trust::OtherCertificate, false,
         "Failed to find the peer machine's ID and cert hash in the local Auth Store", qltest::kError},
        {"a tampered signature", [](CCertFields& s, int64_t) { s.tamperSignature = true; }, Trust::SHA1,
         false, "Certificate - Verification against the public key failed", qltest::kError},
        {"expired a second ago", [](CCertFields& s, int64_t now) { s.notAfter = now - 1; }, Trust::SHA1,
         false, "Certificate notafter date is invalid", qltest::kError},
        {"expiring this very second", [](CCertFields& s, int64_t now) { s.notAfter = now; }, Trust::SHA1,
         true, "Peer Certificate verification succeeded", qltest::kInfo},
        {"not valid for another hour", [](CCertFields& s, int64_t now) { s.notBefore = now + 3600; },
         Trust::SHA1, true, "Certificate notbefore date is invalid", qltest::kWarning},
        {"a peer that hashes with SHA-256", [](CCertFields&, int64_t) {}, Trust::SHA256, true,
         "Peer Certificate verification succeeded", qltest::kInfo},
        {"a peer that hashes with MD5", [](CCertFields&, int64_t) {}, Trust::MD5, true,
         "Peer Certificate verification succeeded", qltest::kInfo},
    };
    // Each trusted machine gets an address of its own. Twelve of the thirteen rows store an entry,
    // so the addresses run from ...10 to ...1B.
    QWORD mac = 0x020000000010ull;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Several rows expect the same line, so one left over from an earlier row would satisfy
        // the check below.
        m_trace->Clear();
        const int64_t now = UtcNow();
        CCertFields fields;
        Bytes machineID;
        // A new identifier for each row keeps the trust entries of earlier rows from matching this
        // one.
        fields.subjectCN = NewMachineIDText(&machineID);
        fields.notBefore = now - 3600;
        fields.notAfter = now + 365LL * 24 * 3600;
        // Runs after the defaults and before the certificate is made, so that the change is not
        // overwritten and ends up in the encoded certificate.
        c.change(fields, now);
        X509Ptr cert = MakeCertificate(fields);
        ASSERT_TRUE(cert);
        const Bytes der = CertificateDer(cert.get());

        // Hashes are taken from the finished certificate. The tampered one is therefore trusted
        // exactly as it stands, and its signature alone is left to refuse it.
        Bytes stored;
        switch (c.trust)
        {
        case Trust::None:
            break;
        case Trust::SHA1:
            stored = Digest(EVP_sha1(), der);
            break;
        case Trust::SHA256:
            stored = Digest(EVP_sha256(), der);
            break;
        case Trust::MD5:
            stored = Digest(EVP_md5(), der);
            break;
        case Trust::OtherCertificate:
        {
            // The same subject with an expiry 60 seconds later: the identifier matches, but the
            // encoding differs and so does its hash.
            CCertFields other = fields;
            other.notAfter += 60;
            X509Ptr otherCert = MakeCertificate(other);
            stored = Digest(EVP_sha1(), CertificateDer(otherCert.get()));
            break;
        }
        }
        if (!stored.empty())
        {
            ASSERT_TRUE(TrustMachine(mac++, machineID, stored));
        }

        SmartPtr<CRecordingSink> sink = CRecordingSink::Create();
        SmartPtr<CConnectionContext> context = NewVerifier(sink.Get());
        ASSERT_TRUE(context);
        EXPECT_EQ(c.accepted, context->VerifyCert(cert.get()));
        EXPECT_TRUE(m_trace->Contains(c.trace, c.level)) << c.trace;
        // Both flags are checked, so a context that set neither or both fails whatever VerifyCert
        // returned.
        EXPECT_EQ(c.accepted, context->IsState(State::eState_PeerCertVerified));
        EXPECT_EQ(!c.accepted, context->IsState(State::eState_PeerCertVerificationFailed));
        if (c.accepted)
        {
            EXPECT_EQ(machineID, ToBytes(context->GetMachineID().Get()));
            EXPECT_EQ(stored, ToBytes(context->GetCertHash().Get())) << "the hash of the peer's own digest";
        }
        else
        {
            // Whatever step refused it, the connection names no peer.
            EXPECT_FALSE(context->GetMachineID());
            EXPECT_FALSE(context->GetCertHash());
        }
        // The sink's list is read only after the flush; before it, an empty list could mean just
        // that a report was still on its way.
        ASSERT_TRUE(FlushCallbacks(context.Get()));
        EXPECT_EQ(c.accepted ? std::vector<HRESULT>{} : std::vector<HRESULT>{kRejected}, sink->Errors())
            << "a rejected peer is reported to the host once";
        EXPECT_FALSE(sink->Authenticated()) << "verification alone establishes nothing";
        context->Cleanup(true);
    }
}

// A connection verified once and then shown a certificate it refuses (a resumed session of a
// machine no longer trusted) keeps neither the old identity nor the refused one.
TEST_F(VerifyCert, ARefusedCertificateLeavesNoIdentityBehind)
{
    const int64_t now = UtcNow();
    CCertFields fields;
    Bytes trustedID;
    fields.subjectCN = NewMachineIDText(&trustedID);
    fields.notBefore = now - 60;
    fields.notAfter = now + 3600;
    X509Ptr trusted = MakeCertificate(fields);
    ASSERT_TRUE(
        TrustMachine(0x020000000020ull, trustedID, Digest(EVP_sha1(), CertificateDer(trusted.get()))));
    // Only the subject name changes, and no TrustMachine call follows for it, so the second
    // certificate is otherwise as valid as the first.
    Bytes strangerID;
    fields.subjectCN = NewMachineIDText(&strangerID);
    X509Ptr stranger = MakeCertificate(fields);

    SmartPtr<CConnectionContext> context = NewVerifier(nullptr);
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->VerifyCert(trusted.get()));
    // Shows that there was an identity to clear; without it the last two checks could pass on a
    // context that had never held one.
    ASSERT_EQ(trustedID, ToBytes(context->GetMachineID().Get()));
    EXPECT_FALSE(context->VerifyCert(stranger.get()));
    EXPECT_FALSE(context->GetMachineID());
    EXPECT_FALSE(context->GetCertHash());
    context->Cleanup(true);
}

// The identifier is not in the trust list either, so a lookup would leave its failure in the
// trace. The absence of those lines proves the order of the checks.
TEST_F(VerifyCert, ANameThatIsNotSelfIssuedFailsBeforeTheTrustListIsAsked)
{
    const int64_t now = UtcNow();
    CCertFields fields;
    Bytes machineID;
    fields.subjectCN = NewMachineIDText(&machineID);
    fields.issuerCN = fields.subjectCN + "x";
    fields.notBefore = now - 60;
    fields.notAfter = now + 3600;
    X509Ptr cert = MakeCertificate(fields);
    SmartPtr<CConnectionContext> context = NewVerifier(nullptr);
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->VerifyCert(cert.get()));
    EXPECT_FALSE(m_trace->Contains("Auth Store"));
    EXPECT_FALSE(m_trace->Contains("Failed to find entry"));
    context->Cleanup(true);
}

// A null certificate must end in the failed state like any refused one, not just return false.
TEST_F(VerifyCert, NoCertificateIsRejected)
{
    SmartPtr<CConnectionContext> context = NewVerifier(nullptr);
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->VerifyCert(nullptr));
    EXPECT_TRUE(m_trace->Contains("pCert == NULL", qltest::kError));
    EXPECT_TRUE(context->IsState(State::eState_PeerCertVerificationFailed));
    context->Cleanup(true);
}

} // namespace
