// What a machine that is not trusted can do to a server with plain TCP connections, and what
// it must not achieve: connections that send part of a TLS record and go quiet, connections
// that say nothing, and more of them than a handshake needs, from one address or several.
// The trusted peer still connects and is answered at once.
#include "config/default_parameter.h"
#include "ql/connection_context.h"
#include "tests/ql/loopback_fixture.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace exchangetest;
using rv::ql::CConnectionContext;
using Clock = std::chrono::steady_clock;

constexpr QWORD kServerMac = 0x020000001C01ull;
constexpr QWORD kClientMac = 0x020000001D01ull;

// The first 105 bytes of a handshake record that announces 16 KiB: the record's header is
// sound, its body never comes.
Bytes PartialRecord()
{
    Bytes bytes = {0x16, 0x03, 0x01, 0x40, 0x00, 0x01, 0x00, 0x3F, 0xFC, 0x03, 0x03};
    bytes.resize(105, 0x5A);
    return bytes;
}

// A plain TCP connection to 127.0.0.1:port from a loopback address of its own choosing.
class CStranger
{
public:
    CStranger(WORD port, const std::string& from = "127.0.0.1")
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(port);
        m_connected = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                      ::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    ~CStranger()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CStranger(const CStranger&) = delete;
    CStranger& operator=(const CStranger&) = delete;

    bool Connected() const { return m_connected; }
    bool Send(const Bytes& bytes)
    {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // True when the server ended the connection within ms (end of stream or reset).
    bool SeesEnd(DWORD ms)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        do
        {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, ms == 0 ? 0 : 20) != 1)
                continue;
            char buffer[512];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0)
                return got == 0 || errno != EAGAIN;
        } while (Clock::now() < deadline);
        return false;
    }

private:
    int m_fd;
    bool m_connected = false;
};

// A server on 127.0.0.1 and the time a trusted client takes to connect and be answered.
class ConnectionLimits : public CLoopbackFixture
{
protected:
    void StartServer()
    {
        m_port = FreeLoopbackPort();
        m_server = MakeNode(kServerMac, m_port);
        ASSERT_EQ(S_OK, Manager().StartServer(m_server.get(), m_serverSink.Get()));
    }
    // Connects a new client, sends one request and waits for its answer; the time it took,
    // or a negative time when it failed.
    Clock::duration TrustedRoundTrip()
    {
        const auto start = Clock::now();
        std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac + m_clients++, m_port);
        if (FAILED(Manager().StartClient(client.get(), m_clientSink.Get())))
            return Clock::duration(-1);
        Bytes output;
        const HRESULT hr = Sends(client.get(), "are you there?", &output);
        const auto took = Clock::now() - start;
        Manager().StopClient(client.get());
        return SUCCEEDED(hr) && output == ToBytes("server:are you there?") ? took : Clock::duration(-1);
    }
    size_t Accepted() { return m_trace->Count("Accepted connection from IP:127.0.0."); }

    WORD m_port = 0;
    std::unique_ptr<CQLObjectBase> m_server;
    QWORD m_clients = 0;
};

// A pool of two threads, so that a few strangers outnumber it.
class PartialRecords : public ConnectionLimits
{
protected:
    int PoolThreads() const override { return 2; }
};

// A handshake step that has only part of a record does what it can and ends: it never keeps
// a pool thread, so more such connections than the pool has threads hold up nobody.
TEST_F(PartialRecords, HoldNoThreadThatTheTrustedPeerNeeds)
{
    StartServer();
    const auto alone = TrustedRoundTrip();
    ASSERT_GT(alone.count(), 0);
    const size_t before = Accepted();
    const size_t waiting = m_trace->Count("SSL Handshake waiting on IO");

    // From addresses of their own, each below the limit of one address.
    std::vector<std::unique_ptr<CStranger>> strangers;
    for (int i = 0; i < 2 * PoolThreads() + 1; ++i)
    {
        strangers.push_back(std::make_unique<CStranger>(m_port, "127.0.0." + std::to_string(2 + i / 2)));
        ASSERT_TRUE(strangers.back()->Connected());
        ASSERT_TRUE(strangers.back()->Send(PartialRecord()));
    }
    ASSERT_TRUE(WaitUntil([&] { return Accepted() >= before + strangers.size(); }));
    // Each stranger's handshake has seen its bytes and waits for the rest.
    ASSERT_TRUE(WaitUntil(
        [&] { return m_trace->Count("SSL Handshake waiting on IO") >= waiting + strangers.size(); }));

    const auto among = TrustedRoundTrip();
    ASSERT_GT(among.count(), 0) << "the trusted client was not answered";
    EXPECT_LT(among, std::chrono::seconds(2));
    std::printf("trusted round trip alone %.1f ms, among %zu partial records %.1f ms\n",
                std::chrono::duration<double, std::milli>(alone).count(), strangers.size(),
                std::chrono::duration<double, std::milli>(among).count());
    for (const auto& stranger : strangers)
        EXPECT_FALSE(stranger->SeesEnd(0)) << "a partial record alone ends nothing before its deadline";
}

// What the server's sink hears of refused connections: one report per burst.
std::vector<CScriptedSink::CError> Refusals(const std::vector<CScriptedSink::CError>& errors)
{
    std::vector<CScriptedSink::CError> refusals;
    for (const CScriptedSink::CError& error : errors)
        if (error.result == MakeHresult(0x800704D6))
            refusals.push_back(error);
    return refusals;
}

// One address holds a few handshakes and no more; the others are closed at once, the trusted
// peer connects as if they were not there, and what was refused is reported once.
TEST_F(ConnectionLimits, AnAddressHoldsAFewHandshakesAndNoMore)
{
    StartServer();
    constexpr size_t kOpened = 10;
    const DWORD limit = Manager().GetNetworkEventThread().Admission().PerAddress();
    ASSERT_LT(limit, kOpened);
    std::vector<std::unique_ptr<CStranger>> strangers;
    for (size_t i = 0; i < kOpened; ++i)
    {
        strangers.push_back(std::make_unique<CStranger>(m_port, "127.0.0.2"));
        ASSERT_TRUE(strangers.back()->Connected());
    }
    ASSERT_TRUE(WaitUntil([&] { return Accepted() >= kOpened; }));
    size_t ended = 0;
    for (const auto& stranger : strangers)
        if (stranger->SeesEnd(200))
            ++ended;
    EXPECT_EQ(kOpened - limit, ended) << "the first few stay, the others are closed at once";

    const auto took = TrustedRoundTrip();
    ASSERT_GT(took.count(), 0) << "the trusted client was not answered";
    EXPECT_LT(took, std::chrono::seconds(2));

    // The burst ends a second after its last refusal: one report, which names the address.
    ASSERT_TRUE(WaitUntil([&] { return !Refusals(m_serverSink->Errors()).empty(); }, 5000));
    const auto refusals = Refusals(m_serverSink->Errors());
    ASSERT_EQ(1u, refusals.size());
    EXPECT_EQ("127.0.0.2", refusals[0].peer);
    EXPECT_EQ(10061u, refusals[0].socketError);
    EXPECT_NE(std::wstring::npos,
              refusals[0].description.find(
                  L"too many connections from one address were waiting for their TLS handshake; " +
                  std::to_wstring(kOpened - limit) + L" connections refused"))
        << std::string(refusals[0].description.begin(), refusals[0].description.end());
    EXPECT_TRUE(m_trace->Contains("Refused connections on 127.0.0.1: too many", qltest::kWarning));
}

// What is accepted and says nothing ends after a few seconds, not after the TLS time-out.
TEST_F(ConnectionLimits, ASilentConnectionEndsAtTheFirstRecordDeadline)
{
    StartServer();
    CStranger silent(m_port, "127.0.0.2");
    ASSERT_TRUE(silent.Connected());
    const auto start = Clock::now();
    ASSERT_TRUE(silent.SeesEnd(CConnectionContext::kFirstRecordTimeoutMs + 5000));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(CConnectionContext::kFirstRecordTimeoutMs - 100));
    ASSERT_TRUE(m_serverSink->WaitForErrors(1));
    EXPECT_EQ(10060u, m_serverSink->Errors()[0].socketError);
    EXPECT_TRUE(m_trace->Contains("No TLS record within 3000 ms", qltest::kError));
}

// Handshakes of all addresses fill their share: a newcomer from an address that holds less
// takes the place of the oldest handshake of the address that holds most; when all hold as
// little as it would, it is refused. The strangers send their hello, so that only the TLS
// time-out, not the first record's, could end their handshakes meanwhile.
TEST_F(ConnectionLimits, WhenHandshakesFillTheirShareTheAddressThatHoldsMostGivesWay)
{
    StartServer();
    const Bytes hello = tlstest::ClientHello();
    ASSERT_FALSE(hello.empty());
    auto open = [&](const std::string& from)
    {
        const size_t accepted = Accepted();
        auto stranger = std::make_unique<CStranger>(m_port, from);
        EXPECT_TRUE(stranger->Connected() && stranger->Send(hello));
        EXPECT_TRUE(WaitUntil([&] { return Accepted() > accepted; }));
        return stranger;
    };
    Manager().GetNetworkEventThread().SetHandshakeLimits(4, 6);
    std::vector<std::unique_ptr<CStranger>> many;
    for (int i = 0; i < 4; ++i)
        many.push_back(open("127.0.0.2"));
    std::vector<std::unique_ptr<CStranger>> few;
    for (int i = 0; i < 2; ++i)
        few.push_back(open("127.0.0.3"));
    for (const auto& stranger : many)
        ASSERT_FALSE(stranger->SeesEnd(0));

    // The trusted client makes the seventh: the oldest of 127.0.0.2 goes.
    const auto took = TrustedRoundTrip();
    ASSERT_GT(took.count(), 0) << "the trusted client was not answered";
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(many[0]->SeesEnd(2000)) << "the oldest handshake of the address that held most";
    for (size_t i = 1; i < many.size(); ++i)
        EXPECT_FALSE(many[i]->SeesEnd(0)) << i;
    for (const auto& stranger : few)
        EXPECT_FALSE(stranger->SeesEnd(0));
    EXPECT_TRUE(Refusals(m_serverSink->Errors()).empty()) << "nobody was refused";

    // Three addresses with one each fill a share of three: a fourth address is refused. First
    // every connection so far has ended: the six strangers and the trusted client.
    many.clear();
    few.clear();
    ASSERT_TRUE(WaitUntil([&] { return m_serverSink->Errors().size() >= 7; }));
    Manager().GetNetworkEventThread().SetHandshakeLimits(4, 3);
    std::vector<std::unique_ptr<CStranger>> one;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        one.push_back(open(from));
    CStranger late(m_port, "127.0.0.5");
    ASSERT_TRUE(late.Connected());
    EXPECT_TRUE(late.SeesEnd(2000));
    for (const auto& stranger : one)
        EXPECT_FALSE(stranger->SeesEnd(0));
    ASSERT_TRUE(WaitUntil([&] { return !Refusals(m_serverSink->Errors()).empty(); }, 5000));
    const auto refusals = Refusals(m_serverSink->Errors());
    ASSERT_EQ(1u, refusals.size());
    EXPECT_EQ("127.0.0.5", refusals[0].peer);
    EXPECT_NE(std::wstring::npos,
              refusals[0].description.find(
                  L"too many connections were waiting for their TLS handshake; 1 connection refused"));
}
} // namespace
