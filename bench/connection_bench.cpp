// The connection road against raw OpenSSL on loopback, in one process, with the same TLS
// version, the same cipher suite (the one the component's handshake chose) and the same key
// and certificate (the machine credential):
//   - synchronous round trips per second of 64-byte requests on one connection;
//   - throughput of 64 KiB asynchronous messages;
//   - connection set-up until both sides have verified each other.
// The two sides alternate in rounds, so that drift in machine load hits both alike.
//
//     connection_bench [rounds [measure]]
//
// Prints one line per measure on standard output, "<measure> ratio <x>" (component over raw),
// and the figures behind each ratio on standard error.
#include "core/secure_memory_helper.h"
#include "ql/connection_context.h"
#include "tests/ql/exchange_test_support.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace exchangetest;
using Clock = std::chrono::steady_clock;

constexpr QWORD kServerMac = 0x020000009C01ull;
constexpr QWORD kClientMac = 0x020000009D01ull;
constexpr size_t kSmall = 64;
constexpr size_t kLarge = 64 * 1024;
constexpr int kRoundTrips = 2000;
constexpr int kMessages = 400;
constexpr int kSetUps = 100;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// A sink that answers a request with its own bytes, or counts what it receives.
class CBenchSink : public rv::CObjectImpl<rv::CObjectBase, IConnectionCallback>
{
public:
    explicit CBenchSink(bool echo) : m_echo(echo) {}

    HRESULT OnAuthenticationComplete(INetworkAddress*, zbLib::KVC*) override
    {
        std::lock_guard guard(m_lock);
        ++m_authentications;
        m_changed.notify_all();
        return S_OK;
    }
    HRESULT OnError(zbLib::KVC*) override { return S_OK; }
    HRESULT OnData(INetworkAddress*, zbLib::IMemory* pInput, zbLib::IMemory** ppOutput) override
    {
        if (m_echo)
            return BRX_SUCCEEDED(zbLib::CreateMemory(pInput->GetData(), pInput->GetSize(), ppOutput))
                       ? S_OK
                       : E_FAIL;
        std::lock_guard guard(m_lock);
        m_bytes += pInput->GetSize();
        m_changed.notify_all();
        return S_OK;
    }

    bool WaitForBytes(uint64_t bytes)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(60), [&] { return m_bytes >= bytes; });
    }
    bool WaitForAuthentications(uint64_t n)
    {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(20), [&] { return m_authentications >= n; });
    }
    uint64_t Bytes()
    {
        std::lock_guard guard(m_lock);
        return m_bytes;
    }
    uint64_t Authentications()
    {
        std::lock_guard guard(m_lock);
        return m_authentications;
    }

private:
    const bool m_echo;
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_bytes = 0;
    uint64_t m_authentications = 0;
};

// --- The component ---

class COurs
{
public:
    explicit COurs(CLoopbackManager& manager) : m_manager(manager) {}

    bool Start()
    {
        m_echo = SmartPtr<CBenchSink>(new CBenchSink(true));
        m_count = SmartPtr<CBenchSink>(new CBenchSink(false));
        m_clientSink = SmartPtr<CBenchSink>(new CBenchSink(true));
        m_echoPort = FreeLoopbackPort();
        m_countPort = FreeLoopbackPort();
        m_echoServer = MakeNode(kServerMac, m_echoPort);
        m_countServer = MakeNode(kServerMac + 1, m_countPort);
        m_echoClient = MakeNode(kClientMac, m_echoPort);
        m_countClient = MakeNode(kClientMac + 1, m_countPort);
        return SUCCEEDED(m_manager->StartServer(m_echoServer.get(), m_echo.Get())) &&
               SUCCEEDED(m_manager->StartServer(m_countServer.get(), m_count.Get())) &&
               SUCCEEDED(m_manager->StartClient(m_echoClient.get(), m_clientSink.Get())) &&
               SUCCEEDED(m_manager->StartClient(m_countClient.get(), m_clientSink.Get()));
    }
    void Stop()
    {
        m_manager->StopClient(m_echoClient.get());
        m_manager->StopClient(m_countClient.get());
        m_manager->StopServer(m_echoServer.get());
        m_manager->StopServer(m_countServer.get());
        m_echo.SmartPtrRelease();
        m_count.SmartPtrRelease();
        m_clientSink.SmartPtrRelease();
    }
    // The suite of the connection the round trips use.
    std::string Suite()
    {
        CConnectionManager::ContextList contexts;
        if (FAILED(m_manager->GetConnectionContext(m_echoClient.get(), nullptr, contexts)) ||
            contexts.empty())
            return {};
        return contexts[0]->GetCipherName();
    }

    // Round trips per second.
    double RoundTrips(int n)
    {
        SmartPtr<zbLib::IMemory> in = Memory(Bytes(kSmall, 0x5A));
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i)
        {
            SmartPtr<zbLib::IMemory> out;
            if (FAILED(m_manager->SendClientData(m_echoClient.get(), in.Get(), out.GetAddressOf())) || !out ||
                out->GetSize() != kSmall)
                return -1;
        }
        return n / Seconds(Clock::now() - start);
    }
    // Bytes per second.
    double Throughput(int n)
    {
        SmartPtr<zbLib::IMemory> in = Memory(Bytes(kLarge, 0xA5));
        const uint64_t before = m_count->Bytes();
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i)
            if (FAILED(m_manager->SendClientData(m_countClient.get(), in.Get(), nullptr)))
                return -1;
        if (!m_count->WaitForBytes(before + uint64_t{kLarge} * n))
            return -1;
        return static_cast<double>(kLarge) * n / Seconds(Clock::now() - start);
    }
    // Connections per second, each counted once both sides verified the other.
    double SetUps(int n)
    {
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i)
        {
            const uint64_t before = m_echo->Authentications();
            std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac + 2, m_echoPort);
            if (FAILED(m_manager->StartClient(client.get(), m_clientSink.Get())) ||
                !m_echo->WaitForAuthentications(before + 1))
                return -1;
            m_manager->StopClient(client.get());
        }
        return n / Seconds(Clock::now() - start);
    }

private:
    CLoopbackManager& m_manager;
    SmartPtr<CBenchSink> m_echo;
    SmartPtr<CBenchSink> m_count;
    SmartPtr<CBenchSink> m_clientSink;
    WORD m_echoPort = 0;
    WORD m_countPort = 0;
    std::unique_ptr<CQLObjectBase> m_echoServer;
    std::unique_ptr<CQLObjectBase> m_countServer;
    std::unique_ptr<CQLObjectBase> m_echoClient;
    std::unique_ptr<CQLObjectBase> m_countClient;
};

// --- Raw OpenSSL ---

// Accepts a peer whose certificate digest is the trusted one; the raw side's counterpart of
// the component's trust-list check.
int VerifyTrusted(X509_STORE_CTX* store, void* argument)
{
    const auto* trusted = static_cast<const Bytes*>(argument);
    X509* peer = X509_STORE_CTX_get0_cert(store);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (peer == nullptr || X509_digest(peer, EVP_sha1(), digest, &length) != 1 || length != trusted->size() ||
        std::memcmp(digest, trusted->data(), length) != 0)
        return 0;
    return 1;
}

int Listen(WORD* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return -1;
    *port = ntohs(address.sin_port);
    return fd;
}

int ConnectTo(WORD port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool ReadAll(SSL* ssl, unsigned char* into, size_t size)
{
    size_t got = 0;
    while (got < size)
    {
        const int n = SSL_read(ssl, into + got, static_cast<int>(size - got));
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

class CRaw
{
public:
    ~CRaw() { Stop(); }

    bool Start(const rv::CSecureBytes& certificate, const rv::CSecureBytes& key, const Bytes& trustedHash,
               const std::string& suite)
    {
        m_trusted = trustedHash;
        m_server = NewContext(TLS_server_method(), certificate, key, suite);
        m_client = NewContext(TLS_client_method(), certificate, key, suite);
        if (m_server == nullptr || m_client == nullptr)
            return false;
        m_listener = Listen(&m_port);
        return m_listener >= 0;
    }
    void Stop()
    {
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
        SSL_CTX_free(m_server);
        SSL_CTX_free(m_client);
        m_server = m_client = nullptr;
    }

    double RoundTrips(int n)
    {
        return Session(
            [n](SSL* ssl)
            {
                unsigned char buffer[kSmall];
                for (int i = 0; i < n; ++i)
                    if (!ReadAll(ssl, buffer, sizeof buffer) ||
                        SSL_write(ssl, buffer, sizeof buffer) != kSmall)
                        return false;
                return true;
            },
            [n](SSL* ssl, Clock::time_point* end)
            {
                unsigned char buffer[kSmall];
                std::memset(buffer, 0x5A, sizeof buffer);
                for (int i = 0; i < n; ++i)
                    if (SSL_write(ssl, buffer, sizeof buffer) != kSmall ||
                        !ReadAll(ssl, buffer, sizeof buffer))
                        return false;
                *end = Clock::now();
                return true;
            },
            static_cast<double>(n));
    }
    double Throughput(int n)
    {
        std::atomic<bool> received{false};
        Clock::time_point receivedAt;
        return Session(
            [n, &received, &receivedAt](SSL* ssl)
            {
                std::vector<unsigned char> buffer(kLarge);
                for (int i = 0; i < n; ++i)
                    if (!ReadAll(ssl, buffer.data(), buffer.size()))
                        return false;
                receivedAt = Clock::now();
                received = true;
                return true;
            },
            [n, &received, &receivedAt](SSL* ssl, Clock::time_point* end)
            {
                std::vector<unsigned char> buffer(kLarge, 0xA5);
                for (int i = 0; i < n; ++i)
                    if (SSL_write(ssl, buffer.data(), static_cast<int>(buffer.size())) !=
                        static_cast<int>(kLarge))
                        return false;
                while (!received.load())
                    std::this_thread::yield();
                *end = receivedAt;
                return true;
            },
            static_cast<double>(kLarge) * n);
    }
    double SetUps(int n)
    {
        std::atomic<int> verified{0};
        std::atomic<bool> failed{false};
        std::thread server(
            [&]
            {
                for (int i = 0; i < n; ++i)
                {
                    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                    SSL* ssl = SSL_new(m_server);
                    SSL_set_fd(ssl, fd);
                    if (SSL_accept(ssl) != 1)
                        failed = true;
                    verified.fetch_add(1);
                    verified.notify_all();
                    SSL_shutdown(ssl);
                    SSL_free(ssl);
                    ::close(fd);
                }
            });
        const auto start = Clock::now();
        for (int i = 0; i < n && !failed.load(); ++i)
        {
            const int fd = ConnectTo(m_port);
            SSL* ssl = SSL_new(m_client);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) != 1)
                failed = true;
            for (int seen = verified.load(); seen < i + 1; seen = verified.load())
                verified.wait(seen);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(fd);
        }
        const auto end = Clock::now();
        server.join();
        return failed.load() ? -1 : n / Seconds(end - start);
    }

private:
    SSL_CTX* NewContext(const SSL_METHOD* method, const rv::CSecureBytes& certificate,
                        const rv::CSecureBytes& key, const std::string& suite)
    {
        SSL_CTX* ctx = SSL_CTX_new(method);
        const unsigned char* keyBytes = key.data();
        EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &keyBytes, static_cast<long>(key.size()));
        const bool ok =
            ctx != nullptr && pkey != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) &&
            (SSL_CTX_set_security_level(ctx, 1), true) && SSL_CTX_set_cipher_list(ctx, suite.c_str()) == 1 &&
            SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(certificate.size()), certificate.data()) ==
                1 &&
            SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
        EVP_PKEY_free(pkey);
        if (!ok)
        {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, VerifyTrusted, &m_trusted);
        // Every connection makes a full handshake, as the component's connections do.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        return ctx;
    }

    // One connection: the server's part on a thread of its own, the client's here; the
    // client's part gives the time the measure ends. Units of work per second.
    double Session(const std::function<bool(SSL*)>& serverPart,
                   const std::function<bool(SSL*, Clock::time_point*)>& clientPart, double units)
    {
        std::atomic<bool> serverOk{false};
        std::thread server(
            [&]
            {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                SSL* ssl = SSL_new(m_server);
                SSL_set_fd(ssl, fd);
                serverOk = SSL_accept(ssl) == 1 && serverPart(ssl);
                SSL_shutdown(ssl);
                SSL_free(ssl);
                ::close(fd);
            });
        const int fd = ConnectTo(m_port);
        SSL* ssl = SSL_new(m_client);
        SSL_set_fd(ssl, fd);
        bool ok = SSL_connect(ssl) == 1;
        Clock::time_point start = Clock::now();
        Clock::time_point end = start;
        ok = ok && clientPart(ssl, &end);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
        server.join();
        if (!ok || !serverOk.load())
            return -1;
        return units / Seconds(end - start);
    }

    Bytes m_trusted;
    SSL_CTX* m_server = nullptr;
    SSL_CTX* m_client = nullptr;
    int m_listener = -1;
    WORD m_port = 0;
};

struct CMeasure
{
    const char* name;
    const char* unit;
    double scale;
    std::function<double(COurs&)> ours;
    std::function<double(CRaw&)> raw;
    double oursTotal = 0;
    double rawTotal = 0;
};
} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 3;
    const std::string only = argc > 2 ? argv[2] : "";
    qltest::CScopedStateDir stateDir;
    CLoopbackManager manager;
    if (!manager.Ok())
    {
        std::fprintf(stderr, "the connection manager did not start\n");
        return 2;
    }
    COurs ours(manager);
    if (!ours.Start())
    {
        std::fprintf(stderr, "the component's connections did not come up\n");
        return 2;
    }
    const std::string suite = ours.Suite();
    rv::CSecureBytes certificate;
    rv::CSecureBytes key;
    const tlstest::CMachineCredential& credential = manager.Credential();
    CRaw raw;
    if (suite.empty() ||
        FAILED(CSecureMemoryHelper::Decrypt(credential.cert->GetData(), credential.cert->GetSize(),
                                            &certificate)) ||
        FAILED(CSecureMemoryHelper::Decrypt(credential.key->GetData(), credential.key->GetSize(), &key)) ||
        !raw.Start(certificate, key, credential.certHash, suite))
    {
        std::fprintf(stderr, "the raw OpenSSL side could not be set up (suite \"%s\")\n", suite.c_str());
        return 2;
    }
    std::fprintf(stderr, "TLS 1.2, %s, RSA key of the machine credential, %d rounds\n", suite.c_str(),
                 rounds);

    CMeasure measures[] = {
        {"sync-round-trips-64B", "round trips/s", 1.0, [](COurs& o) { return o.RoundTrips(kRoundTrips); },
         [](CRaw& r) { return r.RoundTrips(kRoundTrips); }},
        {"async-throughput-64KiB", "MiB/s", 1.0 / (1024 * 1024),
         [](COurs& o) { return o.Throughput(kMessages); }, [](CRaw& r) { return r.Throughput(kMessages); }},
        {"connection-setup-verified", "connections/s", 1.0, [](COurs& o) { return o.SetUps(kSetUps); },
         [](CRaw& r) { return r.SetUps(kSetUps); }},
    };
    for (CMeasure& m : measures)
    {
        if (!only.empty() && only != m.name)
            continue;
        for (int r = 0; r < rounds; ++r)
        {
            const double a = m.ours(ours);
            const double b = m.raw(raw);
            if (a <= 0 || b <= 0)
            {
                std::fprintf(stderr, "%s: the %s side failed\n", m.name, a <= 0 ? "component's" : "raw");
                return 2;
            }
            m.oursTotal += a / rounds;
            m.rawTotal += b / rounds;
        }
        std::fprintf(stderr, "%s: component %.1f %s, raw %.1f %s\n", m.name, m.oursTotal * m.scale, m.unit,
                     m.rawTotal * m.scale, m.unit);
        std::printf("%s ratio %.3f\n", m.name, m.oursTotal / m.rawTotal);
        std::fflush(stdout);
    }
    ours.Stop();
    raw.Stop();
    return 0;
}
