/*
 * Exercises the holders over OpenSSL objects, the global set-up with its lock and verification
 * callbacks, and the reuse of decoded certificates and client sessions. Refusals are checked both
 * by the return value and, for many of them, by the error line left in the fixture's trace.
 * Certificates and sessions are built here and compared by their DER bytes, so that equal content
 * in different objects counts as equal. The globals and the session cache are static and outlive a
 * test, so their fixtures reset them around each one.
 */
#include "cred/cert_lib.h"
#include "cred/crypto_lib.h"
#include "cred/globals.h"
#include "cred/session_object_cache.h"
#include "cred/sslc_lib.h"
#include "cred/toolkit_library.h"
#include "tests/cred/cred_test_support.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace
{
using namespace credtest;
using namespace rsabsafe_lib;
using sslc_lib::CGlobals;

using ToolkitHoldersTest = CCredFixture;

TEST_F(ToolkitHoldersTest, HoldersStartEmptyAndDestroyEmptiesThem)
{
    crypto_lib::CBAlgorithm algorithm;
    EXPECT_FALSE(algorithm.WrapperIsValid());
    EXPECT_EQ(nullptr, algorithm.WrapperGetHandle());
    ASSERT_TRUE(algorithm.Initialize());
    EVP_MD_CTX* first = algorithm.WrapperGetHandle();
    EXPECT_NE(nullptr, first);
    algorithm.Destroy();
    EXPECT_FALSE(algorithm.WrapperIsValid());
    algorithm.Destroy(); // twice is harmless

    cert_lib::CNameObject name;
    ASSERT_TRUE(name.Initialize());
    cert_lib::CListObject list;
    ASSERT_TRUE(list.Initialize());
    crypto_lib::CBKey key;
    ASSERT_TRUE(key.Initialize());
    sslc_lib::CRTime time;
    ASSERT_TRUE(time.Initialize());
    EXPECT_EQ(0u, m_trace->Count("", qltest::kError));
}

TEST_F(ToolkitHoldersTest, ObjectsMadeInAContextNeedAUsableContext)
{
    cert_lib::CCertCContext empty;
    cert_lib::CCert certificate;
    EXPECT_FALSE(certificate.Initialize(&empty));
    EXPECT_TRUE(m_trace->Contains("Cert context is invalid", qltest::kError));
    EXPECT_FALSE(certificate.Initialize(nullptr));
    EXPECT_TRUE(m_trace->Contains("Cert context is NULL", qltest::kError));
    cert_lib::CPKCS10 request;
    EXPECT_FALSE(request.Initialize(&empty));
    cert_lib::CExtensionsObject extensions;
    EXPECT_FALSE(extensions.Initialize(&empty, cert_lib::eExtensions_Certificate));
    // One line each from the certificate, the request and the extensions. The null context was
    // reported with a different text and does not add to the three.
    EXPECT_EQ(3u, m_trace->Count("Cert context is invalid", qltest::kError));

    cert_lib::CCertCContext context;
    ASSERT_TRUE(context.Initialize());
    // The holders that were refused above are used again, so a failed Initialize must not spoil a
    // later one.
    EXPECT_TRUE(certificate.Initialize(&context));
    EXPECT_TRUE(request.Initialize(&context));
    EXPECT_TRUE(extensions.Initialize(&context, cert_lib::eExtensions_Certificate));
    // The holder is valid from the line before. A refused kind must leave it empty, not still
    // holding the earlier extensions object.
    EXPECT_FALSE(extensions.Initialize(&context, 99));
    EXPECT_TRUE(m_trace->Contains("C_CreateExtensionsObject == ", qltest::kError));
    EXPECT_FALSE(extensions.WrapperIsValid());
}

TEST_F(ToolkitHoldersTest, TlsHoldersRefuseMissingParents)
{
    sslc_lib::CSSL connection;
    EXPECT_FALSE(connection.Initialize(nullptr));
    EXPECT_TRUE(m_trace->Contains("SSL Context == NULL", qltest::kError));
    sslc_lib::CSSLContext context;
    EXPECT_FALSE(context.Initialize(nullptr));
    EXPECT_TRUE(m_trace->Contains("SSLContext method == NULL", qltest::kError));

    ASSERT_TRUE(context.Initialize(TLS_client_method()));
    ASSERT_TRUE(connection.Initialize(context.WrapperGetHandle()));
    // The connection must hang on the very context it was made from, so the pointers are compared,
    // not the contents.
    EXPECT_EQ(context.WrapperGetHandle(), SSL_get_SSL_CTX(connection.WrapperGetHandle()));
}

TEST_F(ToolkitHoldersTest, LegacyCipherIsAvailableInTheComponentContext)
{
    OSSL_LIB_CTX* library = ToolkitLibraryContext();
    ASSERT_NE(nullptr, library);
    // OpenSSL 3 keeps RC2 in its legacy provider, so this fetch succeeds only if that provider is
    // loaded into this library context.
    EVP_CIPHER* rc2 = EVP_CIPHER_fetch(library, "RC2-CBC", nullptr);
    EXPECT_NE(nullptr, rc2);
    EVP_CIPHER_free(rc2);
    // Repeated calls must give the same context, as objects fetched from it are tied to it.
    EXPECT_EQ(library, ToolkitLibraryContext());
}

// Secret numbers made by the toolkit go to its secure heap, which the context sets up.
TEST_F(ToolkitHoldersTest, TheContextComesWithTheSecureHeap)
{
    ASSERT_NE(nullptr, ToolkitLibraryContext());
    EXPECT_EQ(1, CRYPTO_secure_malloc_initialized());
    // The use is measured against this starting value, because earlier work in the process may
    // already hold secure memory.
    const size_t usedBefore = CRYPTO_secure_used();
    BIGNUM* secret = BN_secure_new();
    ASSERT_NE(nullptr, secret);
    // BN_secure_new only marks the number as secure. Its digits are allocated when a value is set,
    // so without this step the use would not grow.
    ASSERT_EQ(1, BN_set_word(secret, 0x5EC2E7));
    EXPECT_GT(CRYPTO_secure_used(), usedBefore);
    BN_clear_free(secret);
    EXPECT_EQ(usedBefore, CRYPTO_secure_used());
}

class CGlobalsTest : public CCredFixture
{
protected:
    void TearDown() override
    {
        // Runs even when a test stops at a failed ASSERT, and before the base fixture is taken
        // down. The first check of InitializeAndCleanup, a null context, relies on nothing being
        // left set up.
        CGlobals::Cleanup();
        CCredFixture::TearDown();
    }
};

TEST_F(CGlobalsTest, InitializeAndCleanup)
{
    EXPECT_EQ(nullptr, CGlobals::LibraryContext());
    ASSERT_TRUE(CGlobals::Initialize(2));
    EXPECT_EQ(ToolkitLibraryContext(), CGlobals::LibraryContext());
    EXPECT_GT(CGlobals::LockCount(), 0);
    CGlobals::Cleanup();
    EXPECT_EQ(nullptr, CGlobals::LibraryContext());
    EXPECT_EQ(0, CGlobals::LockCount());
    EXPECT_TRUE(CGlobals::Initialize(2)); // again after Cleanup
}

TEST_F(CGlobalsTest, LockCallbackIgnoresWhatItCannotServe)
{
    // A mode of 1 takes the lock and 0 releases it. With no locks made yet, the call must only
    // report the error and return.
    CGlobals::Lock_CB(1, 0, __FILE__, __LINE__);
    EXPECT_TRUE(m_trace->Contains("No locks have been created", qltest::kError));

    ASSERT_TRUE(CGlobals::Initialize(2));
    const int count = CGlobals::LockCount();
    // Valid numbers run from 0 to count - 1, so these are the nearest ones outside at either end.
    // With 4 locks they would be 4 and -1.
    for (int n : {count, -1})
    {
        m_trace->Clear();
        CGlobals::Lock_CB(1, n, __FILE__, __LINE__);
        EXPECT_TRUE(m_trace->Contains("Lock ID passed is out of defined range: " + std::to_string(n),
                                      qltest::kError));
    }
}

TEST_F(CGlobalsTest, LockCallbackExcludesOtherThreads)
{
    ASSERT_TRUE(CGlobals::Initialize(2));
    CGlobals::Lock_CB(1, 0, __FILE__, __LINE__);
    std::atomic<bool> entered{false};
    // The async policy forces a thread of its own. A deferred task would run only inside get(),
    // and wait_for would then not report a timeout.
    auto other = std::async(std::launch::async,
                            [&]
                            {
                                CGlobals::Lock_CB(1, 0, __FILE__, __LINE__);
                                entered = true;
                                CGlobals::Lock_CB(0, 0, __FILE__, __LINE__);
                            });
    // The other thread must still be blocked after 100 ms, as this thread holds lock 0.
    EXPECT_EQ(std::future_status::timeout, other.wait_for(std::chrono::milliseconds(100)));
    EXPECT_FALSE(entered);
    // The lock has to be released before get(), which otherwise would wait forever for a thread
    // that waits for this lock.
    CGlobals::Lock_CB(0, 0, __FILE__, __LINE__);
    other.get();
    EXPECT_TRUE(entered);
}

// Stands in for the connection: gives a fixed answer and records how often it was asked and about
// which certificate. It takes no reference, so seen serves for comparing pointers and must not
// outlive the caller's certificate.
class CRecordingVerifier final : public sslc_lib::ICertVerifier
{
public:
    explicit CRecordingVerifier(bool answer) : m_answer(answer) {}
    bool VerifyCert(X509* certificate) override
    {
        ++calls;
        seen = certificate;
        return m_answer;
    }
    int calls = 0;
    X509* seen = nullptr;

private:
    bool m_answer;
};

using VerifyCallbackTest = CCredFixture;

TEST_F(VerifyCallbackTest, ExactlyOneCertificateIsHandedToTheConnection)
{
    X509Ptr a(X509_new());
    X509Ptr b(X509_new());
    // The array always holds two certificates; the count passed decides how many of them are
    // presented. Blank ones are enough, as the verifier does not look inside.
    X509* two[] = {a.get(), b.get()};
    struct Case
    {
        const char* name;
        int count;
        bool verifierAnswer;
        bool withVerifier;
        int result;
        int error;
        int calls;
    };
    // The last column tells a refusal by the verifier from one made before it is asked. For "chain
    // of two" the verifier would accept, yet the result is 0 with no calls; for "refused by the
    // connection" it is also 0, but after one call.
    const Case cases[] = {
        {"accepted", 1, true, true, 1, X509_V_OK, 1},
        {"refused by the connection", 1, false, true, 0, X509_V_ERR_APPLICATION_VERIFICATION, 1},
        {"chain of two", 2, true, true, 0, X509_V_ERR_APPLICATION_VERIFICATION, 0},
        {"none", 0, true, true, 0, X509_V_ERR_APPLICATION_VERIFICATION, 0},
        {"no connection", 1, true, false, 0, X509_V_ERR_APPLICATION_VERIFICATION, 0},
    };
    for (const Case& c : cases)
    {
        m_trace->Clear();
        CRecordingVerifier verifier(c.verifierAnswer);
        // X509_V_OK is 0, so starting from -1 shows that the error is written on success too.
        int error = -1;
        EXPECT_EQ(c.result,
                  CGlobals::VerifyPresented(two, c.count, c.withVerifier ? &verifier : nullptr, &error))
            << c.name;
        EXPECT_EQ(c.error, error) << c.name;
        EXPECT_EQ(c.calls, verifier.calls) << c.name;
        if (c.count != 1)
        {
            EXPECT_TRUE(m_trace->Contains("Number of certificates for verification is invalid: " +
                                              std::to_string(c.count),
                                          qltest::kError));
        }
    }
}

TEST_F(VerifyCallbackTest, CallbackCountsThePresentedChain)
{
    X509Ptr leaf(X509_new());
    X509Ptr issuer(X509_new());
    X509_STORE* store = X509_STORE_new();
    ASSERT_NE(nullptr, store);
    for (int count : {1, 2})
    {
        STACK_OF(X509)* chain = sk_X509_new_null();
        // Pushing takes no reference. The stack only borrows the certificates, which is why
        // sk_X509_free, and not a call that frees the elements, ends it below.
        sk_X509_push(chain, leaf.get());
        if (count == 2)
            sk_X509_push(chain, issuer.get());
        X509_STORE_CTX* context = X509_STORE_CTX_new();
        // The leaf is given both as the certificate to check and as the first of the chain, as in
        // a TLS handshake. The count that matters is therefore that of the chain: 1 passes, 2 is
        // refused.
        ASSERT_EQ(1, X509_STORE_CTX_init(context, store, leaf.get(), chain));
        CRecordingVerifier verifier(true);
        EXPECT_EQ(count == 1 ? 1 : 0, CGlobals::SSLCTXAppVerify_CB(context, &verifier)) << count;
        EXPECT_EQ(count == 1 ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION,
                  X509_STORE_CTX_get_error(context));
        // With two certificates the verifier must not be reached at all, so nothing was seen even
        // though it would have said yes.
        EXPECT_EQ(count == 1 ? leaf.get() : nullptr, verifier.seen);
        X509_STORE_CTX_free(context);
        sk_X509_free(chain);
    }
    X509_STORE_free(store);
}

TEST_F(VerifyCallbackTest, InfoCallbacksHaveNoEffect)
{
    // The null connection also shows that these callbacks do not need one; an untouched trace
    // shows that they log nothing.
    CGlobals::InfoCallback(nullptr, SSL_CB_HANDSHAKE_START, 1, nullptr);
    CGlobals::CtxInfoCallback(nullptr, SSL_CB_HANDSHAKE_DONE, 1);
    EXPECT_TRUE(m_trace->Lines().empty());
}
// --- The certificate decoded once for all TLS contexts ---

using CertificateCacheTest = CCredFixture;

// A self-signed certificate over the test key, told apart by its serial number.
Bytes SelfSigned(long serial)
{
    const Bytes& info = KeyMaterial(1024).privateKeyInfo;
    // Decoding moves the pointer it is given past what it read, so a separate copy is handed over
    // and the shared key bytes stay as they are.
    const unsigned char* in = info.data();
    PKeyPtr key(d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(info.size())));
    X509Ptr certificate(X509_new());
    if (!key || !certificate)
        return {};
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    // The name belongs to the certificate, so adding the entry changes the subject in place and
    // there is nothing to free.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("cache"), -1,
                               -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    // The signature covers the fields set above, so signing has to come last. Failure gives empty
    // bytes, which the tests check for before using the result.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        return {};
    unsigned char* out = nullptr;
    const int length = i2d_X509(certificate.get(), &out);
    // With a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free. On
    // failure the length is not positive and the range is empty.
    Bytes der(out, out + (length > 0 ? length : 0));
    OPENSSL_free(out);
    return der;
}

// The DER encoding of the certificate a context presents.
Bytes Presented(sslc_lib::CSSLContext& context)
{
    // The certificate is only borrowed from the context and must not be freed here. A context
    // without one gives empty bytes.
    X509* certificate = SSL_CTX_get0_certificate(context.WrapperGetHandle());
    unsigned char* out = nullptr;
    const int length = certificate != nullptr ? i2d_X509(certificate, &out) : 0;
    Bytes der(out, out + (length > 0 ? length : 0));
    OPENSSL_free(out);
    return der;
}

// A server context at the connections' security level: the test key has 1024 bits.
bool MakeContext(sslc_lib::CSSLContext& context)
{
    if (!context.Initialize(TLS_server_method()))
        return false;
    // Level 1 asks for 80 bits of security, which a 1024-bit RSA key just meets; level 2 would
    // refuse it.
    SSL_CTX_set_security_level(context.WrapperGetHandle(), 1);
    return true;
}

TEST_F(CertificateCacheTest, EachContextPresentsTheCertificateItWasGiven)
{
    const Bytes old = SelfSigned(1);
    const Bytes renewed = SelfSigned(2);
    ASSERT_FALSE(old.empty());
    ASSERT_NE(old, renewed);
    sslc_lib::CSSLContext first, second, third;
    for (sslc_lib::CSSLContext* context : {&first, &second, &third})
        ASSERT_TRUE(MakeContext(*context));

    ASSERT_TRUE(first.UseCertificate(old.data(), old.size()));
    ASSERT_TRUE(second.UseCertificate(renewed.data(), renewed.size()));
    EXPECT_EQ(renewed, Presented(second)) << "a renewed certificate is used by the contexts made after it";
    EXPECT_EQ(old, Presented(first)) << "an earlier context keeps its own certificate";
    // Going back to the old bytes after the renewed ones shows that a certificate is matched by
    // its bytes, not simply taken as the last one decoded.
    ASSERT_TRUE(third.UseCertificate(old.data(), old.size()));
    EXPECT_EQ(old, Presented(third));
    // The same key matches whichever of the two the context holds.
    const Bytes& info = KeyMaterial(1024).privateKeyInfo;
    const unsigned char* in = info.data();
    PKeyPtr key(d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(info.size())));
    ASSERT_TRUE(key);
    // Both certificates carry the same public key, so the private key must fit although the
    // context's certificate was replaced by a renewed one with another serial number.
    EXPECT_EQ(1, SSL_CTX_use_PrivateKey(second.WrapperGetHandle(), key.get()));
    EXPECT_EQ(1, SSL_CTX_check_private_key(second.WrapperGetHandle()));
}

TEST_F(CertificateCacheTest, BytesThatAreNoCertificateAreRefused)
{
    const Bytes good = SelfSigned(3);
    ASSERT_FALSE(good.empty());
    // The outer length still promises the whole certificate, so the decoder runs out of bytes.
    const Bytes cut(good.begin(), good.begin() + good.size() / 2);
    Bytes flipped = good; // no longer a SEQUENCE
    // A DER certificate starts with the SEQUENCE tag 0x30, which becomes 0xCF here.
    flipped[0] ^= 0xFF;
    const Bytes garbage(64, 0x5A);
    sslc_lib::CSSLContext context;
    ASSERT_TRUE(MakeContext(context));
    // A good certificate goes first, so that the bad bytes meet a process that has already decoded
    // one. None of them may be answered with it, which the null certificate below confirms.
    ASSERT_TRUE(context.UseCertificate(good.data(), good.size()));
    const Bytes* const bad[] = {&cut, &flipped, &garbage};
    for (const Bytes* bytes : bad)
    {
        sslc_lib::CSSLContext other;
        ASSERT_TRUE(MakeContext(other));
        EXPECT_FALSE(other.UseCertificate(bytes->data(), bytes->size()));
        EXPECT_EQ(nullptr, SSL_CTX_get0_certificate(other.WrapperGetHandle()));
    }
    sslc_lib::CSSLContext empty;
    EXPECT_FALSE(empty.UseCertificate(good.data(), good.size())) << "no context to put it in";
    // Failed decoding leaves entries in the thread's OpenSSL error queue, where later code on this
    // thread could take them for its own.
    ERR_clear_error();
}
// --- Client sessions kept decoded beside their stored bytes ---

struct CSessionFree
{
    void operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, CSessionFree>;

class SessionObjectCacheTest : public CCredFixture
{
protected:
    void SetUp() override
    {
        CCredFixture::SetUp();
        // Starts each test with nothing remembered, so that what Get returns depends only on what
        // that test has stored.
        sslc_lib::CSessionObjectCache::Clear();
    }
    void TearDown() override
    {
        sslc_lib::CSessionObjectCache::Clear();
        CCredFixture::TearDown();
    }

    // A session told apart by its identifier and master secret.
    static SessionPtr MakeSession(unsigned char fill)
    {
        SessionPtr session(SSL_SESSION_new());
        unsigned char secret[48];
        std::memset(secret, fill, sizeof secret);
        unsigned char id[32];
        std::memset(id, fill, sizeof id);
        // A session is encoded only with its cipher suite.
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                  &SSL_CTX_free);
        // The suites belong to the context, which lives until the function returns. The session
        // needs just one of them, and the first will do.
        STACK_OF(SSL_CIPHER)* suites = context ? SSL_CTX_get_ciphers(context.get()) : nullptr;
        if (suites == nullptr || sk_SSL_CIPHER_num(suites) == 0)
            return nullptr;
        if (!session || SSL_SESSION_set_cipher(session.get(), sk_SSL_CIPHER_value(suites, 0)) != 1 ||
            SSL_SESSION_set1_master_key(session.get(), secret, sizeof secret) != 1 ||
            SSL_SESSION_set1_id(session.get(), id, sizeof id) != 1 ||
            SSL_SESSION_set_protocol_version(session.get(), TLS1_2_VERSION) != 1)
            return nullptr;
        // Fixed times make the encoding depend only on fill and the chosen suite. The session ends
        // at 1000 + 7200 = 8200 seconds after the epoch, long past, so Get must not turn sessions
        // away for their age.
        SSL_SESSION_set_time(session.get(), 1000);
        SSL_SESSION_set_timeout(session.get(), 7200);
        return session;
    }
    static Bytes Encode(SSL_SESSION* session)
    {
        // The first call only measures. The second writes into the buffer and moves its pointer
        // along, so it works on a copy of der.data(). A null session gives empty bytes.
        const int length = session != nullptr ? i2d_SSL_SESSION(session, nullptr) : 0;
        Bytes der(length > 0 ? static_cast<size_t>(length) : 0);
        unsigned char* out = der.data();
        if (length > 0)
            i2d_SSL_SESSION(session, &out);
        return der;
    }
};

TEST_F(SessionObjectCacheTest, ASessionIsHandedOutOnlyForTheBytesItWasStoredAs)
{
    SessionPtr first = MakeSession(1);
    SessionPtr second = MakeSession(2);
    ASSERT_TRUE(first && second);
    const Bytes firstDer = Encode(first.get());
    const Bytes secondDer = Encode(second.get());
    ASSERT_NE(firstDer, secondDer);
    sslc_lib::CSessionObjectCache::Remember(firstDer.data(), firstDer.size(), first.get());

    SessionPtr same(sslc_lib::CSessionObjectCache::Get(firstDer.data(), firstDer.size()));
    ASSERT_TRUE(same);
    EXPECT_EQ(firstDer, Encode(same.get()));
    // The caller owns and frees what Get returns, so sharing the connection's object would also
    // let one side change the other's session.
    EXPECT_NE(first.get(), same.get()) << "a copy of its own, not the connection's session";
    // Bytes stored by someone else (another process, a replaced entry) are read as they are.
    SessionPtr other(sslc_lib::CSessionObjectCache::Get(secondDer.data(), secondDer.size()));
    // These bytes were not remembered, so the session must come from decoding them and not from
    // the one stored for firstDer.
    ASSERT_TRUE(other);
    EXPECT_EQ(secondDer, Encode(other.get()));

    const Bytes garbage(40, 0x5A);
    EXPECT_EQ(nullptr, sslc_lib::CSessionObjectCache::Get(garbage.data(), garbage.size()));
    EXPECT_EQ(nullptr, sslc_lib::CSessionObjectCache::Get(nullptr, 0));
    ERR_clear_error();
}

TEST_F(SessionObjectCacheTest, TheCopyKeepsWhatTheSessionWasWhenStored)
{
    SessionPtr session = MakeSession(3);
    ASSERT_TRUE(session);
    const Bytes der = Encode(session.get());
    sslc_lib::CSessionObjectCache::Remember(der.data(), der.size(), session.get());
    // The connection's session changes or goes; the stored bytes still stand for the old one.
    SSL_SESSION_set_timeout(session.get(), 1);
    // Dropping the last reference held here means that Get cannot lean on the caller keeping the
    // session alive.
    session.reset();

    SessionPtr found(sslc_lib::CSessionObjectCache::Get(der.data(), der.size()));
    ASSERT_TRUE(found);
    // The timeout was set to 1 after Remember, so 7200 shows that the later change did not reach
    // the stored session.
    EXPECT_EQ(7200, SSL_SESSION_get_timeout(found.get()));
    EXPECT_EQ(der, Encode(found.get()));
    // Equal bytes alone would not show this: OpenSSL can mark a session object as not resumable
    // without that appearing in its encoding.
    EXPECT_EQ(1, SSL_SESSION_is_resumable(found.get()));
}
} // namespace
