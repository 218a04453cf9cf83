// The discovery sender over real loopback sockets.
#include "core/module_helper_object.h"
#include "core/module_objects.h"
#include "discover/packet_sender.h"
#include "tests/discover/packet_test_util.h"
#include "tests/discover/server_test_util.h"
#include "tests/support/live_object_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

namespace
{
using namespace rv::discover;
using qltest::Bytes;

class PacketSenderTest : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        ASSERT_NE(0, m_receiver.Port());
        CPacketSender* raw = nullptr;
        ASSERT_EQ(S_OK, CreateInternalObject(&raw));
        m_sender.Attach(raw);
        ASSERT_EQ(S_OK, m_sender->SetSendPort(m_receiver.Port()));
        const PacketHeader expected{0, 0, 0, kPacketType, 0};
        ASSERT_EQ(S_OK, CPacket::InitializeStaticValues(&expected));
    }
    void TearDown() override
    {
        m_sender.SmartPtrRelease();
        CLiveObjectFixture::TearDown();
    }

    // An address object of BrxNeti.dll, as the server hands the sender its bind address.
    static rv::SmartPtr<IIPAddress> Address(const wchar_t* text)
    {
        rv::SmartPtr<IBrxBase> object;
        EXPECT_EQ(BRX_S_OK,
                  rv::core::CreateBrxNetiObject(0, rv::core::GetModuleHelperObject(), object.GetAddressOf()));
        rv::SmartPtr<IIPAddress> ip;
        EXPECT_EQ(BRX_S_OK, ip.QueryFrom(object.Get()));
        if (ip)
        {
            EXPECT_EQ(brxneti::PLD_S_OK, ip->SetFromString(text));
        }
        return ip;
    }

    static const DWORD kLoopback;
    qltest::CUdpEndpoint m_receiver{"127.0.0.1"};
    rv::SmartPtr<CPacketSender> m_sender;
};
const DWORD PacketSenderTest::kLoopback = htonl(INADDR_LOOPBACK);

TEST_F(PacketSenderTest, BytesArriveUnchangedAtTheSendPort)
{
    const Bytes datagram =
        qltest::Datagram(kSubTypeChallenge, {qltest::Repeat(1, 10), qltest::Repeat(2, 128)}, 3);
    ASSERT_EQ(S_OK, m_sender->SendPacket(kLoopback, datagram.data(), static_cast<DWORD>(datagram.size())));
    EXPECT_EQ(datagram, m_receiver.Receive());
    EXPECT_TRUE(m_trace->Contains("Sending [148] bytes to [127.0.0.1] port [" +
                                      std::to_string(m_receiver.Port()) + "]",
                                  qltest::kInfo));
}

TEST_F(PacketSenderTest, PacketIsWrittenDumpedAndSent)
{
    rv::SmartPtr<CPacket> packet = qltest::NewPacket<CChallengePacket>(0x42);
    qltest::SetField(packet.Get(), kFieldSalt, {0x01, 0x02});
    qltest::SetField(packet.Get(), kFieldB, {0x03});
    ASSERT_EQ(S_OK, m_sender->SendPacket(kLoopback, packet.Get()));
    EXPECT_EQ((Bytes{0x00, 0x42, 0x00, 0x0D, 0x01, 0x02, 0x00, 0x02, 0x01, 0x02, 0x00, 0x01, 0x03}),
              m_receiver.Receive());
    EXPECT_TRUE(m_trace->Contains("Salt: [0102]", qltest::kInfo));
}

TEST_F(PacketSenderTest, PacketThatCannotBeWrittenIsNotSent)
{
    rv::SmartPtr<CPacket> packet = qltest::NewPacket<CChallengePacket>();
    qltest::SetField(packet.Get(), kFieldSalt, {0x01});
    EXPECT_EQ(E_FAIL, m_sender->SendPacket(kLoopback, packet.Get()));
    EXPECT_TRUE(m_trace->Contains("Failed to CreateBLOB: 80004005", qltest::kError));
    EXPECT_FALSE(m_receiver.Receive(200));
}

TEST_F(PacketSenderTest, BroadcastDestinationIsAllowed)
{
    qltest::CUdpEndpoint any("0.0.0.0");
    ASSERT_EQ(S_OK, m_sender->SetSendPort(any.Port()));
    const Bytes advertise = {0x00, 0x00, 0x00, 0x06, 0x01, 0x01};
    ASSERT_EQ(S_OK, m_sender->SendPacket(inet_addr("127.255.255.255"), advertise.data(), 6));
    EXPECT_EQ(advertise, any.Receive());
}

TEST_F(PacketSenderTest, BindsToTheBindAddress)
{
    ASSERT_EQ(S_OK, m_sender->SetBindIP(Address(L"127.0.0.1").Get()));
    const Bytes advertise = {0x00, 0x00, 0x00, 0x06, 0x01, 0x01};
    ASSERT_EQ(S_OK, m_sender->SendPacket(kLoopback, advertise.data(), 6));
    sockaddr_in from{};
    EXPECT_EQ(advertise, m_receiver.Receive(2000, &from));
    EXPECT_EQ(kLoopback, from.sin_addr.s_addr);
    EXPECT_EQ(m_sender->LocalPort(), ntohs(from.sin_port));
    EXPECT_TRUE(m_trace->Contains("Sender socket bind to IP [127.0.0.1]", qltest::kInfo));
}

TEST_F(PacketSenderTest, AbsentBindAddressFailsTheFirstSendOnly)
{
    // 192.0.2.1 is documentation space: never an address of this machine.
    ASSERT_EQ(S_OK, m_sender->SetBindIP(Address(L"192.0.2.1").Get()));
    const Bytes advertise = {0x00, 0x00, 0x00, 0x06, 0x01, 0x01};
    EXPECT_EQ(E_FAIL, m_sender->SendPacket(kLoopback, advertise.data(), 6));
    EXPECT_TRUE(m_trace->Contains("Failed to bind to IP [192.0.2.1]", qltest::kError));
    EXPECT_TRUE(m_trace->Contains("Failed to InitSocket: 80004005", qltest::kError));
    EXPECT_FALSE(m_receiver.Receive(200)) << "the datagram of the failed send is not sent";

    // The socket stays open and later sends use it unbound.
    EXPECT_EQ(S_OK, m_sender->SendPacket(kLoopback, advertise.data(), 6));
    EXPECT_EQ(advertise, m_receiver.Receive());
}

TEST_F(PacketSenderTest, SocketErrorsAreFailures)
{
    ASSERT_EQ(S_OK, m_sender->SetSendPort(0)); // the kernel refuses port 0 as a destination
    const Bytes advertise = {0x00, 0x00, 0x00, 0x06, 0x01, 0x01};
    EXPECT_EQ(E_FAIL, m_sender->SendPacket(kLoopback, advertise.data(), 6));
    EXPECT_TRUE(m_trace->Contains("Send Socket Error: ", qltest::kError));

    EXPECT_EQ(E_INVALIDARG, m_sender->SendPacket(kLoopback, nullptr, 6));
    EXPECT_EQ(E_INVALIDARG, m_sender->SendPacket(kLoopback, static_cast<CPacket*>(nullptr)));
    EXPECT_EQ(E_INVALIDARG, m_sender->SetBindIP(nullptr));
}

TEST_F(PacketSenderTest, UnInitClosesAndTheNextSendReopens)
{
    EXPECT_EQ(0, m_sender->LocalPort()) << "no socket before the first send";
    EXPECT_EQ(S_OK, m_sender->UnInitSocket());
    EXPECT_TRUE(m_trace->Contains("Socket already uninit'd", qltest::kWarning));

    const Bytes advertise = {0x00, 0x00, 0x00, 0x06, 0x01, 0x01};
    ASSERT_EQ(S_OK, m_sender->SendPacket(kLoopback, advertise.data(), 6));
    EXPECT_NE(0, m_sender->LocalPort());
    m_trace->Clear();
    EXPECT_EQ(S_OK, m_sender->UnInitSocket());
    EXPECT_EQ(0u, m_trace->Count("", qltest::kError)) << "closing an unconnected datagram socket is no error";
    EXPECT_EQ(0, m_sender->LocalPort());
    ASSERT_EQ(S_OK, m_sender->SendPacket(kLoopback, advertise.data(), 6));
    EXPECT_TRUE(m_receiver.Receive());
    EXPECT_TRUE(m_receiver.Receive());
}

TEST_F(PacketSenderTest, TwoThreadsShareTheSender)
{
    constexpr int kEach = 50;
    auto send = [this](BYTE id)
    {
        for (int i = 0; i < kEach; ++i)
        {
            const Bytes d = {0x00, id, 0x00, 0x06, 0x01, 0x01};
            EXPECT_EQ(S_OK, m_sender->SendPacket(kLoopback, d.data(), 6));
        }
    };
    std::thread a(send, BYTE{1});
    std::thread b(send, BYTE{2});
    a.join();
    b.join();
    int counts[3] = {};
    while (auto d = m_receiver.Receive(500))
    {
        ASSERT_EQ(6u, d->size());
        ++counts[(*d)[1] % 3];
    }
    EXPECT_EQ(kEach, counts[1]);
    EXPECT_EQ(kEach, counts[2]);
}
} // namespace
