// The TLS handshake of a connection context, the verification of the peer's certificate,
// the client's connect wait and its session cache.
#include "ql/connection_context.h"

#include "config/default_configuration.h"
#include "core/guid_text.h"
#include "core/kvc_access.h"
#include "core/trace.h"
#include "core/zbcatch.h"
#include "cred/credential_key.h"
#include "cred/der_memory.h"
#include "cred/message_digest.h"
#include "cred/session_object_cache.h"
#include "cred/store_interfaces.h"
#include "platform/win/clock.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/ivc.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstring>
#include <set>

namespace rv::ql
{
namespace
{
using utilities::CMessageDigest;
using utilities::DigestAlgorithmType;

// WaitForSecureConnection returns this when the shutdown event fires, and also when the SSL event
// finds the context already cleaned up.
constexpr HRESULT kHrShutdownInProgress = MakeHresult(0x8007045B);
// Covers a timeout in either phase of WaitForSecureConnection; which phase ran out shows in the
// trace, not in the result.
constexpr HRESULT kHrTimeout = MakeHresult(0x800705B4);
// ERROR_MUTUAL_AUTH_FAILED: the peer's certificate was rejected during the connect.
constexpr HRESULT kHrMutualAuthFailed = MakeHresult(0x80070575);

// The buffer size of a name's one-line text.
constexpr int kNameTextSize = 128;

// Seconds since 1970 of the current UTC time (the replaceable clock).
int64_t UtcNow()
{
    SYSTEMTIME now{};
    GetSystemTime(&now);
    int64_t seconds = 0;
    win::UnixFromSystemTime(now, &seconds);
    return seconds;
}

// The digest type that makes hashes of this length.
bool DigestTypeOfLength(DWORD length, DigestAlgorithmType* type)
{
    // The length alone identifies the digest because the three candidates differ in size: 16 bytes
    // gives MD5, 20 gives SHA1 and 32 gives SHA256. With any other length *type stays untouched
    // and the result is false, so IsTrusted skips that store entry.
    for (DigestAlgorithmType candidate :
         {utilities::eDigest_MD5, utilities::eDigest_SHA1, utilities::eDigest_SHA256})
    {
        if (CMessageDigest::GetDigestLength(candidate) == length)
        {
            *type = candidate;
            return true;
        }
    }
    return false;
}
} // namespace

// Advances the handshake as far as the available data allows and is called again until it ends.
// S_OK means established, 1 means that more socket I/O is needed, and E_FAIL means that it cannot
// go on. Since 1 also passes SUCCEEDED, a caller must tell it apart from S_OK by value.
HRESULT CConnectionContext::PerformSSLHandshake()
{
    // Each I/O pass holds the I/O lock already; taken here too, it keeps the TLS objects
    // from going while a step runs whoever calls.
    zbLib::CScopedLock io(m_ioLock);
    TraceInfo(L"IP:Port = %ls:%u, server=%ls", IPAddressText(GetIPAddress().Get()), GetPort(), ServerText());
    if (IsCleanedUp())
    {
        TraceInfo(L"Object already cleaned up.");
        return E_FAIL;
    }
    if (!InitializeSSLOptions())
    {
        TraceError(L"Failed to set the SSL options for the connection");
        // A connection that is already established counts as done even if setting the options
        // fails now; the abort below is for one that has not got that far.
        if (IsState(eState_SSLConnectionEstablished))
            return S_OK;
        // Without TLS the connection can never be used: it is closed, not left open.
        AbortConnection(static_cast<INT>(WSAECONNABORTED));
        return E_FAIL;
    }
    if (!m_pSSL || !m_pSSL->WrapperIsValid())
    {
        TraceError(L"Failed to get a pointer to the SSL object");
        return E_FAIL;
    }
    // A call after completion is a plain success: the certificate is not verified again and the
    // session is not stored twice.
    if (IsState(eState_SSLConnectionEstablished))
        return S_OK;
    // Tested before the step, so a peer that keeps sending small pieces cannot push the end of the
    // handshake back. On the client side HandshakeDeadline yields 0 and this test does nothing;
    // the client's limits are in WaitForSecureConnection.
    if (CheckHandshakeTimeout())
        return E_FAIL;

    SSL* ssl = m_pSSL->WrapperGetHandle();
    const bool serverSide = IsServerSide();
    // The loop repeats in one case: the step reports no error while the handshake is not finished
    // yet. Every other outcome returns.
    for (;;)
    {
        // SSL_get_error also looks at the thread's error queue. An entry left there by earlier
        // work could make a harmless "want read" look like SSL_ERROR_SSL and end the connection.
        ERR_clear_error();
        // The flag describes the latest step alone, so it is cleared before each step and set
        // again if that step ends in SSL_ERROR_WANT_WRITE.
        m_handshakeWantsWrite.store(false, std::memory_order_release);
        const int ret = serverSide ? SSL_accept(ssl) : SSL_connect(ssl);
        // Has to follow the step directly, on the same thread and with its return value; another
        // OpenSSL call in between could change the classification.
        const int error = SSL_get_error(ssl, ret);
        // The peer's first handshake message has come: from now on the handshake as a whole
        // has its deadline, no longer the first record.
        if (serverSide && SSL_get_state(ssl) != TLS_ST_BEFORE)
            m_firstRecordSeen.store(true, std::memory_order_release);
        switch (error)
        {
        case SSL_ERROR_NONE:
            if (SSL_is_init_finished(ssl) != 1)
            {
                TraceInfo(L"SSL_is_init_finished != 1");
                continue;
            }
            // The peer is checked before any state is set, so a finished handshake with a refused
            // certificate never appears as eState_SSLConnectionEstablished to the threads that
            // test it.
            if (!IsPeerVerified(ssl))
            {
                TraceError(L"SSL Handshake Failure: the peer's certificate was not verified");
                AbortConnection(static_cast<INT>(WSAECONNABORTED));
                return E_FAIL;
            }
            TraceInfo(L"SSL Handshake completed successfully.");
            // From here on HandshakeDeadline returns 0, and WaitForSecureConnection can report
            // success once its SSL event fires.
            SetState(eState_SSLConnectionEstablished);
            SetState(eState_SocketConnectionReadable);
            SetState(eState_SocketConnectionWriteable);
            if (!serverSide)
                HandleClientSessionCaching(true);
            return S_OK;
        case SSL_ERROR_SSL:
        case SSL_ERROR_SYSCALL:
            SetSocketError(static_cast<INT>(WSAECONNABORTED));
            TraceError(L"SSL Handshake Failure: %lX", ERR_get_error());
            ERR_clear_error();
            return E_FAIL;
        // Not a failure: the toolkit needs more bytes from the peer. The handshake state stays in
        // the SSL object, and the next call continues from there.
        case SSL_ERROR_WANT_READ:
            TraceInfo(L"SSL Handshake not completed: SSL_ERROR_WANT_READ");
            return 1;
        case SSL_ERROR_WANT_WRITE:
            TraceInfo(L"SSL Handshake not completed: SSL_ERROR_WANT_WRITE");
            // Records that the pending step is blocked on sending, not on receiving.
            m_handshakeWantsWrite.store(true, std::memory_order_release);
            return 1;
        case SSL_ERROR_WANT_CONNECT:
            TraceInfo(L"SSL Handshake not completed: SSL_ERROR_WANT_CONNECT");
            return 1;
        case SSL_ERROR_ZERO_RETURN:
            SetSocketError(static_cast<INT>(WSAECONNABORTED));
            TraceInfo(L"SSL socket closed.");
            return E_FAIL;
        default:
            // None of the other classes can come from a step with no callbacks that defer
            // it; calling the step again at once could only spin.
            SetSocketError(static_cast<INT>(WSAECONNABORTED));
            TraceError(L"SSL Handshake Failure: unexpected error class %d", error);
            ERR_clear_error();
            return E_FAIL;
        }
    }
}

// Decides whether a finished handshake may count as established. A full handshake relies on the
// states that VerifyCert recorded; a resumed one, or one without a peer certificate, goes through
// VerifyCert now.
bool CConnectionContext::IsPeerVerified(SSL* pSSL)
{
    // The get0 form lends the certificate without adding a reference, so it must not be freed
    // here. A null result is passed on to VerifyCert, which refuses it: a peer without a
    // certificate is never accepted.
    X509* peer = SSL_get0_peer_certificate(pSSL);
    // The toolkit calls no verification on a resumed session: the session's certificate is
    // checked against today's trust list here.
    if (peer == nullptr || SSL_session_reused(pSSL) == 1)
    {
        if (peer != nullptr)
            TraceInfo(L"Resumed session: verifying the peer certificate again");
        return VerifyCert(peer);
    }
    // Both states are tested because they are separate bits: a recorded failure outweighs a
    // recorded success, and no record at all counts as not verified.
    return IsState(eState_PeerCertVerified) && !IsState(eState_PeerCertVerificationFailed);
}

// Runs the checks into local variables and publishes the outcome afterwards. The state lock is
// therefore not held during the digest and store work, and the machine ID and hash change
// together.
bool CConnectionContext::VerifyCert(X509* pCert)
{
    TraceInfo(L"IP:Port = %ls:%u, server=%ls", IPAddressText(GetIPAddress().Get()), GetPort(), ServerText());
    SmartPtr<zbLib::IMemory> machineID;
    SmartPtr<zbLib::IMemory> certHash;
    const bool accepted = CheckPeerCertificate(pCert, &machineID, &certHash);
    {
        // The connection names a peer only once the peer is trusted; a refused one leaves no
        // identity behind, nor the one an earlier verification gave.
        zbLib::CScopedLock guard(m_stateLock);
        m_pMachineID = accepted ? machineID : SmartPtr<zbLib::IMemory>();
        m_pCertHash = accepted ? certHash : SmartPtr<zbLib::IMemory>();
    }
    if (accepted)
    {
        SetState(eState_PeerCertVerified);
        TraceInfo(L"Peer Certificate verification succeeded");
        return true;
    }
    // WaitForSecureConnection turns this state into kHrMutualAuthFailed, so the caller learns of
    // the rejection and not just of a closed socket.
    SetState(eState_PeerCertVerificationFailed);
    TraceInfo(L"Peer Certificate verification failed");
    return false;
}

// Accepts a version 3, self-issued certificate whose subject is a machine GUID and whose hash is
// in the trust store for that GUID. No certificate chain is built; the trust comes from the stored
// hash. The outputs are written after the last check, so a false result leaves them untouched.
bool CConnectionContext::CheckPeerCertificate(X509* pCert, SmartPtr<zbLib::IMemory>* pMachineID,
                                              SmartPtr<zbLib::IMemory>* pCertHash)
{
    if (pCert == nullptr)
    {
        TraceError(L"pCert == NULL");
        return false;
    }
    if (X509_get_version(pCert) != X509_VERSION_3)
    {
        TraceError(L"X.509 certificate version is invalid");
        return false;
    }

    SmartPtr<zbLib::IMemory> certDer;
    // The hash is taken over the complete DER encoding, so a certificate reissued for the same
    // machine, even with the same key, has a different hash and needs its own store entry.
    switch (cred::EncodeDer(i2d_X509, static_cast<const X509*>(pCert), certDer))
    {
    case cred::DerCopy::Done:
        break;
    case cred::DerCopy::EncodeFailed:
        TraceError(L"Invalid size returned for the peer cert data");
        return false;
    case cred::DerCopy::NoMemory:
        TraceError(L"Failed to create memory object for the peer cert data");
        return false;
    case cred::DerCopy::CopyFailed:
        TraceError(L"Failed to allocate memory for the peer cert data");
        return false;
    }
    SmartPtr<zbLib::IMemory> certHash;
    // The locally configured digest gives a first value. IsTrusted replaces it on a match, because
    // the store may hold a hash of another type for this machine.
    const auto localDigest =
        static_cast<DigestAlgorithmType>(CDefaultConfiguration::GetInstance().GetDigestType());
    if (!CMessageDigest::GetDigest(localDigest, certDer.Get(), certHash.GetAddressOf()))
    {
        TraceError(L"Failed to get the Message digest for the cert data");
        return false;
    }

    X509_NAME* issuer = X509_get_issuer_name(pCert);
    if (issuer == nullptr)
    {
        TraceError(L"Certificate - Issuer Name == NULL");
        return false;
    }
    X509_NAME* subject = X509_get_subject_name(pCert);
    if (subject == nullptr)
    {
        TraceError(L"Certificate - Subject Name == NULL");
        return false;
    }
    // With a buffer given, X509_NAME_oneline cuts the text to fit and allocates nothing. The
    // expected form "/CN={GUID}" takes 4 + 38 = 42 characters, well within 128.
    char issuerText[kNameTextSize] = {};
    if (X509_NAME_oneline(issuer, issuerText, sizeof issuerText) == nullptr)
    {
        TraceError(L"Certificate - Failed to get the issuer name");
        return false;
    }
    char subjectText[kNameTextSize] = {};
    if (X509_NAME_oneline(subject, subjectText, sizeof subjectText) == nullptr)
    {
        TraceError(L"Certificate - Failed to get the subject name");
        return false;
    }
    // Issuer and subject must be equal, which makes the certificate self-issued. That is why the
    // signature can be checked further down against the certificate's own public key.
    if (X509_NAME_cmp(issuer, subject) != 0)
    {
        TraceError(L"Certificate - Issuer and subject name do not match");
        return false;
    }

    // "/CN={GUID}": the characters of "/CN=" are trimmed from the front, which leaves the
    // braced GUID; any other name part leaves text that is no GUID.
    const char* idText = subjectText;
    // The characters are matched singly, not as a prefix. "/CN={3F2A...}" stops at the brace,
    // while "/O=X/CN={3F2A...}" stops at "O" and then fails the GUID conversion. The test for '\0'
    // is needed because strchr also finds the terminator, and the loop would run past the end of
    // the text.
    while (*idText != '\0' && std::strchr("/CN=", *idText) != nullptr)
        ++idText;
    // Declared outside the guarded block so that the result outlives it. A conversion that throws
    // and one that yields no text are refused alike.
    std::wstring wideID;
    ZBTRY
    {
        wideID = zbLib::Utf8ToWide(idText);
    }
    ZBCATCH
    if (ZBCAUGHT() || wideID.empty())
    {
        TraceError(L"Failed to convert the Machine ID string");
        return false;
    }
    GUID machineGUID{};
    if (FAILED(utils::StringToGUID(wideID.c_str(), &machineGUID)))
    {
        TraceError(L"Failed to convert the Machine ID string to a GUID");
        return false;
    }
    GUID expected{};
    {
        zbLib::CScopedLock guard(m_stateLock);
        // Copied under the lock so that the comparison and the tracing run without it. An all-zero
        // GUID means that no particular machine was asked for, and the comparison is then skipped.
        expected = m_expectedPeerID;
    }
    // Trusted is not enough when the host named the machine: one paired machine must not
    // answer for another.
    if (expected != GUID{} && machineGUID != expected)
    {
        std::wstring named;
        std::wstring wanted;
        utils::GUIDToString(machineGUID, named);
        utils::GUIDToString(expected, wanted);
        TraceError(L"The peer's certificate names machine %ls, not the machine connected to (%ls)", named,
                   wanted);
        return false;
    }
    // Holds the raw 16 bytes of the GUID, the form in which IsTrusted compares it with the
    // identifiers in the store.
    SmartPtr<zbLib::IMemory> machineID;
    if (BRX_FAILED(zbLib::CreateMemory(&machineGUID, sizeof machineGUID, machineID.GetAddressOf())) ||
        !machineID)
    {
        TraceError(L"Failed to create memory object for the machine ID");
        return false;
    }
    // The hash stored for the machine replaces this machine's own digest of the certificate.
    if (!IsTrusted(machineID.Get(), certDer.Get(), &certHash))
        return false;

    EVP_PKEY* publicKey = X509_get0_pubkey(pCert);
    if (publicKey == nullptr)
    {
        TraceError(L"Certificate - Failed to get the public key");
        return false;
    }
    // X509_verify returns 1 for a good signature, 0 for a bad one and a negative value on error,
    // so comparing with 1 refuses both other cases. The error queue is emptied so that the entry
    // is not blamed on a later TLS step.
    if (X509_verify(pCert, publicKey) != 1)
    {
        ERR_clear_error();
        TraceError(L"Certificate - Verification against the public key failed");
        return false;
    }

    // The clock is read once, so both ends of the validity period are judged against the same
    // moment.
    const int64_t now = UtcNow();
    const ASN1_TIME* notAfter = X509_get0_notAfter(pCert);
    if (notAfter == nullptr)
    {
        TraceError(L"Failed to get the not_after field information");
        return false;
    }
    // The result is -1, 0 or 1 for earlier, equal or later than now, and -2 if the time cannot be
    // read. The -2 must be tested first, since it is negative too and would be traced as an
    // expired date. A certificate that ends exactly now still passes.
    const int afterOrder = ASN1_TIME_cmp_time_t(notAfter, static_cast<time_t>(now));
    if (afterOrder == -2)
    {
        TraceError(L"Failed to convert the not_after field information to the rtime format");
        return false;
    }
    if (afterOrder < 0)
    {
        TraceError(L"Certificate notafter date is invalid");
        return false;
    }
    const ASN1_TIME* notBefore = X509_get0_notBefore(pCert);
    if (notBefore == nullptr)
    {
        TraceError(L"Failed to get the notBefore field information");
        return false;
    }
    // A positive order means that the period starts in the future, which is only traced below. A
    // start time that cannot be read still refuses the certificate.
    const int beforeOrder = ASN1_TIME_cmp_time_t(notBefore, static_cast<time_t>(now));
    if (beforeOrder == -2)
    {
        TraceError(L"Failed to convert the not_before field information to the rtime format");
        return false;
    }
    // A clock behind the peer's must not part two paired machines.
    if (beforeOrder > 0)
        TraceWarning(L"Certificate notbefore date is invalid");
    *pMachineID = machineID;
    *pCertHash = certHash;
    return true;
}

// Works in two steps: it collects the digest types in use for this machine, then hashes the
// certificate with each and asks the store for the pair. This way a machine paired under another
// digest setting than today's is still recognised.
bool CConnectionContext::IsTrusted(zbLib::IMemory* pMachineID, zbLib::IMemory* pCertDer,
                                   SmartPtr<zbLib::IMemory>* pMatched)
{
    SmartPtr<IBrxBase> base;
    if (!m_pCredentialManager ||
        FAILED(m_pCredentialManager->GetStore(cred::eStore_AuthTrust, base.GetAddressOf())) || !base)
    {
        TraceError(L"Failed to get a BrxBase pointer to the Auth Store");
        return false;
    }
    SmartPtr<cred::IAuthTrustStore> store;
    if (BRX_FAILED(store.QueryFrom(base.Get())) || !store)
    {
        TraceError(L"Failed to get a pointer to the Auth Store");
        return false;
    }

    // The digest types of the hashes stored for this machine identifier.
    std::set<DigestAlgorithmType> digests;
    // If the entries cannot be read, the set of digests stays empty, the second loop does not run
    // and the peer is refused.
    SmartPtr<zbLib::IVC> entries;
    if (SUCCEEDED(store->GetAll(entries.GetAddressOf())) && entries)
    {
        // An entry that lacks a field, belongs to another machine or has a hash of unknown length
        // is passed over; it does not end the search.
        for (DWORD index = 0; index < entries->GetCount(); ++index)
        {
            SmartPtr<zbLib::KVC> entry;
            SmartPtr<zbLib::IMemory> id;
            SmartPtr<zbLib::IMemory> hash;
            DigestAlgorithmType type{};
            if (entries->GetObjectAs(index, zbLib::KVC::IID, entry.GetVoidAddressOf()) && entry &&
                KvcGetMemory(entry.Get(), cred::eTrustEntry_ID, id.GetAddressOf()) &&
                zbLib::MemoryEquals(id.Get(), pMachineID) &&
                KvcGetMemory(entry.Get(), cred::eTrustEntry_CertHash, hash.GetAddressOf()) && hash &&
                DigestTypeOfLength(hash->GetSize(), &type))
                digests.insert(type);
        }
    }
    // An unknown machine: no digest could match.
    for (DigestAlgorithmType type : digests)
    {
        // Since the types are kept in a set, the certificate is hashed once per type, however many
        // entries the machine has.
        SmartPtr<zbLib::IMemory> hash;
        if (!CMessageDigest::GetDigest(type, pCertDer, hash.GetAddressOf()))
        {
            TraceError(L"Failed to get the Message digest for the cert data");
            return false;
        }
        // The scan above compared the identifier and the length of the hash, not the hash itself.
        // This lookup is what decides the trust.
        if (SUCCEEDED(store->Find(pMachineID, hash.Get())))
        {
            *pMatched = hash;
            return true;
        }
    }
    TraceError(L"Failed to find the peer machine's ID and cert hash in the local Auth Store");
    return false;
}

// Blocks the connecting thread until the connection is secured, refused, shut down or timed out.
// The server side has no connect to wait for and returns at once.
HRESULT CConnectionContext::WaitForSecureConnection()
{
    TraceInfo(L"IP:Port = %ls:%u, server=%ls", IPAddressText(GetIPAddress().Get()), GetPort(), ServerText());
    if (IsServerSide())
        return S_OK;
    // The positions matter: the tests below map WAIT_OBJECT_0 to shutdown, + 1 to TCP and + 2 to
    // SSL. A new handle needs its own test and a new count in the wait.
    const HANDLE handles[] = {m_shutdown.GetHandle(), m_ConnectionEventTCP.GetHandle(),
                              m_ConnectionEventSSL.GetHandle()};
    CDefaultConfiguration& defaults = CDefaultConfiguration::GetInstance();
    // The phase selects the timeout and the trace text. The SSL event is handled in either phase,
    // so it may arrive before the TCP event has been seen.
    bool sslPhase = false;
    for (;;)
    {
        const wchar_t* phase = sslPhase ? L"SSL" : L"TCP";
        const DWORD timeout = sslPhase ? defaults.GetSSLConnectTimeout() : defaults.GetTCPConnectTimeout();
        // Each pass starts a fresh timeout. With limits of 10 s for TCP and 20 s for SSL, the
        // whole call could take close to 30 s.
        const DWORD result = zbLib::WaitForAny(handles, 3, timeout);
        if (result == WAIT_OBJECT_0)
        {
            TraceError(L"Sync Connect call - Shutdown event");
            return kHrShutdownInProgress;
        }
        if (result == WAIT_OBJECT_0 + 1)
        {
            TraceInfo(L"Sync Connect call - TCP Event fired");
            // Reset before the states are read: a signal that arrives in between stays set and
            // wakes the next wait, where a reset afterwards would erase it.
            m_ConnectionEventTCP.Reset();
            if (IsState(eState_SocketError))
                return HRESULT_FROM_WIN32(static_cast<DWORD>(GetLastSocketError()));
            if (IsState(eState_SocketConnectionEstablished))
                sslPhase = true;
            continue;
        }
        if (result == WAIT_OBJECT_0 + 2)
        {
            TraceInfo(L"Sync Connect call - SSL Event fired");
            m_ConnectionEventSSL.Reset();
            // A rejected certificate ends the handshake with a socket error as well; the
            // rejection is the reason, whichever of the two was recorded first.
            if (IsState(eState_PeerCertVerificationFailed))
                return kHrMutualAuthFailed;
            if (IsState(eState_SocketError))
                return HRESULT_FROM_WIN32(static_cast<DWORD>(GetLastSocketError()));
            if (IsState(eState_SSLConnectionEstablished))
                return S_OK;
            // No deciding state: the context was cleaned up meanwhile, and it never connects.
            if (IsCleanedUp())
            {
                TraceError(L"Sync Connect call - Shutdown event");
                return kHrShutdownInProgress;
            }
            TraceError(L"Sync Connect call - SSL Event fired without a connection state");
            return E_FAIL;
        }
        if (result == WAIT_TIMEOUT)
        {
            TraceError(L"Sync Connect call - Wait timed out %s", phase);
            return kHrTimeout;
        }
        TraceError(L"Sync Connect call - Wait failed %s", phase);
        return E_FAIL;
    }
}

// With store true it saves the session of a finished handshake under the peer's IP address and
// port; with false it offers a saved one, which has to happen before the first SSL_connect step.
// Caching only saves time: PerformSSLHandshake ignores the result, and a failed save leaves the
// connection established.
HRESULT CConnectionContext::HandleClientSessionCaching(bool store)
{
    if (!CDefaultConfiguration::GetInstance().GetSessionCaching())
        return E_FAIL;
    SmartPtr<IBrxBase> base;
    if (!m_pCredentialManager ||
        FAILED(m_pCredentialManager->GetStore(cred::eStore_SessionCache, base.GetAddressOf())) || !base)
    {
        TraceError(L"Failed to get a BrxBase pointer to the Session Cache Store");
        return E_FAIL;
    }
    SmartPtr<cred::ISessionCacheStore> cache;
    if (BRX_FAILED(cache.QueryFrom(base.Get())) || !cache)
    {
        TraceError(L"Failed to get a pointer to the Session Cache Store");
        return E_FAIL;
    }
    if (!m_pSSL || !m_pSSL->WrapperIsValid())
    {
        TraceError(L"Failed to get a pointer to the SSL object");
        return E_FAIL;
    }
    SSL* ssl = m_pSSL->WrapperGetHandle();
    const SmartPtr<zbLib::IString> ip = GetIPAddress();
    const DWORD port = GetPort();
    const std::wstring ipText = IPAddressText(ip.Get());
    HRESULT hr = S_OK;

    if (store)
    {
        // The session is borrowed from the connection and must not be freed on this path, unlike
        // the one fetched from the object cache further down.
        SSL_SESSION* session = SSL_get_session(ssl);
        if (session == nullptr)
            return S_OK;
        // Encoded straight into its memory object: the session holds the master secret, and
        // no other copy of it is left behind.
        const int length = i2d_SSL_SESSION(session, nullptr);
        // The call with a null output only measures, so the memory object can be created in the
        // exact size.
        if (length <= 0)
        {
            TraceError(L"Invalid size returned for the SSL Session data");
            return E_FAIL;
        }
        SmartPtr<zbLib::IMemory> bytes;
        if (BRX_FAILED(zbLib::CreateMemory(static_cast<DWORD>(length), bytes.GetAddressOf())) || !bytes)
        {
            TraceError(L"Failed to create memory object for the session data");
            return E_OUTOFMEMORY;
        }
        // i2d_SSL_SESSION moves the pointer it is given past the written bytes. A separate
        // variable is passed for that reason, and the start is fetched again with GetData when it
        // is needed below.
        unsigned char* out = bytes->GetData();
        if (out == nullptr)
        {
            TraceError(L"Failed to allocate memory for the session data");
            return E_OUTOFMEMORY;
        }
        // The second call must write exactly the measured length; any other result means that the
        // buffer does not hold a complete encoding.
        if (i2d_SSL_SESSION(session, &out) != length)
        {
            TraceError(L"Invalid size returned for the SSL Session data");
            return E_FAIL;
        }
        // The store comes first: if it refuses the bytes, the session object is not remembered for
        // them either.
        hr = cache->Add(ip.Get(), port, bytes.Get(), 0);
        if (FAILED(hr))
        {
            TraceError(L"Failed to add the session to the store for the IP:%s port:%lu combination", ipText,
                       port);
            return hr;
        }
        // The next connection finds these bytes and takes the session without decoding it.
        rsabsafe_lib::sslc_lib::CSessionObjectCache::Remember(bytes->GetData(), static_cast<size_t>(length),
                                                              session);
        return hr;
    }

    SmartPtr<zbLib::IMemory> bytes;
    hr = cache->Get(ip.Get(), port, 0, bytes.GetAddressOf());
    if (FAILED(hr) || !bytes)
    {
        TraceError(L"Failed to find the session from the store for the IP:%s port:%lu combination", ipText,
                   port);
        return FAILED(hr) ? hr : E_FAIL;
    }
    // Returns the session object for these bytes with a reference that this method must release,
    // as both paths below do.
    SSL_SESSION* session =
        rsabsafe_lib::sslc_lib::CSessionObjectCache::Get(bytes->GetData(), bytes->GetSize());
    // Without a session nothing is offered and the handshake runs in full. The store entry is left
    // as it is.
    if (session == nullptr)
    {
        ERR_clear_error();
        return E_FAIL;
    }
    // An entry that is expired or that the toolkit will not take is deleted, so later connections
    // do not try it again. The result is then that of the deletion: S_OK does not prove that a
    // session was offered.
    if (IsExpiredSession(session) || SSL_set_session(ssl, session) != 1)
    {
        SSL_SESSION_free(session);
        ERR_clear_error();
        hr = cache->Delete(ip.Get(), port, 0);
        if (FAILED(hr))
            TraceError(L"Failed to delete the session from the store for the IP:%s port:%lu combination",
                       ipText, port);
        return hr;
    }
    // The connection holds its own reference now.
    SSL_SESSION_free(session);
    // This is an offer, which the server may decline in favour of a full handshake. If it is
    // accepted, IsPeerVerified checks the certificate again.
    TraceInfo(L"Offering the cached session for the IP:%s port:%lu combination", ipText, port);
    return S_OK;
}

bool CConnectionContext::IsExpiredSession(SSL_SESSION* pSession)
{
    if (pSession == nullptr)
    {
        TraceError(L"pSession == NULL");
        return false;
    }
    const int64_t now = UtcNow();
    // Both values are in seconds and are added as 64-bit numbers. A session made at 1000 with a
    // lifetime of 300 ends at 1300: at 1299 it is still usable, at 1300 it has expired.
    const int64_t end = static_cast<int64_t>(SSL_SESSION_get_time(pSession)) +
                        static_cast<int64_t>(SSL_SESSION_get_timeout(pSession));
    if (end <= now)
    {
        TraceInfo(L"Session has expired");
        return true;
    }
    return false;
}

// Gives an empty string until the handshake is established. The I/O lock keeps the TLS object in
// place during the query, and the name is copied into the returned string before the lock is
// released.
std::string CConnectionContext::GetCipherName()
{
    zbLib::CScopedLock io(m_ioLock);
    if (!m_pSSL || !m_pSSL->WrapperIsValid() || !IsState(eState_SSLConnectionEstablished))
        return {};
    const char* name = SSL_get_cipher_name(m_pSSL->WrapperGetHandle());
    return name != nullptr ? name : "";
}

// The deadline is an absolute value on the GetTickCount64 scale, in milliseconds; 0 means that no
// deadline applies.
ULONGLONG CConnectionContext::GetHandshakeDeadline()
{
    bool firstRecord = false;
    return HandshakeDeadline(&firstRecord);
}

// Computes the tick at which an unfinished server handshake must end and reports through
// firstRecord which of the two limits applies, so that CheckHandshakeTimeout can trace the right
// reason.
ULONGLONG CConnectionContext::HandshakeDeadline(bool* firstRecord)
{
    zbLib::CScopedLock guard(m_stateLock);
    *firstRecord = false;
    // The conditions are read together under the state lock. There is no deadline before the
    // handshake starts, after it has ended in success or error, on the client side, without a
    // listening socket or after cleanup.
    if (m_handshakeStart == 0 || !m_bServerSide || m_listenSocket == INVALID_SOCKET ||
        m_states.test(eState_SSLConnectionEstablished) || m_states.test(eState_SocketError) || IsCleanedUp())
        return 0;
    const DWORD whole = CDefaultConfiguration::GetInstance().GetSSLConnectTimeout();
    // Both limits count from the same start, so the first message does not restart the clock. With
    // limits of 5000 and 20000 ms and a start at tick 100000, the deadline is 105000 until that
    // message and 120000 after it. If the whole limit is not the longer one, it applies from the
    // beginning. The flag is atomic because PerformSSLHandshake sets it without the state lock.
    if (!m_firstRecordSeen.load(std::memory_order_acquire) && kFirstRecordTimeoutMs < whole)
    {
        *firstRecord = true;
        return m_handshakeStart + kFirstRecordTimeoutMs;
    }
    return m_handshakeStart + whole;
}

bool CConnectionContext::CheckHandshakeTimeout(bool shutSocket)
{
    bool firstRecord = false;
    const ULONGLONG deadline = HandshakeDeadline(&firstRecord);
    // Reaching the deadline exactly counts as late. The 0 must be tested separately, since any
    // tick count would otherwise lie past it.
    if (deadline == 0 || GetTickCount64() < deadline)
        return false;
    if (firstRecord)
        TraceError(L"No TLS record within %lu ms, closing the connection %ls:%u", kFirstRecordTimeoutMs,
                   IPAddressText(GetIPAddress().Get()), GetPort());
    else
        TraceError(L"SSL Handshake not completed in time, closing the connection %ls:%u",
                   IPAddressText(GetIPAddress().Get()), GetPort());
    // The caller chooses how the timeout takes effect: through AbortConnection, or by recording
    // the error alone. The result is true in both cases and tells the caller to stop the
    // handshake.
    if (shutSocket)
        AbortConnection(static_cast<INT>(WSAETIMEDOUT));
    else
        SetSocketError(static_cast<INT>(WSAETIMEDOUT));
    return true;
}
} // namespace rv::ql
