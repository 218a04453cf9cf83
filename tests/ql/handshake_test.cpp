// TLS handshakes over loopback: between this process and a second machine with its own
// credential and trust list (qltls_peer), against plain OpenSSL peers that do what the
// component's own contexts never do, the connect wait's time-outs, and the client's session
// cache.
#include "config/default_parameter.h"
#include "cred/credential_manager.h"
#include "cred/store_interfaces.h"
#include "platform/win/clock.h"
#include "ql/ql_packet.h"
#include "tests/ql/loopback_fixture.h"
#include "tests/ql/tls_test_support.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace tlstest;
using State = CConnectionContext::EState;
using Clock = std::chrono::steady_clock;

// Serves both as the result the sink hears for a failed connection and, printed as 80004005, as
// the final result in the peer's report.
constexpr HRESULT kSocketFailure = E_FAIL;
constexpr HRESULT kRejected = MakeHresult(0x800704DC);
// A refused certificate shows under two codes: the sink hears kRejected, while the client's
// connect wait returns this one. Tests that expect one in the place of the other would fail.
constexpr HRESULT kMutualAuthFailed = MakeHresult(0x80070575);
constexpr HRESULT kAborted = MakeHresult(0x80072745); // HRESULT_FROM_WIN32(10053)
constexpr HRESULT kTimeout = MakeHresult(0x800705B4);
constexpr HRESULT kShutdown = MakeHresult(0x8007045B);
// The key under which the tests file the peer in the local trust list. ForgetMachine has to be
// given the same value to remove that entry.
constexpr QWORD kPeerMac = 0x020000000001ull;

// A plain TCP socket on loopback, closed when it goes.
class CPlainSocket
{
public:
    CPlainSocket() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    explicit CPlainSocket(int fd) : m_fd(fd) {}
    ~CPlainSocket()
    {
        // A failed socket() leaves -1 here, which must not be closed.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CPlainSocket(const CPlainSocket&) = delete;
    CPlainSocket& operator=(const CPlainSocket&) = delete;
    int Fd() const { return m_fd; }

    // Listens at a port the kernel picks; backlog 0 queues one connection, no more.
    WORD Listen(int backlog)
    {
        // The port stays 0 in the zeroed address, which asks the kernel for a free one, so tests
        // running side by side do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // getsockname comes last because the port is known once bind has chosen it. A failure of
        // any of the three calls returns 0, which is never a port in use, so callers can simply
        // check for 0.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, backlog) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return 0;
        return ntohs(address.sin_port);
    }
    // Blocks until the kernel has finished the TCP handshake. The listener's queue is enough for
    // that; nobody has to call accept.
    bool Connect(WORD port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // True when the peer ended the connection within ms (end of stream or reset).
    bool SeesEnd(DWORD ms)
    {
        // Measured on the steady clock, since a test may have installed a manual clock for the
        // component that stands still during this wait.
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline)
        {
            // Short slices of 20 ms keep the loop coming back to its deadline when nothing
            // arrives.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            // Bytes the peer sent before it ended the connection, such as its answer to a hello,
            // are read and dropped here; the loop then goes on to look for the end behind them.
            char buffer[512];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // 0 is an orderly end of the stream. A negative result with an errno other than
            // EAGAIN, such as a reset, counts as an end too.
            if (got <= 0)
                return got == 0 || errno != EAGAIN;
        }
        return false;
    }

private:
    int m_fd;
};

// Holds what the handshake tests share: this machine's credential, the queues its connections run
// on and the sink that records what they report. Tests end their connections with Cleanup(true)
// themselves, before TearDown drops the queues.
class Handshake : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        qltest::CLiveObjectFixture::SetUp();
        ASSERT_TRUE(LoadMachineCredential(&m_credential));
        m_queues = std::make_unique<CConnectionQueues>();
        m_sink = CRecordingSink::Create();
    }
    void TearDown() override
    {
        // What the fixture holds goes before the base class's TearDown runs, in the reverse of the
        // order in SetUp.
        m_sink.SmartPtrRelease();
        m_queues.reset();
        // A test may have installed its own manual clock; the pointer must not reach the next
        // test.
        win::SetTestClock(nullptr);
        qltest::CLiveObjectFixture::TearDown();
    }

    // The new connection reports to the fixture's sink, so a test that needs events kept apart for
    // several connections calls NewClient with a sink of its own instead.
    SmartPtr<CConnectionContext> Client(WORD port)
    {
        return NewClient(m_credential, *m_queues, m_sink.Get(), port);
    }

    CMachineCredential m_credential;
    std::unique_ptr<CConnectionQueues> m_queues;
    SmartPtr<CRecordingSink> m_sink;
};

// The second machine: its identity and, once serving, what its sink heard.
class CPeerMachine
{
public:
    // Makes its credential (with CryptoType cryptoType when not 0).
    bool MakeIdentity(DWORD cryptoType = 0)
    {
        // A short-lived process of its own: it writes the credential into the directory and exits.
        // Serve later starts another process on the same directory, which is how that one comes to
        // have this identity.
        CPeerProcess process;
        std::vector<std::string> args = {"identity"};
        if (cryptoType != 0)
            args.insert(args.end(), {"--crypto-type", std::to_string(cryptoType)});
        std::string line;
        // Waiting for the exit code as well makes sure the identity is finished before anything is
        // built on it.
        if (!process.Start(m_dir.Path(), args) || !process.ReadLine(&line) || process.Wait() != 0)
            return false;
        // The line has the form "id", machine ID, certificate hash, the last two in hexadecimal.
        // Missing words leave empty strings, which the size checks below turn into a failure.
        std::istringstream words(line);
        std::string tag, id, hash;
        words >> tag >> id >> hash;
        machineID = FromHex(id);
        certHash = FromHex(hash);
        return tag == "id" && machineID.size() == 16 && !certHash.empty();
    }
    // Serves connections, trusting the machine when one is given; the port it listens on.
    WORD Serve(const CMachineCredential* trusted, int connections = 1)
    {
        // Without a machine to trust, the --trust argument is left out, and the peer then rejects
        // whoever connects.
        std::vector<std::string> args = {"serve", "--connections", std::to_string(connections)};
        if (trusted != nullptr)
            args.insert(args.end(), {"--trust", Hex(trusted->machineID) + ":" + Hex(trusted->certHash)});
        std::string line;
        // rfind with position 0 tests for a prefix: the line must begin with "port ". Anything
        // else, or a process that did not start, gives 0.
        if (!m_process.Start(m_dir.Path(), args) || !m_process.ReadLine(&line) || line.rfind("port ", 0) != 0)
            return 0;
        // Skips the five characters of the prefix, so "port 40123" gives 40123. The process keeps
        // running; Report collects its result.
        return static_cast<WORD>(std::stoi(line.substr(5)));
    }
    // Its report lines up to "end", and whether it exited cleanly.
    std::vector<std::string> Report(bool* exitedCleanly)
    {
        std::vector<std::string> lines;
        std::string line;
        // Stops at the end of the output too, so a peer that died early gives a short report
        // instead of a loop without end.
        while (m_process.ReadLine(&line) && line != "end")
            lines.push_back(line);
        *exitedCleanly = m_process.Wait() == 0;
        return lines;
    }

    Bytes machineID;
    Bytes certHash;

private:
    // Declared before the process, so it is destroyed after it: the directory outlives the process
    // that works in it.
    qltest::CTempDir m_dir;
    CPeerProcess m_process;
};

// Builds a line as the peer prints it, for comparison with its report: kSocketFailure with 10053
// gives "error 80004005 10053".
std::string ErrorLine(HRESULT hr, DWORD socketError)
{
    char text[32] = {};
    std::snprintf(text, sizeof text, "error %08X %u", static_cast<unsigned>(hr), socketError);
    return text;
}

// --- Two machines, each with its own credential and trust list ---

TEST_F(Handshake, TwoTrustingMachinesAuthenticateEachOther)
{
    CPeerMachine peer;
    ASSERT_TRUE(peer.MakeIdentity());
    // Two equal IDs would mean that the peer took this machine's credential, and the test would no
    // longer be about two machines.
    ASSERT_NE(peer.machineID, m_credential.machineID);
    // Trust is set up in both directions: here this machine learns the peer, and Serve below hands
    // this machine's ID and hash to the peer.
    ASSERT_TRUE(TrustMachine(kPeerMac, peer.machineID, peer.certHash));
    const WORD port = peer.Serve(&m_credential);
    ASSERT_NE(0, port);

    SmartPtr<CConnectionContext> client = Client(port);
    ASSERT_TRUE(client);
    const CConnectResult result = ConnectAndWait(client.Get());
    EXPECT_EQ(S_OK, result.wait);
    EXPECT_EQ(S_OK, result.handshake);
    EXPECT_TRUE(client->IsState(State::eState_SSLConnectionEstablished));
    EXPECT_TRUE(client->IsState(State::eState_SocketConnectionReadable));
    EXPECT_TRUE(client->IsState(State::eState_SocketConnectionWriteable));
    // The sink is read after the callbacks have been flushed; before that, events may still be on
    // their way.
    ASSERT_TRUE(FlushCallbacks(client.Get()));
    const auto events = m_sink->Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(CRecordingSink::CEvent::Authenticated, events[0].kind);
    // ID and hash must be the peer's own, as its process printed them, not merely some certificate
    // that passed.
    EXPECT_EQ(peer.machineID, events[0].machineID);
    EXPECT_EQ(peer.certHash, events[0].certHash);
    EXPECT_TRUE(events[0].hasAddress);
    EXPECT_TRUE(m_trace->Contains("Authentication Complete, Connection Established"));
    client->Cleanup(true);

    bool clean = false;
    const std::vector<std::string> report = peer.Report(&clean);
    EXPECT_TRUE(clean);
    // The peer's side of the same handshake: it authenticated this machine under its real ID and
    // hash, reported nothing else and finished with success.
    EXPECT_EQ((std::vector<std::string>{
                  "auth " + Hex(m_credential.machineID) + " " + Hex(m_credential.certHash), "done 00000000"}),
              report);
}

TEST_F(Handshake, AServerThatDoesNotTrustTheClientRejectsIt)
{
    CPeerMachine peer;
    ASSERT_TRUE(peer.MakeIdentity());
    // This side does trust the peer, so the one thing that can fail is the peer's check of the
    // client.
    ASSERT_TRUE(TrustMachine(kPeerMac, peer.machineID, peer.certHash));
    const WORD port = peer.Serve(nullptr);
    ASSERT_NE(0, port);

    SmartPtr<CConnectionContext> client = Client(port);
    ASSERT_TRUE(client);
    const CConnectResult result = ConnectAndWait(client.Get());
    EXPECT_EQ(kAborted, result.wait) << "the client hears the server's alert";
    EXPECT_EQ(E_FAIL, result.handshake);
    EXPECT_FALSE(client->IsState(State::eState_SSLConnectionEstablished));
    // The same failure in socket terms; kAborted is this number wrapped as an HRESULT.
    EXPECT_EQ(10053, client->GetLastSocketError());
    ASSERT_TRUE(FlushCallbacks(client.Get()));
    // One error and no rejection: the client's own check of the server passed, and it merely sees
    // the connection fail.
    EXPECT_EQ(std::vector<HRESULT>{kSocketFailure}, m_sink->Errors());
    EXPECT_FALSE(m_sink->Authenticated());
    client->Cleanup(true);

    bool clean = false;
    const std::vector<std::string> report = peer.Report(&clean);
    EXPECT_TRUE(clean);
    EXPECT_EQ((std::vector<std::string>{ErrorLine(kRejected, 0), ErrorLine(kSocketFailure, 10053),
                                        "done 80004005"}),
              report)
        << "the rejecting side reports the rejection first, then the failed connection";
}

// The mirror of the test before: the peer gets this machine's identity, but TrustMachine is not
// called for the peer.
TEST_F(Handshake, AClientThatDoesNotTrustTheServerRejectsIt)
{
    CPeerMachine peer;
    ASSERT_TRUE(peer.MakeIdentity());
    const WORD port = peer.Serve(&m_credential);
    ASSERT_NE(0, port);

    SmartPtr<CConnectionContext> client = Client(port);
    ASSERT_TRUE(client);
    const CConnectResult result = ConnectAndWait(client.Get());
    EXPECT_EQ(kMutualAuthFailed, result.wait) << "the rejection, not the aborted handshake it causes";
    EXPECT_EQ(E_FAIL, result.handshake);
    // This state is what sets a rejection by this side apart from a connection that broke for
    // another reason.
    EXPECT_TRUE(client->IsState(State::eState_PeerCertVerificationFailed));
    EXPECT_FALSE(client->IsState(State::eState_SSLConnectionEstablished));
    ASSERT_TRUE(FlushCallbacks(client.Get()));
    // The order matters: the sink must hear the cause before the failed connection that follows
    // from it.
    EXPECT_EQ((std::vector<HRESULT>{kRejected, kSocketFailure}), m_sink->Errors());
    EXPECT_FALSE(m_sink->Authenticated());
    client->Cleanup(true);

    bool clean = false;
    const std::vector<std::string> report = peer.Report(&clean);
    EXPECT_TRUE(clean);
    // The server did not reject anyone, so its report has the broken connection alone, without a
    // line for kRejected.
    EXPECT_EQ((std::vector<std::string>{ErrorLine(kSocketFailure, 10053), "done 80004005"}), report);
}

// Each machine hashed its certificate with its own digest when they paired: SHA-256 there,
// SHA-1 here. Each side must check the other's certificate with the other's digest.
TEST_F(Handshake, MachinesWithDifferentDigestsConnect)
{
    CPeerMachine peer;
    // 3 is the crypto type under which the peer hashes its certificate with SHA-256; the sizes
    // checked next, 32 and 20 bytes, prove that the two digests really differ. With equal digests
    // the test would pass without showing anything.
    ASSERT_TRUE(peer.MakeIdentity(3));
    ASSERT_EQ(32u, peer.certHash.size());
    ASSERT_EQ(20u, m_credential.certHash.size());
    ASSERT_TRUE(TrustMachine(kPeerMac, peer.machineID, peer.certHash));
    const WORD port = peer.Serve(&m_credential);
    ASSERT_NE(0, port);

    SmartPtr<CConnectionContext> client = Client(port);
    ASSERT_TRUE(client);
    EXPECT_EQ(S_OK, ConnectAndWait(client.Get()).wait);
    // The hash the connection keeps for its peer has the peer's digest length, 32 bytes, not this
    // machine's 20.
    EXPECT_EQ(peer.certHash, ToBytes(client->GetCertHash().Get()));
    client->Cleanup(true);

    bool clean = false;
    const std::vector<std::string> report = peer.Report(&clean);
    EXPECT_TRUE(clean);
    EXPECT_EQ((std::vector<std::string>{
                  "auth " + Hex(m_credential.machineID) + " " + Hex(m_credential.certHash), "done 00000000"}),
              report);
}

// --- Peers that the component's own contexts never are ---

TEST_F(Handshake, OfPlainClientsOnlyATrustedMachineOverTLS12Connects)
{
    CTestIdentity identity = MakeTestIdentity();
    // The list holds the plain client's certificate, so the cases below fail for what they offer
    // and not for an unknown machine.
    ASSERT_TRUE(TrustMachine(kPeerMac, identity.machineID, identity.sha1));
    struct Case
    {
        const char* what;
        CRawTlsConfig config;
        bool connects;
    };
    // The first case is the control: it differs from the refused ones in just the property under
    // test. @SECLEVEL=0 lets the plain client offer suites and versions that its own OpenSSL would
    // otherwise hold back; without it the failure would be the client's doing and prove nothing
    // about the component.
    const Case cases[] = {
        {"a trusted machine's certificate", {"DEFAULT", identity.cert.get(), false}, true},
        {"no certificate", {"DEFAULT", nullptr, false}, false},
        {"anonymous suites only", {"aNULL:@SECLEVEL=0", nullptr, false}, false},
        {"unencrypted suites only", {"eNULL:@SECLEVEL=0", identity.cert.get(), false}, false},
        {"TLS 1.3 only", {"DEFAULT", identity.cert.get(), false, TLS1_3_VERSION, TLS1_3_VERSION}, false},
        {"TLS 1.1 at most", {"DEFAULT:@SECLEVEL=0", identity.cert.get(), false, 0, TLS1_1_VERSION}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A fresh sink for every case, so that an event of an earlier case cannot satisfy a later
        // check.
        SmartPtr<CRecordingSink> sink = CRecordingSink::Create();
        WORD port = 0;
        SmartPtr<CConnectionContext> listener = NewListener(m_credential, *m_queues, sink.Get(), &port);
        ASSERT_TRUE(listener);
        bool clientCompleted = false;
        // The plain client blocks in its handshake, so it needs a thread of its own while this one
        // accepts and drives the server side.
        std::thread rawClient([&] { clientCompleted = RunRawTlsClient(port, c.config); });
        SmartPtr<CConnectionContext> accepted = AcceptConnection(listener.Get(), m_credential, *m_queues);
        ASSERT_TRUE(accepted);
        // Runs the accepted side's handshake steps; Join gives the result they ended with.
        CHandshakeDriver driver(accepted.Get());
        const HRESULT hr = driver.Join();
        // Joined before clientCompleted is read, which makes the plain bool safe to share between
        // the two threads.
        rawClient.join();
        EXPECT_EQ(c.connects ? S_OK : E_FAIL, hr);
        EXPECT_EQ(c.connects, accepted->IsState(State::eState_SSLConnectionEstablished));
        // Both ends must agree. In TLS 1.2 a client completes after the server's last message, so
        // it cannot believe in a connection that the server refused.
        EXPECT_EQ(c.connects, clientCompleted);
        ASSERT_TRUE(FlushCallbacks(accepted.Get()));
        EXPECT_EQ(c.connects, sink->Authenticated());
        if (!c.connects)
        {
            // A refusal must reach the sink as an error and not pass in silence.
            EXPECT_FALSE(sink->Errors().empty());
        }
        accepted->Cleanup(true);
        listener->Cleanup(true);
    }
}

TEST_F(Handshake, OfPlainServersOnlyATrustedMachineOverTLS12Connects)
{
    CTestIdentity identity = MakeTestIdentity();
    ASSERT_TRUE(TrustMachine(kPeerMac, identity.machineID, identity.sha1));
    struct Case
    {
        const char* what;
        CRawTlsConfig config;
        bool connects;
    };
    // The same refusals with the roles turned round. There is no case of a trusted suite without a
    // certificate, since a server can do without one just in the anonymous suites.
    const Case cases[] = {
        {"a trusted machine's certificate", {"DEFAULT", identity.cert.get(), true}, true},
        {"no certificate, anonymous suites", {"aNULL:@SECLEVEL=0", nullptr, true}, false},
        {"unencrypted suites only", {"eNULL:@SECLEVEL=0", identity.cert.get(), true}, false},
        {"TLS 1.3 only", {"DEFAULT", identity.cert.get(), true, TLS1_3_VERSION, TLS1_3_VERSION}, false},
        {"TLS 1.1 at most", {"DEFAULT:@SECLEVEL=0", identity.cert.get(), true, 0, TLS1_1_VERSION}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SmartPtr<CRecordingSink> sink = CRecordingSink::Create();
        CRawTlsServer server(c.config);
        ASSERT_NE(0, server.Port());
        SmartPtr<CConnectionContext> client = NewClient(m_credential, *m_queues, sink.Get(), server.Port());
        ASSERT_TRUE(client);
        const CConnectResult result = ConnectAndWait(client.Get());
        // All the refused cases end alike for the waiting client: the handshake is broken off,
        // long before a time-out.
        EXPECT_EQ(c.connects ? S_OK : kAborted, result.wait);
        EXPECT_EQ(c.connects, client->IsState(State::eState_SSLConnectionEstablished));
        ASSERT_TRUE(FlushCallbacks(client.Get()));
        EXPECT_EQ(c.connects, sink->Authenticated());
        client->Cleanup(true);
        // The server counts on its own thread and may lag behind the client, so its counter is
        // read after it has finished this handshake.
        ASSERT_TRUE(server.WaitForHandshakes(1));
        EXPECT_EQ(c.connects ? 1 : 0, server.Completed());
    }
}

// Only the strong crypto type offers suites beyond AES and SHA-1 (here ChaCha20).
TEST_F(Handshake, TheCipherListFollowsTheCryptoType)
{
    CTestIdentity identity = MakeTestIdentity();
    ASSERT_TRUE(TrustMachine(kPeerMac, identity.machineID, identity.sha1));
    struct Case
    {
        DWORD cryptoType;
        bool connects;
    };
    // 3 is the strong type. 0 and 7 behave as 2 does here: a value other than 3 must not widen the
    // list.
    const Case cases[] = {{2, false}, {0, false}, {7, false}, {3, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.cryptoType);
        // Set before the client is made, and a new client is made for every case, so each one is
        // built under its own crypto type.
        ASSERT_TRUE(SetCryptoType(c.cryptoType));
        // The server accepts this one suite, so the handshake succeeds exactly when the client's
        // list has it.
        CRawTlsServer server(CRawTlsConfig{"ECDHE-RSA-CHACHA20-POLY1305", identity.cert.get(), true});
        SmartPtr<CConnectionContext> client = Client(server.Port());
        ASSERT_TRUE(client);
        EXPECT_EQ(c.connects ? S_OK : kAborted, ConnectAndWait(client.Get()).wait);
        client->Cleanup(true);
    }
}

// --- The connect wait ---

TEST_F(Handshake, AListenerThatNeverAcceptsTimesOutInTheTCPPhase)
{
    // 300 ms in place of the usual seconds keeps the test short; the wait below runs in real time.
    ASSERT_TRUE(SetParameter(rv::ql::eParam_SyncConnectTimeoutTCP, 300));
    CPlainSocket listener;
    const WORD port = listener.Listen(0);
    ASSERT_NE(0, port);
    // Its one place in the queue is taken: the next connect stays unanswered.
    CPlainSocket filler;
    ASSERT_TRUE(filler.Connect(port));

    SmartPtr<CConnectionContext> client = Client(port);
    ASSERT_TRUE(client);
    const auto start = Clock::now();
    const CConnectResult result = ConnectAndWait(client.Get());
    EXPECT_EQ(kTimeout, result.wait);
    // The bound lies well above the 300 ms set, to allow for a slow machine, but below the 5 s the
    // time-out would otherwise be.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(m_trace->Contains("Sync Connect call - Wait timed out TCP", qltest::kError));
    // Shows that the wait ended in its first phase: not even the TCP connection came about.
    EXPECT_FALSE(client->IsState(State::eState_SocketConnectionEstablished));
    client->Cleanup(true);
}

TEST_F(Handshake, AServerThatNeverSpeaksTLSTimesOutInTheSSLPhase)
{
    ASSERT_TRUE(SetParameter(rv::ql::eParam_SyncConnectTimeoutSSL, 300));
    CPlainSocket listener;
    // With room in the queue the kernel completes the connection although nobody accepts it. The
    // client so gets past the TCP phase and waits for TLS bytes that never come.
    const WORD port = listener.Listen(4);
    ASSERT_NE(0, port);

    SmartPtr<CConnectionContext> client = Client(port);
    ASSERT_TRUE(client);
    const CConnectResult result = ConnectAndWait(client.Get());
    EXPECT_EQ(kTimeout, result.wait);
    // Together with the next line this proves the order of the phases: the TCP wait succeeded and
    // the TLS wait is the one that ran out.
    EXPECT_TRUE(m_trace->Contains("Sync Connect call - TCP Event fired"));
    EXPECT_TRUE(m_trace->Contains("Sync Connect call - Wait timed out SSL", qltest::kError));
    EXPECT_FALSE(client->IsState(State::eState_SSLConnectionEstablished));
    client->Cleanup(true);
}

// A peer that connects and says nothing, or sends its hello and then nothing, must not hold its
// place for ever: the first record has a few seconds, the whole handshake the TLS time-out.
struct CDeadlineCase
{
    const char* name;
    bool sendsHello;
    // The time-out configured for the whole handshake, in milliseconds; the field after it is the
    // deadline that must result, counted from the acceptance.
    DWORD tlsTimeout;
    DWORD deadline;
    const char* trace;
};

void PrintTo(const CDeadlineCase& c, std::ostream* os)
{
    *os << c.name;
}

// Takes WithParamInterface and not TestWithParam because Handshake already derives from gtest's
// Test class, which must not be inherited twice.
class HandshakeDeadline : public Handshake, public ::testing::WithParamInterface<CDeadlineCase>
{
};

TEST_P(HandshakeDeadline, EndsTheConnectionAtItsDeadline)
{
    const CDeadlineCase& c = GetParam();
    win::CManualClock clock;
    // From here on the component's time moves just when the test advances it, which allows a check
    // to the millisecond without waiting.
    win::SetTestClock(&clock);
    // Set before the connection is accepted, since its deadline is worked out from this value.
    ASSERT_TRUE(SetParameter(rv::ql::eParam_SyncConnectTimeoutSSL, c.tlsTimeout));
    WORD port = 0;
    SmartPtr<CConnectionContext> listener = NewListener(m_credential, *m_queues, m_sink.Get(), &port);
    ASSERT_TRUE(listener);
    CPlainSocket peer;
    ASSERT_TRUE(peer.Connect(port));
    SmartPtr<CConnectionContext> accepted = AcceptConnection(listener.Get(), m_credential, *m_queues);
    ASSERT_TRUE(accepted);
    if (c.sendsHello)
    {
        const Bytes hello = ClientHello();
        ASSERT_FALSE(hello.empty());
        ASSERT_EQ(static_cast<ssize_t>(hello.size()),
                  ::send(peer.Fd(), hello.data(), hello.size(), MSG_NOSIGNAL));
        // The step reads the hello when it has come whole, and answers it.
        const auto until = Clock::now() + std::chrono::seconds(5);
        // The loop ends when the deadline has changed from that of the first record to that of the
        // whole handshake. Its own limit of 5 s is real time, because the manual clock stands
        // still; a hello that is never taken fails the ASSERT after the loop instead of hanging
        // the test.
        while (accepted->GetHandshakeDeadline() != GetTickCount64() + c.deadline && Clock::now() < until)
        {
            // 1 means that the handshake is still under way and waits for more from the peer.
            EXPECT_EQ(1, accepted->PerformSSLHandshake());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    else
        EXPECT_EQ(1, accepted->PerformSSLHandshake()) << "waiting for the client's hello";
    // The clock has not moved since the acceptance, so the deadline can be compared exactly: for
    // the silent peer it is the present tick plus 3000.
    ASSERT_EQ(GetTickCount64() + c.deadline, accepted->GetHandshakeDeadline());

    // The last millisecond before the deadline must still leave the connection alone; the next one
    // must end it. For the silent peer that is 2999 and 3000.
    clock.AdvanceMilliseconds(c.deadline - 1);
    EXPECT_FALSE(accepted->CheckHandshakeTimeout());
    EXPECT_FALSE(accepted->IsState(State::eState_SocketError));
    clock.AdvanceMilliseconds(1);
    EXPECT_TRUE(accepted->CheckHandshakeTimeout());
    EXPECT_TRUE(accepted->IsState(State::eState_SocketError));
    EXPECT_TRUE(accepted->IsState(State::eState_SocketConnectionClosing));
    // The time-out has a socket error of its own, 10060, which keeps it apart from the 10053 of a
    // connection broken off.
    EXPECT_EQ(10060, accepted->GetLastSocketError());
    EXPECT_TRUE(m_trace->Contains(c.trace, qltest::kError));
    EXPECT_TRUE(peer.SeesEnd(2000)) << "the connection is ended, not just marked";
    // A step that comes after the time-out must fail and not take the handshake up again; the
    // deadline is cleared to 0.
    EXPECT_EQ(E_FAIL, accepted->PerformSSLHandshake());
    EXPECT_EQ(0u, accepted->GetHandshakeDeadline());
    ASSERT_TRUE(FlushCallbacks(accepted.Get()));
    const auto events = m_sink->Events();
    // One event, although both the time-out check and the step after it failed: the failure is
    // reported once.
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(kSocketFailure, events[0].result);
    EXPECT_EQ(10060u, events[0].socketError);
    accepted->Cleanup(true);
    listener->Cleanup(true);
}

// While nothing has come, the nearer limit counts. With 5000 ms for the handshake that is the 3000
// ms for the first record; with 2000 ms it is the handshake's own limit, and the message names
// that one. After a hello the first limit no longer applies and the full 5000 ms hold.
INSTANTIATE_TEST_SUITE_P(Table, HandshakeDeadline,
                         ::testing::Values(CDeadlineCase{"Silent", false, 5000,
                                                         CConnectionContext::kFirstRecordTimeoutMs,
                                                         "No TLS record within 3000 ms"},
                                           CDeadlineCase{"HelloThenNothing", true, 5000, 5000,
                                                         "SSL Handshake not completed in time"},
                                           CDeadlineCase{"SilentWithAShortTimeOut", false, 2000, 2000,
                                                         "SSL Handshake not completed in time"}),
                         [](const ::testing::TestParamInfo<CDeadlineCase>& info)
                         { return std::string(info.param.name); });

// The deadline must also hold when no timer looks at it: CheckHandshakeTimeout is never called
// here, and the step itself has to notice.
TEST_F(Handshake, AHandshakeStepAfterTheDeadlineEndsTheConnection)
{
    win::CManualClock clock;
    win::SetTestClock(&clock);
    ASSERT_TRUE(SetParameter(rv::ql::eParam_SyncConnectTimeoutSSL, 1000));
    WORD port = 0;
    SmartPtr<CConnectionContext> listener = NewListener(m_credential, *m_queues, m_sink.Get(), &port);
    CPlainSocket trickling;
    ASSERT_TRUE(trickling.Connect(port));
    SmartPtr<CConnectionContext> accepted = AcceptConnection(listener.Get(), m_credential, *m_queues);
    ASSERT_TRUE(accepted);
    // Exactly the time-out set above, so the deadline has been reached when the step runs.
    clock.AdvanceMilliseconds(1000);
    // One byte of a record header: data arrives, but the handshake never gets anywhere.
    ASSERT_EQ(1, ::send(trickling.Fd(), "\x16", 1, MSG_NOSIGNAL));
    EXPECT_EQ(E_FAIL, accepted->PerformSSLHandshake());
    EXPECT_EQ(10060, accepted->GetLastSocketError());
    // The peer sees the end although it was still sending: data that arrives does not extend the
    // deadline.
    EXPECT_TRUE(trickling.SeesEnd(2000));
    accepted->Cleanup(true);
    listener->Cleanup(true);
}

TEST_F(Handshake, AShutdownEndsAConnectWaitAtOnce)
{
    CPlainSocket listener;
    const WORD port = listener.Listen(0);
    CPlainSocket filler;
    // Fills the listener's queue, so the client's connect stays open and the wait can be ended by
    // the shutdown alone.
    ASSERT_TRUE(filler.Connect(port));
    SmartPtr<CConnectionContext> client = Client(port);
    ASSERT_TRUE(client);
    std::thread shutdown(
        [&]
        {
            // Gives the main thread time to enter the wait, so that the shutdown meets a wait
            // under way.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            // Called from another thread while this context is being waited on; the wait must wake
            // up and return kShutdown.
            client->Cleanup(false);
        });
    const auto start = Clock::now();
    const HRESULT hr = client->WaitForSecureConnection();
    const auto waited = Clock::now() - start;
    // Joined before anything is checked, so the thread no longer uses the client when it is
    // cleaned up for good below.
    shutdown.join();
    EXPECT_EQ(kShutdown, hr);
    EXPECT_LT(waited, std::chrono::milliseconds(2000)) << "not the 5 s of the TCP time-out";
    EXPECT_TRUE(m_trace->Contains("Sync Connect call - Shutdown event", qltest::kError));
    client->Cleanup(true);
}

TEST_F(Handshake, TheServerSideDoesNotWait)
{
    WORD port = 0;
    SmartPtr<CConnectionContext> listener = NewListener(m_credential, *m_queues, m_sink.Get(), &port);
    ASSERT_TRUE(listener);
    // A listener has no connection of its own to wait for, so it gets S_OK at once, with no peer
    // in sight.
    EXPECT_EQ(S_OK, listener->WaitForSecureConnection());
    listener->Cleanup(true);
}

// --- The client's session cache ---

class SessionCache : public Handshake
{
protected:
    void SetUp() override
    {
        Handshake::SetUp();
        // Sessions age by this clock. As a member it outlives the test body, and the base class's
        // TearDown uninstalls it before it is destroyed.
        win::SetTestClock(&m_clock);
        m_identity = MakeTestIdentity();
        ASSERT_TRUE(TrustMachine(kPeerMac, m_identity.machineID, m_identity.sha1));
        // One server for the whole test: a session can be resumed just with the server that issued
        // it, and the cache entry is filed under its port.
        m_server = std::make_unique<CRawTlsServer>(CRawTlsConfig{"DEFAULT", m_identity.cert.get(), true});
        ASSERT_NE(0, m_server->Port());
    }
    void TearDown() override
    {
        // The server goes first, while the rest of the fixture still stands.
        m_server.reset();
        Handshake::TearDown();
    }

    // One connection to the server; the wait's result.
    HRESULT ConnectOnce()
    {
        // A new context every time, so whatever carries over from one connection to the next must
        // come from the session store.
        SmartPtr<CConnectionContext> client = Client(m_server->Port());
        if (!client)
            return E_POINTER;
        const HRESULT hr = ConnectAndWait(client.Get()).wait;
        // The events have to be in the sink before the connection goes, since the tests count them
        // over several connections.
        FlushCallbacks(client.Get());
        client->Cleanup(true);
        return hr;
    }
    // Asks the store itself, with the address and port the client connected to, so the answer does
    // not depend on trace lines or on the server's view.
    bool Cached()
    {
        SmartPtr<rv::ql::cred::ICredentialManager> manager;
        manager.Attach(rv::ql::cred::CCredentialManager::Instance());
        SmartPtr<IBrxBase> base;
        SmartPtr<rv::ql::cred::ISessionCacheStore> store;
        SmartPtr<zbLib::IString> ip;
        SmartPtr<zbLib::IMemory> session;
        // Each step uses what the one before it filled in, so the chain must stop at the first
        // failure. A lookup that succeeds but gives no session counts as not cached.
        return SUCCEEDED(manager->GetStore(rv::ql::cred::eStore_SessionCache, base.GetAddressOf())) &&
               BRX_SUCCEEDED(store.QueryFrom(base.Get())) &&
               BRX_SUCCEEDED(zbLib::CreateString("127.0.0.1", ip.GetAddressOf())) &&
               SUCCEEDED(store->Get(ip.Get(), m_server->Port(), 0, session.GetAddressOf())) && session;
    }

    win::CManualClock m_clock;
    CTestIdentity m_identity;
    std::unique_ptr<CRawTlsServer> m_server;
};

TEST_F(SessionCache, TheFirstConnectionStoresASessionAndTheNextResumesIt)
{
    ASSERT_EQ(S_OK, ConnectOnce());
    // The first connection looks in the store as well and finds nothing, which is traced as an
    // error but does not stop it.
    EXPECT_TRUE(m_trace->Contains("Failed to find the session from the store", qltest::kError));
    EXPECT_TRUE(Cached());
    EXPECT_EQ(0, m_server->Resumed());

    // Without this the lines of the first connection could satisfy the checks on the second.
    m_trace->Clear();
    ASSERT_EQ(S_OK, ConnectOnce());
    ASSERT_TRUE(m_server->WaitForHandshakes(2));
    EXPECT_EQ(1, m_server->Resumed()) << "the cached session was offered and taken";
    EXPECT_TRUE(m_trace->Contains("Offering the cached session"));
    // A resumed TLS 1.2 handshake carries no certificate, so the component has to check the one
    // kept with the session; otherwise a resumption would skip the trust list.
    EXPECT_TRUE(m_trace->Contains("Resumed session: verifying the peer certificate again"));
    EXPECT_TRUE(m_trace->Contains("Peer Certificate verification succeeded"));
    // Both connections were reported as events and none of them as an error: the sink sees no
    // difference between a full and a resumed handshake.
    EXPECT_EQ(2u, m_sink->Events().size());
    EXPECT_TRUE(m_sink->Errors().empty());
}

TEST_F(SessionCache, AResumedSessionOfAMachineNoLongerTrustedIsRefused)
{
    ASSERT_EQ(S_OK, ConnectOnce());
    // The session stays in the store; just the trust is withdrawn. This is the case the second
    // check of the certificate exists for.
    ASSERT_TRUE(ForgetMachine(kPeerMac));
    m_trace->Clear();
    const HRESULT hr = ConnectOnce();
    EXPECT_EQ(kMutualAuthFailed, hr) << "the rejection, not the aborted handshake it causes";
    ASSERT_TRUE(m_server->WaitForHandshakes(2));
    EXPECT_EQ(1, m_server->Resumed()) << "the toolkit's handshake itself succeeded";
    EXPECT_TRUE(
        m_trace->Contains("Failed to find the peer machine's ID and cert hash in the local Auth Store"));
    const std::vector<HRESULT> errors = m_sink->Errors();
    ASSERT_FALSE(errors.empty());
    // As in a full handshake, the rejection comes ahead of the errors that follow from it.
    EXPECT_EQ(kRejected, errors.front());
    // The sink has heard both connections, so the events are counted: the one from before the
    // trust was withdrawn must remain the single success.
    size_t authenticated = 0;
    for (const auto& event : m_sink->Events())
        authenticated += event.kind == CRecordingSink::CEvent::Authenticated ? 1 : 0;
    EXPECT_EQ(1u, authenticated) << "only the first connection was established";
}

TEST_F(SessionCache, AnExpiredSessionIsDeletedAndNotOffered)
{
    ASSERT_EQ(S_OK, ConnectOnce());
    // Makes sure there is something to expire; otherwise "not offered" below would hold for an
    // empty store too.
    ASSERT_TRUE(Cached());
    // Past the session time-out (7200 s), with room for the second the session was made in.
    m_clock.AdvanceUtcSeconds(7200 + 60);
    m_trace->Clear();
    ASSERT_EQ(S_OK, ConnectOnce());
    ASSERT_TRUE(m_server->WaitForHandshakes(2));
    // Tells an expired session from one that was never found, which would also lead to a full
    // handshake.
    EXPECT_TRUE(m_trace->Contains("Session has expired"));
    EXPECT_FALSE(m_trace->Contains("Offering the cached session"));
    EXPECT_EQ(0, m_server->Resumed()) << "a full handshake instead";
    EXPECT_TRUE(Cached()) << "the new connection's session replaces it";
}

TEST_F(SessionCache, NothingIsCachedWhileCachingIsOff)
{
    // Switched off before the first connection, so neither storing nor looking up may happen.
    ASSERT_TRUE(SetBoolParameter(rv::ql::eParam_SSLCachingMode, false));
    ASSERT_EQ(S_OK, ConnectOnce());
    // The second connection would show a session kept anywhere: the server would count it as
    // resumed.
    ASSERT_EQ(S_OK, ConnectOnce());
    EXPECT_FALSE(Cached());
    EXPECT_EQ(0, m_server->Resumed());
}

// Renegotiation over connections run by the connection manager.
class Renegotiation : public exchangetest::CLoopbackFixture
{
};

// The peer proved who it is in the handshake: a server that asks for a renegotiation later
// (which could show another certificate) is refused; what it does then is its own business.
TEST_F(Renegotiation, AServerCannotRenegotiateWithTheClient)
{
    CTestIdentity identity = MakeTestIdentity();
    // The server must be trusted, or the connection would fail in its first handshake and never
    // come to a renegotiation.
    ASSERT_TRUE(TrustMachine(kPeerMac, identity.machineID, identity.sha1));
    CRawTlsConfig config{"DEFAULT", identity.cert.get(), false};
    config.renegotiate = true;
    CRawTlsServer server(config);
    ASSERT_NE(0, server.Port());
    std::unique_ptr<rv::ql::CQLObjectBase> client = exchangetest::MakeNode(kPeerMac, server.Port());
    // The manager runs this connection, so it goes on reading after the handshake; the server's
    // request arrives then, and a client that had stopped reading would never answer it.
    ASSERT_EQ(S_OK, Manager().StartClient(client.get(), m_clientSink.Get()));
    ASSERT_TRUE(server.WaitForHandshakes(1));
    ASSERT_TRUE(
        exchangetest::WaitUntil([&] { return server.Renegotiated() + server.RenegotiationsRefused() > 0; }))
        << "the client answered the hello request";
    // The wait above ends on either outcome, so these two lines decide which one it was.
    EXPECT_EQ(0, server.Renegotiated());
    EXPECT_EQ(1, server.RenegotiationsRefused());
}

// The component never touches the host's signal handling: a send to a peer that went away
// fails instead of raising SIGPIPE. The peer resets the connection after its handshake; the
// send that follows meets a socket that is gone (EPIPE), on this thread, where SIGPIPE is held
// back so that one raised would show as pending.
TEST_F(Handshake, TheHostsSignalHandlingIsLeftAsItWas)
{
    // The struct keyword is needed here, because a function of the same name hides the type.
    struct sigaction before
    {
    };
    ASSERT_EQ(0, ::sigaction(SIGPIPE, nullptr, &before));
    CTestIdentity identity = MakeTestIdentity();
    ASSERT_TRUE(TrustMachine(kPeerMac, identity.machineID, identity.sha1));
    SslCtxPtr serverContext(SSL_CTX_new(TLS_server_method()));
    ASSERT_TRUE(serverContext);
    // The component connects over TLS 1.2, so the peer is held to that version.
    SSL_CTX_set_max_proto_version(serverContext.get(), TLS1_2_VERSION);
    SSL_CTX_set_security_level(serverContext.get(), 1);
    ASSERT_EQ(1, SSL_CTX_use_certificate(serverContext.get(), identity.cert.get()));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey(serverContext.get(), TestKey()));
    CPlainSocket listener;
    const WORD port = listener.Listen(1);
    ASSERT_NE(0, port);

    SmartPtr<CConnectionContext> client = Client(port);
    ASSERT_TRUE(client);
    int accepted = -1;
    // The handshake is done by hand on a bare descriptor, because the test needs that descriptor
    // afterwards to reset the connection.
    std::thread peer(
        [&]
        {
            accepted = ::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0)
                return;
            // Bounds each read in SSL_accept to ten seconds, so that a client that fails does not
            // leave the join below waiting for ever.
            timeval timeout{10, 0};
            ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            SSL* ssl = SSL_new(serverContext.get());
            SSL_set_fd(ssl, accepted);
            SSL_accept(ssl);
            // SSL_set_fd leaves the descriptor to its owner, so this frees the TLS state but keeps
            // the socket open. Nothing is sent either, since SSL_shutdown is not called.
            SSL_free(ssl);
            ERR_clear_error();
        });
    const HRESULT connected = ConnectAndWait(client.Get()).wait;
    // Joined before the ASSERTs, which return from the test on failure: a thread still joinable at
    // that point would end the whole process.
    peer.join();
    ASSERT_EQ(S_OK, connected);
    ASSERT_GE(accepted, 0);
    // The peer goes away at once: a reset, no close notification.
    const linger reset{1, 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(accepted);
    // The reset makes the client's socket readable. Waiting for it here removes the race in which
    // the send would still go out to a living connection.
    pollfd gone{client->GetSocketHandle(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&gone, 1, 10000)) << "the reset arrived";

    sigset_t pipe;
    sigset_t previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The former mask is kept, because this thread goes on to run other tests and must get it
    // back.
    ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &pipe, &previous));
    rv::ql::CQLPacket packet;
    zbLib::CByteBuffer header;
    SmartPtr<zbLib::IMemory> payload = MakeMemory(Bytes(64, 'x'));
    ASSERT_EQ(S_OK,
              packet.Marshal(rv::ql::CQLPacket::kMessageTypeRequest, 1, BRX_S_OK, payload.Get(), header));
    // The send queue takes header and payload apart, so the payload is fetched back from the
    // packet that was marshalled.
    SmartPtr<zbLib::IMemory> carried;
    packet.GetPayload(carried.GetAddressOf());
    client->AddToSendQueue(1, header, carried.Get(), false);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // Read before the signal is taken off again below, since that would erase the evidence.
    const bool raised = sigismember(&pending, SIGPIPE) == 1;
    if (raised)
    {
        // A zero time-out takes the pending signal and returns at once. Left pending, it would be
        // delivered when the old mask comes back, and its default action ends the process before
        // the test could report the failure.
        const timespec none{0, 0};
        ::sigtimedwait(&pipe, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_FALSE(raised) << "the send raised SIGPIPE";
    // Proves that the send really met a dead socket; a send that had succeeded would raise no
    // signal either, and the check above would be empty.
    EXPECT_TRUE(m_trace->Contains("errno=32", qltest::kError)) << "the send met the closed socket (EPIPE)";
    EXPECT_TRUE(client->IsState(State::eState_SocketError));

    client->Cleanup(true);
    struct sigaction after
    {
    };
    // Read after the cleanup, so the comparison covers the connection's whole life, its end
    // included.
    ASSERT_EQ(0, ::sigaction(SIGPIPE, nullptr, &after));
    EXPECT_EQ(before.sa_handler, after.sa_handler);
}
} // namespace
