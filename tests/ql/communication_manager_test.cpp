// The communication manager, servers and clients as a host drives them through GetFactory:
// what a node must give for an object to be made, the order of initialisation and creation,
// one object per node, starts, stops and sends, and whole exchanges over loopback.
#include "config/default_parameter.h"
#include "core/module_helper_object.h"
#include "core/module_objects.h"
#include "ql/connection_manager.h"
#include "qlmod/communication.h"
#include "tests/ql/loopback_fixture.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

extern "C" BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory);

namespace
{
using namespace exchangetest;

constexpr QWORD kServerMac = 0x020000002C01ull;
constexpr QWORD kClientMac = 0x020000002D01ull;
constexpr HRESULT kNotSupported = MakeHresult(0x80070032);
constexpr HRESULT kAlreadyPresent = MakeHresult(0x80071392);

SmartPtr<INetworkAddress> NewAddress(QWORD mac, const std::vector<std::wstring>& ips)
{
    SmartPtr<IBrxBase> object;
    SmartPtr<INetworkAddress> address;
    if (BRX_FAILED(
            rv::core::CreateRvcoreObject(0, rv::core::GetModuleHelperObject(), object.GetAddressOf())) ||
        BRX_FAILED(address.QueryFrom(object.Get())))
        return nullptr;
    address->SetMAC(mac);
    for (const std::wstring& ip : ips)
        address->AddIP(ip.c_str());
    return address;
}

// A network address whose item at failAt cannot be read.
class CFailingAddress : public rv::CObjectImpl<rv::CObjectBase, INetworkAddress>
{
public:
    CFailingAddress(INetworkAddress* real, DWORD failAt) : m_real(real), m_failAt(failAt) {}
    BRXRESULT GetMAC(QWORD* mac) override { return m_real->GetMAC(mac); }
    BRXRESULT GetIPCount(DWORD* count) override { return m_real->GetIPCount(count); }
    BRXRESULT RemoveAllIPs() override { return m_real->RemoveAllIPs(); }
    BRXRESULT SetMAC(QWORD mac) override { return m_real->SetMAC(mac); }
    BRXRESULT AddIP(const wchar_t* address) override { return m_real->AddIP(address); }
    BRXRESULT GetIP(DWORD index, IIPAddress** out) override
    {
        return index == m_failAt ? BRX_E_OUTOFMEMORY : m_real->GetIP(index, out);
    }

private:
    SmartPtr<INetworkAddress> m_real;
    DWORD m_failAt;
};

// The host's node: its attributes (none: GetAttributes fails) and its address.
class CTestNode : public rv::CObjectImpl<rv::CObjectBase, INetworkNode>
{
public:
    static SmartPtr<CTestNode> Create(INetworkAddress* address, bool withAttributes = true)
    {
        SmartPtr<CTestNode> node(new CTestNode());
        node->m_address = address;
        if (withAttributes)
            zbLib::CreateKVC(node->m_attributes.GetAddressOf());
        return node;
    }
    static SmartPtr<CTestNode> Loopback(QWORD mac, const std::vector<std::wstring>& ips = {L"127.0.0.1"})
    {
        return Create(NewAddress(mac, ips).Get());
    }

    HRESULT GetAttributes(zbLib::KVC** pp) override
    {
        if (!m_attributes)
            return E_FAIL;
        *pp = SmartPtr<zbLib::KVC>(m_attributes).Detach();
        return S_OK;
    }
    HRESULT HostSlot4() override { return E_NOTIMPL; }
    HRESULT GetNetworkAddress(INetworkAddress** pp) override
    {
        if (!m_address)
            return E_FAIL;
        *pp = SmartPtr<INetworkAddress>(m_address).Detach();
        return S_OK;
    }
    zbLib::KVC* Attributes() { return m_attributes.Get(); }

private:
    SmartPtr<zbLib::KVC> m_attributes;
    SmartPtr<INetworkAddress> m_address;
};

SmartPtr<zbLib::KVC> PortConfiguration(WORD port)
{
    SmartPtr<zbLib::KVC> configuration;
    zbLib::CreateKVC(configuration.GetAddressOf());
    configuration->SetDWORD(qlmod::eConnectionConfig_Port, port);
    return configuration;
}

class CommunicationManager : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        qltest::CLiveObjectFixture::SetUp();
        ASSERT_TRUE(tlstest::LoadMachineCredential(&m_credential));
        ASSERT_TRUE(
            tlstest::TrustMachine(CLoopbackManager::kSelfMac, m_credential.machineID, m_credential.certHash));
        m_manager = NewManager();
        ASSERT_TRUE(m_manager);
        m_port = FreeLoopbackPort();
        m_configuration = PortConfiguration(m_port);
        m_serverSink = CScriptedSink::Create(Echo("server:"));
        m_clientSink = CScriptedSink::Create(Echo("client:"));
    }
    void TearDown() override
    {
        m_server.SmartPtrRelease();
        m_client.SmartPtrRelease();
        m_manager.SmartPtrRelease();
        m_serverSink.SmartPtrRelease();
        m_clientSink.SmartPtrRelease();
        m_configuration.SmartPtrRelease();
        qltest::CLiveObjectFixture::TearDown();
    }

    static SmartPtr<ICommunicationManager> NewManager()
    {
        SmartPtr<IBrxFactory> factory;
        SmartPtr<ICommunicationManager> manager;
        if (GetFactory(qlmod::CLSID_CommunicationManager, factory.GetVoidAddressOf()) != BRX_S_OK ||
            factory->CreateInstance(ICommunicationManager::IID, manager.GetVoidAddressOf()) != BRX_S_OK)
            return nullptr;
        return manager;
    }

    // A started server and a connected client over loopback.
    void Connect()
    {
        ASSERT_EQ(S_OK, m_manager->Initialize());
        SmartPtr<CTestNode> local = CTestNode::Loopback(kServerMac);
        ASSERT_EQ(S_OK, m_manager->CreateServer(local.Get(), m_configuration.Get(), m_server.GetAddressOf()));
        ASSERT_EQ(S_OK, m_server->Start(m_serverSink.Get()));
        SmartPtr<CTestNode> remote = CTestNode::Loopback(kClientMac);
        ASSERT_EQ(S_OK,
                  m_manager->CreateClient(remote.Get(), m_configuration.Get(), m_client.GetAddressOf()));
        ASSERT_EQ(S_OK, m_client->Connect(m_clientSink.Get()));
    }
    HRESULT ClientSends(const std::string& text, Bytes* output)
    {
        SmartPtr<zbLib::IMemory> in = Memory(text);
        SmartPtr<zbLib::IMemory> out;
        const HRESULT hr = m_client->SendData(in.Get(), output != nullptr ? out.GetAddressOf() : nullptr);
        if (output != nullptr)
            *output = tlstest::ToBytes(out.Get());
        return hr;
    }

    tlstest::CMachineCredential m_credential;
    SmartPtr<ICommunicationManager> m_manager;
    SmartPtr<IServer> m_server;
    SmartPtr<IClient> m_client;
    SmartPtr<zbLib::KVC> m_configuration;
    SmartPtr<CScriptedSink> m_serverSink;
    SmartPtr<CScriptedSink> m_clientSink;
    WORD m_port = 0;
};

// --- What a node must give ---

struct CNodeCase
{
    const char* name;
    std::function<SmartPtr<CTestNode>()> node;
    bool withPort;
    HRESULT expected;
    const char* trace;
};

TEST_F(CommunicationManager, ANodeIsRefusedWithoutWhatAConnectionNeeds)
{
    ASSERT_EQ(S_OK, m_manager->Initialize());
    const CNodeCase cases[] = {
        {"no port", [] { return CTestNode::Loopback(kServerMac); }, false, kNotSupported,
         "Failed to get the port value from the configuration data passed"},
        {"MAC 0", [] { return CTestNode::Loopback(0); }, true, kNotSupported, "MAC address is not valid"},
        {"IPv6 only",
         [] {
             return CTestNode::Loopback(kServerMac, {L"::1", L"fe80::1"});
         },
         true, kNotSupported, "Skipping the IPv6 address for now"},
        {"no address at all", [] { return CTestNode::Loopback(kServerMac, {}); }, true, kNotSupported,
         "No addresses present"},
        {"no network address", [] { return CTestNode::Create(nullptr); }, true, kNotSupported,
         "pAddress == NULL"},
        {"an address that cannot be read after one that could",
         []
         {
             SmartPtr<INetworkAddress> real = NewAddress(kServerMac, {L"127.0.0.1", L"127.0.0.2"});
             SmartPtr<INetworkAddress> failing(new CFailingAddress(real.Get(), 1));
             return CTestNode::Create(failing.Get());
         },
         true, E_OUTOFMEMORY, "Failed to get the Brxneti IP address"},
        {"a machine identifier that is no GUID",
         []
         {
             SmartPtr<CTestNode> node = CTestNode::Loopback(kServerMac);
             node->Attributes()->SetObject(qlmod::eNetworkNode_MachineID, Memory("short").Get());
             return node;
         },
         true, E_INVALIDARG, "The node's machine identifier is not a GUID"},
    };
    for (const CNodeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        SmartPtr<CTestNode> node = c.node();
        SmartPtr<zbLib::KVC> configuration;
        zbLib::CreateKVC(configuration.GetAddressOf());
        if (c.withPort)
            configuration = PortConfiguration(m_port);
        SmartPtr<IServer> server;
        SmartPtr<IClient> client;
        EXPECT_EQ(c.expected,
                  m_manager->CreateServer(node.Get(), configuration.Get(), server.GetAddressOf()));
        EXPECT_EQ(c.expected,
                  m_manager->CreateClient(node.Get(), configuration.Get(), client.GetAddressOf()));
        EXPECT_FALSE(server);
        EXPECT_FALSE(client);
        EXPECT_TRUE(m_trace->Contains(c.trace)) << c.trace;
    }
    SmartPtr<IServer> server;
    EXPECT_EQ(E_INVALIDARG, m_manager->CreateServer(nullptr, m_configuration.Get(), server.GetAddressOf()));
    SmartPtr<CTestNode> node = CTestNode::Loopback(kServerMac);
    EXPECT_EQ(E_INVALIDARG, m_manager->CreateServer(node.Get(), nullptr, server.GetAddressOf()));
}

// Attributes are optional: without them, or without an adapter, the client connects unbound.
TEST_F(CommunicationManager, ANodeWithoutAttributesStillConnects)
{
    ASSERT_EQ(S_OK, m_manager->Initialize());
    SmartPtr<CTestNode> local = CTestNode::Loopback(kServerMac);
    ASSERT_EQ(S_OK, m_manager->CreateServer(local.Get(), m_configuration.Get(), m_server.GetAddressOf()));
    ASSERT_EQ(S_OK, m_server->Start(m_serverSink.Get()));
    EXPECT_TRUE(m_trace->Contains("No addresses to bind to", qltest::kWarning));

    SmartPtr<CTestNode> bare = CTestNode::Create(NewAddress(kClientMac, {L"127.0.0.1"}).Get(), false);
    ASSERT_EQ(S_OK, m_manager->CreateClient(bare.Get(), m_configuration.Get(), m_client.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Failed to get the node's attributes", qltest::kWarning));
    ASSERT_EQ(S_OK, m_client->Connect(m_clientSink.Get()));
    EXPECT_FALSE(m_trace->Contains("Binding to IP"));
    Bytes output;
    EXPECT_EQ(S_OK, ClientSends("unbound", &output));
    EXPECT_EQ(ToBytes("server:unbound"), output);
}

// --- The order of things ---

TEST_F(CommunicationManager, NothingIsCreatedBeforeInitialize)
{
    SmartPtr<CTestNode> node = CTestNode::Loopback(kServerMac);
    SmartPtr<IServer> server;
    SmartPtr<IClient> client;
    EXPECT_EQ(E_POINTER, m_manager->CreateServer(node.Get(), m_configuration.Get(), server.GetAddressOf()));
    EXPECT_EQ(E_POINTER, m_manager->CreateClient(node.Get(), m_configuration.Get(), client.GetAddressOf()));
    EXPECT_FALSE(server);
    EXPECT_EQ(S_OK, m_manager->Cleanup()) << "nothing to clean";
    EXPECT_EQ(S_OK, m_manager->RefreshAdapters(0, 0));
}

TEST_F(CommunicationManager, SendsBeforeStartFailAndStopsBeforeStartDoNothing)
{
    ASSERT_EQ(S_OK, m_manager->Initialize());
    SmartPtr<CTestNode> node = CTestNode::Loopback(kServerMac);
    ASSERT_EQ(S_OK, m_manager->CreateServer(node.Get(), m_configuration.Get(), m_server.GetAddressOf()));
    ASSERT_EQ(S_OK, m_manager->CreateClient(node.Get(), m_configuration.Get(), m_client.GetAddressOf()));
    SmartPtr<zbLib::IMemory> in = Memory("early");
    SmartPtr<INetworkAddress> peer = NewAddress(kClientMac, {L"127.0.0.1"});
    EXPECT_EQ(E_FAIL, m_server->SendData(peer.Get(), in.Get(), nullptr));
    EXPECT_EQ(E_FAIL, m_client->SendData(in.Get(), nullptr));
    EXPECT_EQ(E_INVALIDARG, m_client->SendData(nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, m_server->SendData(peer.Get(), nullptr, nullptr));
    EXPECT_EQ(S_OK, m_server->Stop());
    EXPECT_TRUE(m_trace->Contains("Not started", qltest::kWarning));
    EXPECT_EQ(S_OK, m_client->Disconnect());
    EXPECT_TRUE(m_trace->Contains("Not connected", qltest::kWarning));
}

// Initialize after Cleanup brings the process's connections back, as a first Initialize does.
TEST_F(CommunicationManager, InitializeAfterCleanupWorksAgain)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(S_OK, m_manager->Initialize());
    EXPECT_TRUE(m_trace->Contains("Already Initialized", qltest::kWarning));
    EXPECT_EQ(S_OK, m_manager->Cleanup());
    EXPECT_EQ(E_FAIL, ClientSends("gone", nullptr)) << "Cleanup ended the connection";
    m_server.SmartPtrRelease();
    m_client.SmartPtrRelease();

    ASSERT_EQ(S_OK, m_manager->Initialize());
    m_port = FreeLoopbackPort();
    m_configuration = PortConfiguration(m_port);
    SmartPtr<CTestNode> local = CTestNode::Loopback(kServerMac);
    ASSERT_EQ(S_OK, m_manager->CreateServer(local.Get(), m_configuration.Get(), m_server.GetAddressOf()));
    ASSERT_EQ(S_OK, m_server->Start(m_serverSink.Get()));
    SmartPtr<CTestNode> remote = CTestNode::Loopback(kClientMac);
    ASSERT_EQ(S_OK, m_manager->CreateClient(remote.Get(), m_configuration.Get(), m_client.GetAddressOf()));
    ASSERT_EQ(S_OK, m_client->Connect(m_clientSink.Get()));
    Bytes output;
    EXPECT_EQ(S_OK, ClientSends("again", &output));
    EXPECT_EQ(ToBytes("server:again"), output);
}

// --- One object per node ---

TEST_F(CommunicationManager, ANodeWithARegisteredConnectionGetsNoSecondObject)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    SmartPtr<CTestNode> local = CTestNode::Loopback(kServerMac);
    SmartPtr<IServer> second;
    EXPECT_EQ(kAlreadyPresent,
              m_manager->CreateServer(local.Get(), m_configuration.Get(), second.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("QL Server/ Client object already present", qltest::kError));
    SmartPtr<CTestNode> remote = CTestNode::Loopback(kClientMac);
    SmartPtr<IClient> again;
    EXPECT_EQ(kAlreadyPresent,
              m_manager->CreateClient(remote.Get(), m_configuration.Get(), again.GetAddressOf()));

    // Releasing the client does not disconnect it; Disconnect frees the node.
    IClient* raw = m_client.Get();
    raw->AddRef();
    m_client.SmartPtrRelease();
    EXPECT_EQ(kAlreadyPresent,
              m_manager->CreateClient(remote.Get(), m_configuration.Get(), again.GetAddressOf()));
    EXPECT_EQ(S_OK, raw->Disconnect());
    raw->Release();
    EXPECT_EQ(S_OK, m_manager->CreateClient(remote.Get(), m_configuration.Get(), again.GetAddressOf()));
}

TEST_F(CommunicationManager, AClientWhoseConnectFailedKeepsItsNodeUntilDisconnect)
{
    ASSERT_EQ(S_OK, m_manager->Initialize());
    SmartPtr<INetworkAddress> address = NewAddress(kClientMac, {L"127.0.0.1", L"127.0.0.2"});
    SmartPtr<CTestNode> remote = CTestNode::Create(address.Get());
    SmartPtr<CTestNode> local = CTestNode::Loopback(kServerMac);
    ASSERT_EQ(S_OK, m_manager->CreateServer(local.Get(), m_configuration.Get(), m_server.GetAddressOf()));
    ASSERT_EQ(S_OK, m_server->Start(m_serverSink.Get()));
    ASSERT_EQ(S_OK, m_manager->CreateClient(remote.Get(), m_configuration.Get(), m_client.GetAddressOf()));
    EXPECT_EQ(S_OK, m_client->Connect(m_clientSink.Get())) << "the first address connected";
    SmartPtr<IClient> again;
    EXPECT_EQ(kAlreadyPresent,
              m_manager->CreateClient(remote.Get(), m_configuration.Get(), again.GetAddressOf()));
    EXPECT_EQ(S_OK, m_client->Disconnect());
    EXPECT_EQ(S_OK, m_manager->CreateClient(remote.Get(), m_configuration.Get(), again.GetAddressOf()));
}

// --- Exchanges ---

TEST_F(CommunicationManager, RequestsGoBothWaysSynchronouslyAndNot)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    Bytes output;
    ASSERT_EQ(S_OK, ClientSends("ping", &output));
    EXPECT_EQ(ToBytes("server:ping"), output);
    ASSERT_EQ(S_OK, ClientSends("async", nullptr));
    ASSERT_TRUE(m_serverSink->WaitForRequests(2));
    EXPECT_EQ(ToBytes("async"), m_serverSink->Requests()[1]);

    ASSERT_TRUE(m_serverSink->WaitForAuthentications(1));
    SmartPtr<INetworkAddress> peer = m_serverSink->LastPeer();
    SmartPtr<zbLib::IMemory> in = Memory("pong");
    SmartPtr<zbLib::IMemory> out;
    ASSERT_EQ(S_OK, m_server->SendData(peer.Get(), in.Get(), out.GetAddressOf()));
    EXPECT_EQ(ToBytes("client:pong"), tlstest::ToBytes(out.Get()));
    ASSERT_EQ(S_OK, m_server->SendData(peer.Get(), in.Get(), nullptr));
    EXPECT_TRUE(m_clientSink->WaitForRequests(2));

    // Without a peer address a server looks among client connections, and has none.
    EXPECT_EQ(E_FAIL, m_server->SendData(nullptr, in.Get(), nullptr));

    EXPECT_EQ(S_OK, m_client->Disconnect());
    EXPECT_EQ(E_FAIL, ClientSends("after", nullptr));
    EXPECT_EQ(S_OK, m_server->Stop());
    EXPECT_EQ(S_OK, m_server->Stop()) << "a second Stop only warns";
}

// The last communication manager to go cleans the connections up: nothing of them is left
// (the fixture counts the module's objects).
TEST_F(CommunicationManager, ReleasingTheManagerEndsItsConnections)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    m_manager.SmartPtrRelease();
    EXPECT_TRUE(m_trace->Contains("Cleaning up resources created"));
    EXPECT_EQ(E_FAIL, ClientSends("anyone", nullptr));
}

TEST_F(CommunicationManager, EachObjectAnswersItsOwnInterfaceOnly)
{
    ASSERT_NO_FATAL_FAILURE(Connect());
    struct CObject
    {
        const char* name;
        IBrxBase* object;
        GUID own;
    };
    const CObject objects[] = {
        {"manager", m_manager.Get(), ICommunicationManager::IID},
        {"server", m_server.Get(), IServer::IID},
        {"client", m_client.Get(), IClient::IID},
    };
    for (const CObject& o : objects)
    {
        SCOPED_TRACE(o.name);
        for (const GUID& iid : {IBrxBase::IID, o.own})
        {
            void* out = nullptr;
            EXPECT_EQ(BRX_S_OK, o.object->QueryInterface(iid, &out));
            ASSERT_NE(nullptr, out);
            static_cast<IBrxBase*>(out)->Release();
        }
        for (const GUID& iid : {ICommunicationManager::IID, IServer::IID, IClient::IID, INetworkNode::IID})
        {
            if (std::memcmp(&iid, &o.own, sizeof iid) == 0)
                continue;
            void* out = reinterpret_cast<void*>(1);
            EXPECT_EQ(0x80010200u, o.object->QueryInterface(iid, &out));
            EXPECT_EQ(nullptr, out);
        }
        EXPECT_EQ(0x80010203u, o.object->QueryInterface(IBrxBase::IID, nullptr));
    }
}
} // namespace

namespace
{
// --- Each server and client its own connections ---

constexpr HRESULT kAlreadyStarted = MakeHresult(0x800704DF);
constexpr HRESULT kPeerNotAuthenticated = MakeHresult(0x80070575);
constexpr QWORD kOtherServerMac = 0x020000002C02ull;

class OwnershipCases;

struct COwnershipCase
{
    const char* name;
    std::function<void(OwnershipCases&)> run;
};
void PrintTo(const COwnershipCase& c, std::ostream* os)
{
    *os << c.name;
}

// Two servers on loopback (ports one and two, sinks answering "one:" and "two:") and two
// clients of one node (the same MAC and address), made before either connects, one for each
// server. The node attributes may name the machine a client must find.
class OwnershipCases : public CommunicationManager, public testing::WithParamInterface<COwnershipCase>
{
protected:
    void SetUp() override
    {
        CommunicationManager::SetUp();
        ASSERT_EQ(S_OK, m_manager->Initialize());
        m_portTwo = FreeLoopbackPort();
        m_sinkOne = CScriptedSink::Create(Echo("one:"));
        m_sinkTwo = CScriptedSink::Create(Echo("two:"));
    }
    void TearDown() override
    {
        for (SmartPtr<IClient>* client : {&m_clientOne, &m_clientTwo})
            if (*client)
                (*client)->Disconnect();
        for (SmartPtr<IServer>* server : {&m_serverOne, &m_serverTwo})
            if (*server)
                (*server)->Stop();
        m_clientOne.SmartPtrRelease();
        m_clientTwo.SmartPtrRelease();
        m_serverOne.SmartPtrRelease();
        m_serverTwo.SmartPtrRelease();
        m_sinkOne.SmartPtrRelease();
        m_sinkTwo.SmartPtrRelease();
        CommunicationManager::TearDown();
    }

public:
    using CommunicationManager::m_clientSink;
    using CommunicationManager::m_credential;
    using CommunicationManager::m_port;
    using CommunicationManager::m_trace;

    // Both servers listening.
    void StartServers()
    {
        SmartPtr<CTestNode> one = CTestNode::Loopback(kServerMac);
        SmartPtr<CTestNode> two = CTestNode::Loopback(kOtherServerMac);
        ASSERT_EQ(S_OK,
                  m_manager->CreateServer(one.Get(), m_configuration.Get(), m_serverOne.GetAddressOf()));
        ASSERT_EQ(S_OK, m_manager->CreateServer(two.Get(), PortConfiguration(m_portTwo).Get(),
                                                m_serverTwo.GetAddressOf()));
        ASSERT_EQ(S_OK, m_serverOne->Start(m_sinkOne.Get()));
        ASSERT_EQ(S_OK, m_serverTwo->Start(m_sinkTwo.Get()));
    }
    // The two clients of the node, to ports one and two; idTwo is the machine client two must
    // find (none: any trusted one).
    void MakeClients(WORD portOne, WORD portTwo, const Bytes& idTwo = {})
    {
        SmartPtr<CTestNode> node = CTestNode::Loopback(kClientMac);
        ASSERT_EQ(S_OK, m_manager->CreateClient(node.Get(), PortConfiguration(portOne).Get(),
                                                m_clientOne.GetAddressOf()));
        SmartPtr<CTestNode> named = CTestNode::Loopback(kClientMac);
        if (!idTwo.empty())
            named->Attributes()->SetObject(qlmod::eNetworkNode_MachineID, Memory(idTwo).Get());
        ASSERT_EQ(S_OK, m_manager->CreateClient(named.Get(), PortConfiguration(portTwo).Get(),
                                                m_clientTwo.GetAddressOf()));
    }
    void ConnectBoth()
    {
        ASSERT_EQ(S_OK, m_clientOne->Connect(m_clientSink.Get()));
        ASSERT_EQ(S_OK, m_clientTwo->Connect(m_clientSink.Get()));
    }
    static HRESULT Sends(IClient* client, const std::string& text, Bytes* output)
    {
        SmartPtr<zbLib::IMemory> in = Memory(text);
        SmartPtr<zbLib::IMemory> out;
        const HRESULT hr = client->SendData(in.Get(), output != nullptr ? out.GetAddressOf() : nullptr);
        if (output != nullptr)
            *output = tlstest::ToBytes(out.Get());
        return hr;
    }
    // Client one's request reaches server one alone, once, and its answer comes back.
    void ExpectClientOneAnsweredByServerOne(const std::string& text)
    {
        const size_t before = m_sinkOne->Requests().size();
        Bytes output;
        EXPECT_EQ(S_OK, Sends(m_clientOne.Get(), text, &output));
        EXPECT_EQ(ToBytes("one:" + text), output);
        EXPECT_EQ(before + 1, m_sinkOne->Requests().size()) << "delivered once";
        EXPECT_TRUE(m_sinkTwo->Requests().empty()) << "not over client two's connection";
    }

    WORD m_portTwo = 0;
    SmartPtr<CScriptedSink> m_sinkOne;
    SmartPtr<CScriptedSink> m_sinkTwo;
    SmartPtr<IServer> m_serverOne;
    SmartPtr<IServer> m_serverTwo;
    SmartPtr<IClient> m_clientOne;
    SmartPtr<IClient> m_clientTwo;
};

TEST_P(OwnershipCases, AnObjectsCallsTouchItsOwnConnectionsOnly)
{
    GetParam().run(*this);
}

const COwnershipCase kOwnershipCases[] = {
    {"ARequestGoesOverTheSendersConnectionOnly",
     [](OwnershipCases& t)
     {
         ASSERT_NO_FATAL_FAILURE(t.StartServers());
         ASSERT_NO_FATAL_FAILURE(t.MakeClients(t.m_port, t.m_portTwo));
         ASSERT_NO_FATAL_FAILURE(t.ConnectBoth());
         t.ExpectClientOneAnsweredByServerOne("once");
     }},
    {"DisconnectingAClientLeavesTheOtherClientsConnection",
     [](OwnershipCases& t)
     {
         ASSERT_NO_FATAL_FAILURE(t.StartServers());
         ASSERT_NO_FATAL_FAILURE(t.MakeClients(t.m_port, t.m_portTwo));
         ASSERT_NO_FATAL_FAILURE(t.ConnectBoth());
         EXPECT_EQ(S_OK, t.m_clientTwo->Disconnect());
         t.ExpectClientOneAnsweredByServerOne("still mine");
         EXPECT_EQ(E_FAIL, t.Sends(t.m_clientTwo.Get(), "gone", nullptr));
     }},
    {"AFailedConnectLeavesTheOtherClientsConnection",
     [](OwnershipCases& t)
     {
         ASSERT_NO_FATAL_FAILURE(t.StartServers());
         Bytes wrong = t.m_credential.machineID;
         wrong[0] ^= 0x01;
         ASSERT_NO_FATAL_FAILURE(t.MakeClients(t.m_port, t.m_portTwo, wrong));
         ASSERT_EQ(S_OK, t.m_clientOne->Connect(t.m_clientSink.Get()));
         EXPECT_EQ(kPeerNotAuthenticated, t.m_clientTwo->Connect(t.m_clientSink.Get()));
         t.ExpectClientOneAnsweredByServerOne("unharmed");
     }},
    {"ASecondStartIsRefusedAndTheListenerStays",
     [](OwnershipCases& t)
     {
         ASSERT_NO_FATAL_FAILURE(t.StartServers());
         EXPECT_EQ(kAlreadyStarted, t.m_serverOne->Start(t.m_sinkOne.Get()));
         EXPECT_TRUE(t.m_trace->Contains("Already started", qltest::kError));
         ASSERT_NO_FATAL_FAILURE(t.MakeClients(t.m_port, t.m_portTwo));
         ASSERT_EQ(S_OK, t.m_clientOne->Connect(t.m_clientSink.Get())) << "server one still listens";
         t.ExpectClientOneAnsweredByServerOne("listening");
         EXPECT_EQ(S_OK, t.m_serverOne->Stop());
         EXPECT_EQ(S_OK, t.m_serverOne->Start(t.m_sinkOne.Get())) << "stopped, it starts again";
     }},
    {"ASecondConnectIsRefusedAndMakesNoSecondConnection",
     [](OwnershipCases& t)
     {
         ASSERT_NO_FATAL_FAILURE(t.StartServers());
         ASSERT_NO_FATAL_FAILURE(t.MakeClients(t.m_port, t.m_portTwo));
         ASSERT_EQ(S_OK, t.m_clientOne->Connect(t.m_clientSink.Get()));
         ASSERT_TRUE(t.m_sinkOne->WaitForAuthentications(1));
         EXPECT_EQ(kAlreadyStarted, t.m_clientOne->Connect(t.m_clientSink.Get()));
         EXPECT_TRUE(t.m_trace->Contains("Already connected", qltest::kError));
         t.ExpectClientOneAnsweredByServerOne("one connection");
         EXPECT_EQ(1u, t.m_sinkOne->Authentications()) << "no second connection was made";
         EXPECT_EQ(S_OK, t.m_clientOne->Disconnect());
         EXPECT_EQ(S_OK, t.m_clientOne->Connect(t.m_clientSink.Get())) << "disconnected, it connects again";
         t.ExpectClientOneAnsweredByServerOne("again");
     }},
    // Client one reaches another trusted machine (a plain TLS server that never answers)
    // without naming it; client two names this machine. Client two's requests must go over
    // its own connection, whose peer was checked, never over client one's.
    {"AClientThatNamesItsPeerSendsOverItsOwnCheckedConnection",
     [](OwnershipCases& t)
     {
         ASSERT_TRUE(tlstest::SetParameter(rv::ql::eParam_SyncCallTimeout, 3000));
         tlstest::CTestIdentity other = tlstest::MakeTestIdentity();
         ASSERT_TRUE(tlstest::TrustMachine(0x020000002E01ull, other.machineID, other.sha1));
         tlstest::CRawTlsServer stranger(tlstest::CRawTlsConfig{"DEFAULT", other.cert.get(), false});
         ASSERT_NE(0, stranger.Port());
         ASSERT_NO_FATAL_FAILURE(t.StartServers());
         ASSERT_NO_FATAL_FAILURE(t.MakeClients(stranger.Port(), t.m_portTwo, t.m_credential.machineID));
         ASSERT_NO_FATAL_FAILURE(t.ConnectBoth());
         Bytes output;
         EXPECT_EQ(S_OK, t.Sends(t.m_clientTwo.Get(), "checked", &output));
         EXPECT_EQ(ToBytes("two:checked"), output);
         EXPECT_EQ(S_OK, t.m_clientOne->Disconnect());
     }},
};

INSTANTIATE_TEST_SUITE_P(Objects, OwnershipCases, testing::ValuesIn(kOwnershipCases),
                         [](const testing::TestParamInfo<COwnershipCase>& info) { return info.param.name; });

// --- Host objects let go of without the component's locks ---

// A sink whose destructor calls back into the component, as a host's sink may when its last
// reference goes; it records what the call returned.
class CCallingBackSink : public rv::CObjectImpl<rv::CObjectBase, IConnectionCallback>
{
public:
    using Call = std::function<HRESULT()>;
    struct CRecord
    {
        std::mutex lock;
        std::condition_variable done;
        bool called = false;
        HRESULT result = E_UNEXPECTED;
    };

    CCallingBackSink(Call call, std::shared_ptr<CRecord> record)
        : m_call(std::move(call)), m_record(std::move(record))
    {
    }
    ~CCallingBackSink() override
    {
        const HRESULT hr = m_call();
        std::lock_guard guard(m_record->lock);
        m_record->called = true;
        m_record->result = hr;
        m_record->done.notify_all();
    }
    HRESULT OnAuthenticationComplete(INetworkAddress*, zbLib::KVC*) override { return S_OK; }
    HRESULT OnError(zbLib::KVC*) override { return S_OK; }
    HRESULT OnData(INetworkAddress*, zbLib::IMemory*, zbLib::IMemory**) override { return S_OK; }

private:
    Call m_call;
    std::shared_ptr<CRecord> m_record;
};

class ReleaseCases;

struct CReleaseCase
{
    const char* name;
    bool serverSink; // the sink goes to the server (else to the client)
    // What the sink's destructor calls; it must succeed.
    std::function<HRESULT(ReleaseCases&)> call;
    // What lets go of the sink's last reference.
    std::function<void(ReleaseCases&)> release;
};
void PrintTo(const CReleaseCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReleaseCases : public CommunicationManager, public testing::WithParamInterface<CReleaseCase>
{
public:
    using CommunicationManager::m_client;
    using CommunicationManager::m_server;

    // Whether the node of the server or of the client has no connection any more: a new
    // object for it can be made (and is let go of again).
    HRESULT NodeIsFree(bool server)
    {
        SmartPtr<CTestNode> node = CTestNode::Loopback(server ? kServerMac : kClientMac);
        if (server)
        {
            SmartPtr<IServer> made;
            return m_manager->CreateServer(node.Get(), m_configuration.Get(), made.GetAddressOf());
        }
        SmartPtr<IClient> made;
        return m_manager->CreateClient(node.Get(), m_configuration.Get(), made.GetAddressOf());
    }
    HRESULT Cleanup() { return m_manager->Cleanup(); }
};

// A sink's destructor that asks the component something, or stops what it was given to, runs
// when the component lets go of the sink: never under a lock of the component, which would end
// the host with "Resource deadlock avoided".
TEST_P(ReleaseCases, ASinkWhoseDestructorCallsBackIsLetGoOfWithoutTheComponentsLocks)
{
    const CReleaseCase& c = GetParam();
    ASSERT_EQ(S_OK, m_manager->Initialize());
    auto record = std::make_shared<CCallingBackSink::CRecord>();
    SmartPtr<IConnectionCallback> sink(new CCallingBackSink([this, &c] { return c.call(*this); }, record));
    SmartPtr<CTestNode> local = CTestNode::Loopback(kServerMac);
    ASSERT_EQ(S_OK, m_manager->CreateServer(local.Get(), m_configuration.Get(), m_server.GetAddressOf()));
    ASSERT_EQ(S_OK, m_server->Start(c.serverSink ? sink.Get() : m_serverSink.Get()));
    SmartPtr<CTestNode> remote = CTestNode::Loopback(kClientMac);
    ASSERT_EQ(S_OK, m_manager->CreateClient(remote.Get(), m_configuration.Get(), m_client.GetAddressOf()));
    ASSERT_EQ(S_OK, m_client->Connect(c.serverSink ? m_clientSink.Get() : sink.Get()));
    ASSERT_TRUE(m_serverSink->WaitForAuthentications(c.serverSink ? 0 : 1));
    sink.SmartPtrRelease();

    c.release(*this);
    std::unique_lock guard(record->lock);
    ASSERT_TRUE(record->done.wait_for(guard, std::chrono::seconds(10), [&] { return record->called; }))
        << "the sink was let go of";
    EXPECT_EQ(S_OK, record->result);
}

const CReleaseCase kReleaseCases[] = {
    {"ADisconnectedClientsSinkDisconnectsIt", false, [](ReleaseCases& t) { return t.m_client->Disconnect(); },
     [](ReleaseCases& t) { EXPECT_EQ(S_OK, t.m_client->Disconnect()); }},
    {"ADisconnectedClientsSinkAsksForItsNode", false, [](ReleaseCases& t) { return t.NodeIsFree(false); },
     [](ReleaseCases& t) { EXPECT_EQ(S_OK, t.m_client->Disconnect()); }},
    {"AStoppedServersSinkStopsIt", true, [](ReleaseCases& t) { return t.m_server->Stop(); },
     [](ReleaseCases& t)
     {
         // Once the accepted connection is gone, only the listener holds the sink.
         EXPECT_EQ(S_OK, t.m_client->Disconnect());
         EXPECT_TRUE(WaitUntil([&] { return t.NodeIsFree(false) == S_OK; }));
         EXPECT_EQ(S_OK, t.m_server->Stop());
     }},
    // The server stopped; the connection it accepted holds the sink, and goes when its peer
    // does, on a thread of the component's pool.
    {"AnAcceptedConnectionsSinkAsksForTheServersNode", true,
     [](ReleaseCases& t) { return t.NodeIsFree(true); },
     [](ReleaseCases& t)
     {
         EXPECT_EQ(S_OK, t.m_server->Stop());
         EXPECT_EQ(S_OK, t.m_client->Disconnect());
     }},
    {"ACleanedUpClientsSinkAsksForItsNode", false, [](ReleaseCases& t) { return t.NodeIsFree(false); },
     [](ReleaseCases& t) { EXPECT_EQ(S_OK, t.Cleanup()); }},
};

INSTANTIATE_TEST_SUITE_P(Sinks, ReleaseCases, testing::ValuesIn(kReleaseCases),
                         [](const testing::TestParamInfo<CReleaseCase>& info) { return info.param.name; });

// --- Communication managers share one connection layer ---

TEST_F(CommunicationManager, ReleasingOneManagerLeavesTheConnectionsAnotherUses)
{
    SmartPtr<ICommunicationManager> other = NewManager();
    ASSERT_TRUE(other);
    ASSERT_EQ(S_OK, other->Initialize());
    ASSERT_NO_FATAL_FAILURE(Connect());
    other.SmartPtrRelease();
    EXPECT_FALSE(m_trace->Contains("Cleaning up resources created"));
    Bytes output;
    EXPECT_EQ(S_OK, ClientSends("still here", &output));
    EXPECT_EQ(ToBytes("server:still here"), output);

    // The initialized manager that goes last ends them.
    other = NewManager();
    ASSERT_EQ(S_OK, other->Initialize());
    m_manager.SmartPtrRelease();
    EXPECT_EQ(S_OK, ClientSends("still", &output)) << "the other manager uses them";
    other.SmartPtrRelease();
    EXPECT_TRUE(m_trace->Contains("Cleaning up resources created"));
    EXPECT_EQ(E_FAIL, ClientSends("gone", nullptr));
}
} // namespace
