// The connection context's state bits and their actions, its socket set-up as listener,
// client and accepted connection, its TLS set-up failures and its tear-down.
#include "config/default_parameter.h"
#include "ql/connection_manager.h"
#include "tests/ql/tls_test_support.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace
{
using namespace tlstest;
using State = CConnectionContext::EState;

class ConnectionContext : public qltest::CLiveObjectFixture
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
        m_sink.SmartPtrRelease();
        m_queues.reset();
        qltest::CLiveObjectFixture::TearDown();
    }

    SmartPtr<CConnectionContext> Context() { return NewContext(m_credential, *m_queues, m_sink.Get()); }

    CMachineCredential m_credential;
    std::unique_ptr<CConnectionQueues> m_queues;
    SmartPtr<CRecordingSink> m_sink;
};

int IntOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
}

// A listening plain socket at a port the kernel picks.
struct CPlainListener
{
    CPlainListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~CPlainListener() { ::close(fd); }
    int Accept(DWORD ms = 5000)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(ms)) == 1 ? ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    }
    int fd = -1;
    WORD port = 0;
};

TEST_F(ConnectionContext, StateBitsAndTheirNames)
{
    SmartPtr<CConnectionContext> context;
    ASSERT_TRUE(CConnectionContext::CreateInstance(context.GetAddressOf()));
    EXPECT_TRUE(context->IsState(State::eState_Unknown));
    EXPECT_TRUE(context->IsServerSide());
    ASSERT_EQ(S_OK, context->Initialize(m_credential.key.Get(), m_credential.cert.Get(), m_queues->Broker()));
    EXPECT_FALSE(context->IsState(State::eState_Unknown)) << "Initialize clears it";
    EXPECT_TRUE(context->IsState(State::eState_Initialized));

    context->SetState(State::eState_MessageSent);
    EXPECT_TRUE(context->IsState(State::eState_MessageSent));
    EXPECT_TRUE(m_trace->Contains("Set State=eState_MessageSent"));
    context->ClearState(State::eState_MessageSent);
    EXPECT_FALSE(context->IsState(State::eState_MessageSent));
    EXPECT_TRUE(m_trace->Contains("Clear State=eState_MessageSent"));

    m_trace->Clear();
    context->SetState(State::eState_NumBits);
    context->SetState(static_cast<State>(40));
    EXPECT_FALSE(context->IsState(State::eState_NumBits));
    EXPECT_FALSE(context->IsState(static_cast<State>(40)));
    EXPECT_FALSE(m_trace->Contains("Set State")) << "bits above 11 are ignored";

    EXPECT_EQ(std::wstring(L"eState_SSLConnectionEstablished"),
              CConnectionContext::GetStateName(State::eState_SSLConnectionEstablished));
    EXPECT_EQ(std::wstring(L"eState_NumBits"), CConnectionContext::GetStateName(12));
    EXPECT_EQ(std::wstring(L"<unknown>"), CConnectionContext::GetStateName(13));

    EXPECT_TRUE(context->IsWriteWait(0));
    EXPECT_TRUE(context->IsReadWait(0));
    context->SetWriteWait(2);
    context->SetReadWait(1);
    context->SetReadWait(3);
    EXPECT_TRUE(context->IsWriteWait(2));
    EXPECT_FALSE(context->IsWriteWait(1));
    EXPECT_TRUE(context->IsReadWait(1));
    EXPECT_FALSE(context->IsReadWait(3));
    context->ClearWriteWait(2);
    EXPECT_FALSE(context->IsWriteWait(2));

    void* itf = reinterpret_cast<void*>(1);
    EXPECT_EQ(BRX_E_NOINTERFACE, context->QueryInterface(IBrxBase::IID, &itf));
    EXPECT_EQ(nullptr, itf);
    EXPECT_EQ(BRX_E_INVALIDARG, context->QueryInterface(IBrxBase::IID, nullptr));
    context->Cleanup(true);
}

TEST_F(ConnectionContext, ASocketErrorIsReportedToTheHostOnce)
{
    SmartPtr<CConnectionContext> context = Context();
    ASSERT_TRUE(context);
    context->AddCallback(m_sink.Get()); // held once however often it is added
    context->AddCallback(nullptr);
    context->SetSocketError(10054);
    context->SetSocketError(10053);
    EXPECT_EQ(10053, context->GetLastSocketError()) << "the second error is still recorded";
    EXPECT_TRUE(context->IsState(State::eState_SocketError));
    EXPECT_TRUE(context->IsState(State::eState_SocketConnectionClosing));
    ASSERT_TRUE(FlushCallbacks(context.Get()));
    const auto events = m_sink->Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(E_FAIL, events[0].result);
    EXPECT_EQ(10054u, events[0].socketError);
    EXPECT_TRUE(events[0].hasAddress);
    EXPECT_EQ(1u, m_trace->Count("Socket Error", qltest::kError));
    context->Cleanup(true);
}

TEST_F(ConnectionContext, InitializeNeedsABrokerAKeyAndACertificate)
{
    SmartPtr<CConnectionContext> context;
    ASSERT_TRUE(CConnectionContext::CreateInstance(context.GetAddressOf()));
    EXPECT_EQ(E_INVALIDARG, context->Initialize(m_credential.key.Get(), m_credential.cert.Get(), nullptr));
    EXPECT_TRUE(m_trace->Contains("pCQueueBroker == NULL", qltest::kError));
    EXPECT_EQ(E_INVALIDARG, context->Initialize(nullptr, m_credential.cert.Get(), m_queues->Broker()));
    EXPECT_TRUE(m_trace->Contains("Invalid Parameters", qltest::kError));
    EXPECT_FALSE(context->IsState(State::eState_Initialized));
    context->Cleanup(true);
}

TEST_F(ConnectionContext, AListenerListensAndAPortInUseIsAFailure)
{
    SmartPtr<CConnectionContext> listener = Context();
    WORD port = 0;
    {
        SmartPtr<CConnectionContext> first = NewListener(m_credential, *m_queues, m_sink.Get(), &port);
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->IsServerSide());
        EXPECT_EQ(FD_ACCEPT | FD_CLOSE, first->GetSelectedEvents());
        EXPECT_NE(nullptr, first->GetSocketEventHandle());
        EXPECT_EQ(INVALID_SOCKET, first->GetListenSocket());
        EXPECT_TRUE(m_trace->Contains("Listening 127.0.0.1:0"));

        m_trace->Clear();
        EXPECT_EQ(HRESULT_FROM_WIN32(WSAEADDRINUSE),
                  listener->Create(AF_INET, "127.0.0.1", port, 0, true, nullptr));
        EXPECT_EQ(static_cast<INT>(WSAEADDRINUSE), listener->GetLastSocketError());
        EXPECT_TRUE(
            m_trace->Contains("Failed to bind listening socket to address: 127.0.0.1", qltest::kError));
        EXPECT_FALSE(m_trace->Contains("Created context"));
        EXPECT_EQ(INVALID_SOCKET, listener->GetSocketHandle()) << "the socket is closed";
        first->Cleanup(true);
    }
    // Once the first has gone, its port can be listened on again.
    EXPECT_EQ(S_OK, listener->Create(AF_INET, "127.0.0.1", port, 0, true, nullptr));
    listener->Cleanup(true);
}

TEST_F(ConnectionContext, AClientConnectsEvenWhenItsBindFails)
{
    CPlainListener peer;
    SmartPtr<CConnectionContext> client = Context();
    ASSERT_TRUE(client);
    // An address of no local interface: the bind fails, nothing is sent anywhere.
    ASSERT_EQ(S_OK, client->Create(AF_INET, "127.0.0.1", peer.port, 0x0211223344AAull, false, L"192.0.2.1"));
    EXPECT_TRUE(m_trace->Contains("Binding to IP 192.0.2.1"));
    EXPECT_TRUE(m_trace->Contains("Failed to bind socket", qltest::kError));
    EXPECT_TRUE(m_trace->Contains("Created context"));
    EXPECT_FALSE(client->IsServerSide());
    EXPECT_EQ(FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE, client->GetSelectedEvents());
    EXPECT_EQ(0x0211223344AAull, client->GetMACAddress());
    EXPECT_EQ(peer.port, client->GetPort());
    const int accepted = peer.Accept();
    EXPECT_GE(accepted, 0) << "the connect went ahead unbound";
    if (accepted >= 0)
        ::close(accepted);

    const int fd = client->GetSocketHandle();
    EXPECT_EQ(1, IntOption(fd, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(1, IntOption(fd, SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(30, IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(5, IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    EXPECT_NE(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
    client->Cleanup(true);
}

TEST_F(ConnectionContext, AConnectThatIsRefusedIsASocketError)
{
    // Bound, never listening: every connect to it is refused.
    const int closedPort = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(0, ::bind(closedPort, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::getsockname(closedPort, reinterpret_cast<sockaddr*>(&address), &size));

    SmartPtr<CConnectionContext> client = Context();
    ASSERT_TRUE(client);
    const HRESULT created = client->Create(AF_INET, "127.0.0.1", ntohs(address.sin_port), 0, false, nullptr);
    if (FAILED(created))
    {
        // Refused at once.
        EXPECT_EQ(HRESULT_FROM_WIN32(WSAECONNREFUSED), created);
        EXPECT_EQ(static_cast<INT>(WSAECONNREFUSED), client->GetLastSocketError());
        EXPECT_TRUE(m_trace->Contains("Failed to connect to address: 127.0.0.1", qltest::kError));
    }
    else
    {
        // Refused once the connect completes: the wait reports it.
        EXPECT_EQ(HRESULT_FROM_WIN32(WSAECONNREFUSED), ConnectAndWait(client.Get()).wait);
        ASSERT_TRUE(FlushCallbacks(client.Get()));
        EXPECT_EQ(std::vector<HRESULT>{E_FAIL}, m_sink->Errors());
    }
    ::close(closedPort);
    client->Cleanup(true);
}

TEST_F(ConnectionContext, OnlyIPv4SocketsAreMade)
{
    SmartPtr<CConnectionContext> client = Context();
    ASSERT_TRUE(client);
    EXPECT_EQ(HRESULT_FROM_WIN32(WSAEAFNOSUPPORT), client->Create(AF_INET6, "::1", 31077, 0, false, nullptr));
    EXPECT_TRUE(m_trace->Contains("Failed to create socket", qltest::kError));
    client->Cleanup(true);
}

TEST_F(ConnectionContext, AnAcceptedSocketIsAdopted)
{
    CPlainListener listener;
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.port);
    ASSERT_EQ(0, ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address));
    const int accepted = listener.Accept();
    ASSERT_GE(accepted, 0);

    SmartPtr<CConnectionContext> context = Context();
    ASSERT_TRUE(context);
    EXPECT_EQ(E_FAIL, context->Attach(listener.fd, -1, "127.0.0.1", 4000));
    EXPECT_TRUE(m_trace->Contains("Invalid socket handle passed", qltest::kError));
    ASSERT_EQ(S_OK, context->Attach(listener.fd, accepted, "127.0.0.1", 4000));
    EXPECT_EQ(accepted, context->GetSocketHandle());
    EXPECT_EQ(listener.fd, context->GetListenSocket());
    EXPECT_TRUE(context->IsServerSide());
    EXPECT_TRUE(context->IsState(State::eState_SocketConnectionEstablished));
    EXPECT_EQ(FD_READ | FD_WRITE | FD_CLOSE, context->GetSelectedEvents());
    EXPECT_EQ(0u, context->GetMACAddress()) << "loopback has no hardware address";
    EXPECT_EQ(L"127.0.0.1", CConnectionContext::IPAddressText(context->GetIPAddress().Get()));
    EXPECT_NE(0, ::fcntl(accepted, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(1, IntOption(accepted, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_TRUE(m_trace->Contains("Attached context"));

    context->Cleanup(false);
    EXPECT_EQ(-1, ::fcntl(accepted, F_GETFD)) << "the adopted socket is closed with the context";
    char byte = 0;
    EXPECT_EQ(0, ::recv(peer, &byte, 1, 0)) << "the peer sees the end";
    ::close(peer);
    context->Cleanup(true);
}

TEST_F(ConnectionContext, CleanupRunsOnceAndTheFinalOneLetsGo)
{
    SmartPtr<CConnectionContext> context = Context();
    ASSERT_TRUE(context);
    WORD port = 0;
    ASSERT_EQ(S_OK, context->Create(AF_INET, "127.0.0.1", port, 0, true, nullptr));
    const int fd = context->GetSocketHandle();
    context->SetState(State::eState_MessageSent);
    SmartPtr<rv::ql::CConnectionManager> manager;
    EXPECT_EQ(S_OK, context->GetConnectionManager(manager.GetAddressOf()));
    EXPECT_TRUE(manager);

    context->Cleanup(false);
    EXPECT_TRUE(context->IsCleanedUp());
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
    EXPECT_TRUE(context->IsState(State::eState_Unknown));
    EXPECT_FALSE(context->IsState(State::eState_MessageSent));
    EXPECT_FALSE(context->IsState(State::eState_Initialized));
    EXPECT_NE(nullptr, context->GetCallbackQueue()) << "queues stay until the final clean-up";

    context->Cleanup(true);
    EXPECT_EQ(2u, m_trace->Count("Destroying socket 127.0.0.1:0"));
    EXPECT_EQ(1u, m_trace->Count("Cleaned up"));
    EXPECT_EQ(nullptr, context->GetCallbackQueue());
    EXPECT_EQ(E_POINTER, context->GetConnectionManager(manager.GetAddressOf()));
    EXPECT_EQ(E_FAIL, context->PerformSSLHandshake()) << "a cleaned-up context never handshakes";
}

// The wait reports success only for a connection that is established when it wakes.
TEST_F(ConnectionContext, TheConnectWaitNeverSucceedsWithoutAnEstablishedConnection)
{
    CPlainListener peer;
    SmartPtr<CConnectionContext> client = Context();
    ASSERT_TRUE(client);
    ASSERT_EQ(S_OK, client->Create(AF_INET, "127.0.0.1", peer.port, 0, false, nullptr));
    // Its event fires, but by the time the waiter looks the state is gone again.
    client->SetState(State::eState_SSLConnectionEstablished);
    client->ClearState(State::eState_SSLConnectionEstablished);
    EXPECT_EQ(E_FAIL, client->WaitForSecureConnection());
    EXPECT_TRUE(m_trace->Contains("Sync Connect call - SSL Event fired"));
    client->Cleanup(true);
}

// A connection whose TLS cannot be set up is closed with an error, not left open.
TEST_F(ConnectionContext, ATLSSetUpFailureClosesTheConnection)
{
    struct Case
    {
        const char* what;
        bool badMethod;
        const char* trace;
    };
    const Case cases[] = {
        {"an SSL method that is not 1 or 2", true, "Failed to determine the SSL method to be used"},
        {"a certificate that does not open", false, "Failed to decrypt the certificate data"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        m_trace->Clear();
        ASSERT_TRUE(SetByteParameter(rv::ql::eParam_SSLMethodType, 1));
        CMachineCredential credential = m_credential;
        if (c.badMethod)
            ASSERT_TRUE(SetByteParameter(rv::ql::eParam_SSLMethodType, 3));
        else
            credential.cert = MakeMemory({'n', 'o', 't', ' ', 'a', ' ', 'b', 'l', 'o', 'b'});
        SmartPtr<CRecordingSink> sink = CRecordingSink::Create();
        CPlainListener peer;
        SmartPtr<CConnectionContext> client = NewClient(credential, *m_queues, sink.Get(), peer.port);
        ASSERT_TRUE(client);
        const int accepted = peer.Accept();
        ASSERT_GE(accepted, 0);
        client->SetState(State::eState_SocketConnectionEstablished);
        EXPECT_EQ(E_FAIL, client->PerformSSLHandshake());
        EXPECT_TRUE(m_trace->Contains(c.trace));
        EXPECT_TRUE(m_trace->Contains("Failed to set the SSL options for the connection", qltest::kError));
        EXPECT_TRUE(client->IsState(State::eState_SocketError));
        EXPECT_EQ(10053, client->GetLastSocketError());
        EXPECT_EQ(HRESULT_FROM_WIN32(WSAECONNABORTED), client->WaitForSecureConnection())
            << "the waiter hears it";
        pollfd p{accepted, POLLIN, 0};
        ASSERT_EQ(1, ::poll(&p, 1, 2000));
        char byte = 0;
        EXPECT_EQ(0, ::recv(accepted, &byte, 1, 0)) << "the peer sees the end at once";
        ::close(accepted);
        ASSERT_TRUE(FlushCallbacks(client.Get()));
        EXPECT_EQ(std::vector<HRESULT>{E_FAIL}, sink->Errors());
        client->Cleanup(true);
    }
    ASSERT_TRUE(SetByteParameter(rv::ql::eParam_SSLMethodType, 1));
}
} // namespace
