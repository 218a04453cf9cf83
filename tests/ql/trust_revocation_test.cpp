// A peer that is no longer trusted, although it is connected: another process (qlctl untrust
// beside a running host) takes it out of the trust list, and its connections end within a
// second or two, its sinks told as for any connection that ends, while the connections of the
// peers still trusted go on; a new connection of it is refused.
#include "tests/ql/loopback_fixture.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{
using namespace exchangetest;
using rv::ql::CQLPacket;

constexpr QWORD kServerMac = 0x020000000C01ull;
constexpr QWORD kRevokedMac = 0x02000000CC01ull;
constexpr QWORD kKeptMac = 0x02000000CC02ull;
constexpr char kForgetVariable[] = "QLCONN_FORGET_MAC";
// How long a machine no longer trusted may still be served: the check runs once a second.
constexpr DWORD kEndWithinMs = 2000;

// Takes the MAC out of the trust list in a process of its own, on the same state directory.
bool ForgetInAnotherProcess(QWORD mac)
{
    return qltest::RunSelf("TrustRevocationChild.Forget", {{kForgetVariable, std::to_string(mac)}}) == 0;
}

class TrustRevocation : public CLoopbackFixture
{
protected:
    void TearDown() override
    {
        m_manager.reset();
        m_server.reset();
        m_client.reset();
        CLoopbackFixture::TearDown();
    }

    void StartServer()
    {
        m_port = FreeLoopbackPort();
        m_server = MakeNode(kServerMac, m_port);
        ASSERT_NE(0, m_port);
        ASSERT_EQ(S_OK, Manager().StartServer(m_server.get(), m_serverSink.Get()));
    }

    // A request from the raw peer and the server's answer to it.
    static bool Answered(CRawPeer& peer, WORD txn)
    {
        if (!peer.Write(WirePacket(CQLPacket::kMessageTypeRequest, txn, BRX_S_OK, ToBytes("still there?"))))
            return false;
        CQLPacket response;
        Bytes payload;
        return peer.ReadPacket(&response, &payload) && payload == ToBytes("server:still there?");
    }

    std::unique_ptr<CQLObjectBase> m_server;
    std::unique_ptr<CQLObjectBase> m_client;
    WORD m_port = 0;
};

TEST_F(TrustRevocation, ARevokedPeersConnectionEndsAndItsNextOneIsRefused)
{
    StartServer();
    CRawPeer revoked(kRevokedMac);
    CRawPeer kept(kKeptMac);
    ASSERT_TRUE(revoked.Connect(m_port));
    ASSERT_TRUE(kept.Connect(m_port));
    ASSERT_TRUE(m_serverSink->WaitForAuthentications(2));
    ASSERT_TRUE(Answered(revoked, 1));

    ASSERT_TRUE(ForgetInAnotherProcess(kRevokedMac));
    EXPECT_TRUE(revoked.SeesEnd(kEndWithinMs)) << "a machine no longer trusted is still served";
    EXPECT_TRUE(m_serverSink->WaitForErrors(1, kEndWithinMs)) << "the server's sink heard nothing of it";
    EXPECT_TRUE(Answered(kept, 2)) << "a peer still trusted lost its connection";

    CRawPeer again(kRevokedMac);
    again.Connect(m_port, false);
    EXPECT_TRUE(again.SeesEnd(kEndWithinMs));
    EXPECT_EQ(2u, m_serverSink->Authentications()) << "the revoked machine authenticated again";
}

// The machine trusts itself here: once it no longer does, its own client's connection ends
// as well as the one its server accepted, and both sinks hear of it.
TEST_F(TrustRevocation, BothEndsOfAConnectionToAMachineNoLongerTrustedEnd)
{
    StartServer();
    m_client = MakeNode(CLoopbackManager::kSelfMac, m_port);
    ASSERT_EQ(S_OK, Manager().StartClient(m_client.get(), m_clientSink.Get()));
    ASSERT_TRUE(m_serverSink->WaitForAuthentications(1));

    ASSERT_TRUE(ForgetInAnotherProcess(CLoopbackManager::kSelfMac));
    EXPECT_TRUE(m_clientSink->WaitForErrors(1, kEndWithinMs));
    EXPECT_TRUE(m_serverSink->WaitForErrors(1, kEndWithinMs));
    SmartPtr<zbLib::IMemory> in = Memory("anyone?");
    SmartPtr<zbLib::IMemory> out;
    EXPECT_TRUE(FAILED(Manager().SendClientData(m_client.get(), in.Get(), out.GetAddressOf())));
}

// An unchanged trust list ends nothing, however long the connections last.
TEST_F(TrustRevocation, AnUnchangedListEndsNothing)
{
    StartServer();
    CRawPeer peer(kKeptMac);
    ASSERT_TRUE(peer.Connect(m_port));
    ASSERT_TRUE(m_serverSink->WaitForAuthentications(1));
    EXPECT_FALSE(peer.SeesEnd(2500));
    EXPECT_TRUE(Answered(peer, 3));
    EXPECT_TRUE(m_serverSink->Errors().empty());
}

// The body of the other process: the trust list of the inherited state directory without
// the MAC.
TEST(TrustRevocationChild, Forget)
{
    const char* mac = std::getenv(kForgetVariable);
    ASSERT_NE(nullptr, mac);
    ASSERT_TRUE(tlstest::ForgetMachine(std::stoull(mac)));
}
} // namespace
