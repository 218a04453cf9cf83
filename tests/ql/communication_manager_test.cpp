// The communication manager, servers and clients as a host drives them through GetFactory:
// what a node must give for an object to be made, the order of initialisation and creation,
// one object per node, starts, stops and sends, and whole exchanges over loopback.
#include "core/module_helper_object.h"
#include "core/module_objects.h"
#include "ql/connection_manager.h"
#include "qlmod/communication.h"
#include "tests/ql/exchange_test_support.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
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
