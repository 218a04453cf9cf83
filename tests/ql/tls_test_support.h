// What the connection tests share: the machine's credential and trust list in the current
// state directory, the work queues that carry the contexts' callbacks, a recording sink, a
// driver that stands in for the network-event thread and the I/O passes (it polls a
// context's socket and calls the handshake step), certificates made on the spot, plain
// OpenSSL peers, and a second machine run as its own process (qltls_peer).
#pragma once

#include "core/object_impl.h"
#include "core/queue_broker.h"
#include "core/work_item_pool.h"
#include "ql/connection_context.h"
#include "qlmod/connection_callback.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tlstest
{
using Bytes = std::vector<BYTE>;
using rv::SmartPtr;
using rv::ql::CConnectionContext;

std::string Hex(const Bytes& bytes);
Bytes FromHex(const std::string& text);
Bytes ToBytes(zbLib::IMemory* memory);
SmartPtr<zbLib::IMemory> MakeMemory(const Bytes& bytes);

// Seconds since 1970 of the component's UTC clock (the test clock when one is installed).
int64_t UtcNow();

// Configuration 1 with its defaults, made when it is not there yet, and loaded into the
// default configuration.
bool EnsureDefaultConfiguration();
// Sets one parameter of configuration 1 (of the type it is stored as) and loads it again.
bool SetParameter(DWORD key, DWORD value);
bool SetByteParameter(DWORD key, BYTE value);
bool SetBoolParameter(DWORD key, bool value);
// The CryptoType setting; the default configuration reads it again when configuration 1
// exists.
bool SetCryptoType(DWORD cryptoType);

// The machine's credential as the connection manager hands it to its contexts: key and
// certificate sealed as stored, and the identity a peer enters in its trust list.
struct CMachineCredential
{
    SmartPtr<zbLib::IMemory> key;
    SmartPtr<zbLib::IMemory> cert;
    Bytes machineID;
    Bytes certHash;
};
// Creates configuration 1 and the credential when they are missing; false on any failure.
bool LoadMachineCredential(CMachineCredential* out);

// The trust list of this state directory.
bool TrustMachine(QWORD mac, const Bytes& machineID, const Bytes& certHash);
bool ForgetMachine(QWORD mac);

// The pool and broker the contexts' queues come from. Destroying it runs or aborts what the
// queues still hold, so that no callback outlives a test.
class CConnectionQueues
{
public:
    CConnectionQueues();
    ~CConnectionQueues();
    rv::utils::CQueueBroker* Broker() { return &m_broker; }

private:
    rv::utils::CWorkItemPool m_pool;
    rv::utils::CQueueBroker m_broker;
};

// A host sink that records what it is told.
class CRecordingSink : public rv::CObjectImpl<rv::CObjectBase, IConnectionCallback>
{
public:
    struct CEvent
    {
        enum Kind
        {
            Authenticated,
            Error,
        } kind = Error;
        HRESULT result = S_OK;
        DWORD socketError = 0;
        Bytes machineID;
        Bytes certHash;
        bool hasAddress = false;
    };

    static SmartPtr<CRecordingSink> Create();

    HRESULT OnAuthenticationComplete(INetworkAddress* pNetworkAddress, zbLib::KVC* pAuthnData) override;
    HRESULT OnError(zbLib::KVC* pErrorData) override;
    HRESULT OnData(INetworkAddress* pNetworkAddress, zbLib::IMemory* pInput,
                   zbLib::IMemory** ppOutput) override;

    std::vector<CEvent> Events();
    // The results of the OnError calls, in order.
    std::vector<HRESULT> Errors();
    bool Authenticated();

private:
    std::mutex m_lock;
    std::vector<CEvent> m_events;
};

// Waits until every callback queued so far on the context's callback queue has run.
bool FlushCallbacks(CConnectionContext* context, DWORD ms = 10000);

// A new initialized context with the credential, the queues' broker and the sink.
SmartPtr<CConnectionContext> NewContext(const CMachineCredential& credential, CConnectionQueues& queues,
                                        IConnectionCallback* sink);
// A client context connecting to 127.0.0.1:port.
SmartPtr<CConnectionContext> NewClient(const CMachineCredential& credential, CConnectionQueues& queues,
                                       IConnectionCallback* sink, WORD port, QWORD mac = 0x020000000001ull);
// A listener on 127.0.0.1 at a port the kernel picks (*port).
SmartPtr<CConnectionContext> NewListener(const CMachineCredential& credential, CConnectionQueues& queues,
                                         IConnectionCallback* sink, WORD* port);
// Accepts the next connection on the listener into a new accepted context (its sinks).
SmartPtr<CConnectionContext> AcceptConnection(CConnectionContext* listener,
                                              const CMachineCredential& credential, CConnectionQueues& queues,
                                              DWORD ms = 10000);

// Drives a context on a thread of its own: for a client, the connect first (its completion
// or failure recorded as the network-event thread records it), then handshake steps
// whenever the socket is readable, until the step succeeds or fails.
class CHandshakeDriver
{
public:
    // The result when the driver stopped before the handshake ended.
    static constexpr HRESULT kStopped = MakeHresult(0x80004004);

    explicit CHandshakeDriver(CConnectionContext* context, DWORD ms = 15000);
    ~CHandshakeDriver();
    CHandshakeDriver(const CHandshakeDriver&) = delete;
    CHandshakeDriver& operator=(const CHandshakeDriver&) = delete;

    // Stops driving (the handshake stays as it is).
    void Stop() { m_stop = true; }
    // The last handshake result once the thread ended.
    HRESULT Join();

private:
    void Run(DWORD ms);

    SmartPtr<CConnectionContext> m_context;
    std::atomic<bool> m_stop{false};
    HRESULT m_result = kStopped;
    std::thread m_thread;
};

// A blocking client-side connect and handshake, as a host waits for it: the driver runs the
// connection while this thread waits in WaitForSecureConnection.
struct CConnectResult
{
    HRESULT wait = E_FAIL;
    HRESULT handshake = E_FAIL;
};
CConnectResult ConnectAndWait(CConnectionContext* client, DWORD driveMs = 15000);

// Certificates made on the spot, over one RSA key made once per run.
struct CCertFields
{
    long version = 2;                // X509_VERSION_3
    std::string subjectCN;           // the braced GUID text, or anything else
    std::string subjectOrganisation; // a name part before the CN when not empty
    std::string issuerCN;            // empty: the subject's
    int64_t notBefore = 0;           // UTC seconds
    int64_t notAfter = 0;
    bool sha256 = true;
    bool tamperSignature = false;
};
struct CX509Free
{
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using X509Ptr = std::unique_ptr<X509, CX509Free>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, CX509Free>;
EVP_PKEY* TestKey();
X509Ptr MakeCertificate(const CCertFields& fields, EVP_PKEY* key = nullptr);
Bytes CertificateDer(X509* cert);
// A new random braced GUID text and its 16 bytes in memory order.
std::string NewMachineIDText(Bytes* bytes);
// A machine-style certificate (CN the identifier, valid for ten years from now) for a
// plain peer, with its identifier and SHA-1 hash.
struct CTestIdentity
{
    X509Ptr cert;
    Bytes machineID;
    Bytes sha1;
};
CTestIdentity MakeTestIdentity();

// A plain OpenSSL peer, for what the component's own contexts never do.
struct CRawTlsConfig
{
    std::string ciphers = "DEFAULT";
    X509* cert = nullptr; // with TestKey(); none: no certificate
    bool requestClientCert = false;
    int minVersion = 0; // any
    int maxVersion = TLS1_2_VERSION;
    // A server asks the client for a renegotiation right after the handshake.
    bool renegotiate = false;
};
class CRawTlsServer
{
public:
    explicit CRawTlsServer(const CRawTlsConfig& config);
    ~CRawTlsServer();
    WORD Port() const { return m_port; }
    int Completed() const { return m_completed.load(); }
    int Failed() const { return m_failed.load(); }
    int Resumed() const { return m_resumed.load(); }
    // Renegotiations asked for (CRawTlsConfig::renegotiate) that completed, or that the
    // client refused.
    int Renegotiated() const { return m_renegotiated.load(); }
    int RenegotiationsRefused() const { return m_renegotiationsRefused.load(); }
    // Waits until n handshakes have ended, either way.
    bool WaitForHandshakes(int n, DWORD ms = 10000);

private:
    // What the info callback of a connection that was asked to renegotiate counts.
    struct CRenegotiationWatch
    {
        CRawTlsServer* server;
        int handshakes = 0;
    };
    static void WatchRenegotiation(const SSL* ssl, int where, int ret);
    void Run();
    void Serve(int fd);

    SslCtxPtr m_ctx;
    int m_listen = -1;
    WORD m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_completed{0};
    std::atomic<int> m_failed{0};
    std::atomic<int> m_resumed{0};
    bool m_renegotiate = false;
    std::atomic<int> m_renegotiated{0};
    std::atomic<int> m_renegotiationsRefused{0};
    std::mutex m_lock;
    std::vector<std::thread> m_connections;
    std::thread m_thread;
};
// The first flight of a TLS client, the record with its hello, made by a client of its own that
// never sees an answer; empty on failure.
Bytes ClientHello();

// Connects to 127.0.0.1:port and runs the client handshake; true when it completed.
bool RunRawTlsClient(WORD port, const CRawTlsConfig& config);

// The second machine: the qltls_peer program run on a state directory of its own.
class CPeerProcess
{
public:
    CPeerProcess() = default;
    ~CPeerProcess();
    CPeerProcess(const CPeerProcess&) = delete;
    CPeerProcess& operator=(const CPeerProcess&) = delete;

    bool Start(const std::string& stateDir, const std::vector<std::string>& args);
    // The next line of its output, without the newline; false at the end or after ms.
    bool ReadLine(std::string* line, DWORD ms = 20000);
    // Its exit status (as RunSelf gives it).
    int Wait();

private:
    int m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};
} // namespace tlstest
