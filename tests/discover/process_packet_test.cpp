// The processing task around the exchange: its two runs, the checks on a sender before its
// datagram is parsed (with the ban rule at its thresholds) and the host's packet callback.
#include "core/kvc_access.h"
#include "platform/zblib/string_object.h"
#include "tests/discover/pairing_test_support.h"
#include "tests/support/live_object_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>

namespace
{
using namespace rv::discover;
using namespace qltest;

class ProcessPacketTest : public CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        const PacketHeader expected{0, 0, 0, kPacketType, 0};
        ASSERT_EQ(S_OK, CPacket::InitializeStaticValues(&expected));
        server = std::make_unique<CMachine>(MachineB());
    }
    void TearDown() override
    {
        server.reset();
        CLiveObjectFixture::TearDown();
    }

    // Whether the server answered the sender's Advertise with a Challenge.
    bool AnswersAdvertise(DWORD from)
    {
        EXPECT_EQ(S_OK, server->Receive(Advertise(), from));
        const std::vector<SentDatagram> sent = server->TakeSent();
        if (sent.empty())
            return false;
        EXPECT_EQ(kSubTypeChallenge, KindOf(sent[0].bytes));
        // Each Advertise starts an exchange of its own.
        server->Entry(from)->Remove(eClientEntry_SRPServer);
        return true;
    }

    static Bytes MemoryBytes(zbLib::KVC* kvc, DWORD key)
    {
        rv::SmartPtr<zbLib::IMemory> m;
        if (!rv::KvcGetMemory(kvc, key, m.GetAddressOf()))
            return {};
        return Bytes(m->GetData(), m->GetData() + m->GetSize());
    }

    const DWORD peer = IPv4("192.168.1.77");
    std::unique_ptr<CMachine> server;
};

TEST_F(ProcessPacketTest, OutgoingBytesGoToThePacketAddress)
{
    const Bytes advertise = Advertise();
    const DWORD broadcast = IPv4("192.168.1.255");
    auto task = server->NewTask(advertise, broadcast);
    task->SetOperation(CProcessPacket::kOperationOutgoing);
    task->Execute(nullptr);
    const std::vector<SentDatagram> sent = server->TakeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(broadcast, sent[0].ipv4);
    EXPECT_EQ(advertise, sent[0].bytes);
    EXPECT_TRUE(m_trace->Contains("Execute Task: Operation: 1", kInfo));
    EXPECT_TRUE(m_trace->Contains("**** ProcessPacket execution time: Time is ", kInfo));
}

TEST_F(ProcessPacketTest, FailuresOfARunAreTracedAndSendNothing)
{
    server->Sender().result = E_FAIL;
    auto task = server->NewTask(Advertise(), peer);
    task->SetOperation(CProcessPacket::kOperationOutgoing);
    task->Execute(nullptr);
    EXPECT_TRUE(m_trace->Contains("Error occurred Sending outgoing data: 80004005", kError));

    server->Sender().result = S_OK;
    server->TakeSent();
    task = server->NewTask(Advertise(), peer);
    task->SetOperation(7);
    task->Execute(nullptr);
    EXPECT_TRUE(m_trace->Contains("Invalid Operation: 7", kError));

    task = server->NewTask(Advertise(), peer);
    task->SetPacketSender(nullptr);
    task->Execute(nullptr);
    EXPECT_TRUE(m_trace->Contains("m_pPacketSender: 0", kError));
    EXPECT_TRUE(m_trace->Contains("Error occurred ProcessIncomingData: 80004005", kError));

    task = server->NewTask(Advertise(), peer);
    task->SetClientEntry(nullptr);
    EXPECT_EQ(E_FAIL, task->ProcessIncomingData());
    EXPECT_TRUE(m_trace->Contains("m_pClientEntry is NULL", kError));
    EXPECT_TRUE(server->TakeSent().empty());

    EXPECT_EQ(E_INVALIDARG, task->SetSockAddrs(nullptr, nullptr));
}

TEST_F(ProcessPacketTest, ReplyGoesToTheSenderAtTheSendPortWhateverItsSourcePort)
{
    EXPECT_EQ(S_OK, server->Receive(Advertise(), peer, 40000));
    const std::vector<SentDatagram> sent = server->TakeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(peer, sent[0].ipv4);
    EXPECT_EQ(kSubTypeChallenge, KindOf(sent[0].bytes));
}

TEST_F(ProcessPacketTest, BadPacketsBanTheSenderPastTheThreshold)
{
    const Bytes garbage = {0x07, 0x00, 0x00, 0x03};
    zbLib::KVC* entry = server->Entry(peer);
    for (DWORD i = 1; i <= 101; ++i)
    {
        ASSERT_EQ(kBadDatagramHeader, server->Receive(garbage, peer)) << "datagram " << i << " is processed";
        ASSERT_EQ(i, EntryDword(entry, eClientEntry_BadPackets));
        ASSERT_FALSE(EntryBool(entry, eClientEntry_Banned));
    }
    EXPECT_TRUE(m_trace->Contains("Failed to ParseData.  Invalid packet received: 80041128", kError));

    // The 102nd finds 101 > 100: dropped unparsed, and the sender banned. Even an Advertise.
    EXPECT_EQ(S_OK, server->Receive(garbage, peer));
    EXPECT_EQ(101u, EntryDword(entry, eClientEntry_BadPackets));
    EXPECT_TRUE(EntryBool(entry, eClientEntry_Banned));
    EXPECT_TRUE(
        m_trace->Contains("Client [192.168.1.77] has exceeded Bad Packets Threshold [101 : 100]", kWarning));
    EXPECT_FALSE(AnswersAdvertise(peer));
}

TEST_F(ProcessPacketTest, AnEmptyDatagramCountsAsBadWithOrWithoutAPacketCallback)
{
    for (bool packetCallback : {false, true})
    {
        SCOPED_TRACE(packetCallback ? "with a packet callback" : "without");
        CHostCallback* raw = nullptr;
        ASSERT_EQ(S_OK, CreateInternalObject(&raw, packetCallback));
        rv::SmartPtr<CHostCallback> host;
        host.Attach(raw);
        server = std::make_unique<CMachine>(MachineB());
        server->SetHost(host);
        zbLib::KVC* entry = server->Entry(peer);

        EXPECT_TRUE(FAILED(server->Receive({}, peer)));
        EXPECT_EQ(1u, EntryDword(entry, eClientEntry_BadPackets));
        EXPECT_TRUE(server->TakeSent().empty());
        if (packetCallback)
        {
            ASSERT_EQ(1u, host->received.size()) << "the host is shown the empty datagram";
            rv::SmartPtr<zbLib::IMemory> bytes;
            ASSERT_TRUE(rv::KvcGetMemory(host->received[0].Get(), ePacketData_Bytes, bytes.GetAddressOf()));
            EXPECT_EQ(0u, bytes->GetSize());
        }
        EXPECT_FALSE(m_trace->Contains("Failed to fill private callback data"));
    }
}

struct LimitCase
{
    const char* name;
    std::optional<DWORD> timeout;
    std::optional<DWORD> frequency;
    std::optional<DWORD> leeway;
    DWORD limit;
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

const LimitCase kLimitCases[] = {
    {"Defaults", std::nullopt, std::nullopt, std::nullopt, 410},
    {"Stored", 1800, 5, 50, 410},
    {"ZeroFrequencyCountsAsFive", 1800, 0, 50, 410},
    {"Short", 60, 10, 2, 8},
};

class FailedAuthLimitTest : public ProcessPacketTest, public ::testing::WithParamInterface<LimitCase>
{
};

TEST_P(FailedAuthLimitTest, BansTheSenderOnceTheCountPassesTheLimit)
{
    const LimitCase& c = GetParam();
    zbLib::KVC* settings = server->Settings();
    const std::pair<DWORD, std::optional<DWORD>> values[] = {{eDMSettings_Timeout, c.timeout},
                                                             {eDMSettings_AdvertiseFrequency, c.frequency},
                                                             {eDMSettings_FailedAuthorizeLeeway, c.leeway}};
    for (const auto& [id, value] : values)
    {
        if (value)
            settings->SetDWORD(id, *value);
        else
            settings->Remove(id);
    }
    zbLib::KVC* entry = server->Entry(peer);
    entry->SetDWORD(eClientEntry_FailedAuth, c.limit);
    EXPECT_TRUE(AnswersAdvertise(peer)) << "at the limit the sender is still answered";
    EXPECT_FALSE(EntryBool(entry, eClientEntry_Banned));

    entry->SetDWORD(eClientEntry_FailedAuth, c.limit + 1);
    EXPECT_FALSE(AnswersAdvertise(peer));
    EXPECT_TRUE(EntryBool(entry, eClientEntry_Banned));
    EXPECT_TRUE(m_trace->Contains("has exceeded Failed Auth Attempts threshold [" +
                                      std::to_string(c.limit + 1) + " : " + std::to_string(c.limit) + "]",
                                  kWarning));
}

INSTANTIATE_TEST_SUITE_P(Limits, FailedAuthLimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessPacketTest, FailedProofsCountTowardsTheBan)
{
    // Every failed proof counts one; with a limit of 1 the third Response's sender is banned.
    zbLib::KVC* settings = server->Settings();
    settings->SetDWORD(eDMSettings_Timeout, 1);
    settings->SetDWORD(eDMSettings_AdvertiseFrequency, 5);
    settings->SetDWORD(eDMSettings_FailedAuthorizeLeeway, 1);
    CMachine client(MachineA());
    client.Settings()->SetStringW(eDMSettings_Password, L"a guess");
    for (DWORD failed = 1; failed <= 2; ++failed)
    {
        EXPECT_EQ(kAuthFailed, Pair(client, *server).last);
        EXPECT_EQ(failed, EntryDword(server->Entry(client.Address()), eClientEntry_FailedAuth));
        // The client's side of the failed exchange waits for an Authorize that never comes.
        client.Entry(server->Address())->Remove(eClientEntry_SRPClient);
    }
    const ExchangeLog log = Pair(client, *server);
    EXPECT_EQ((std::vector<BYTE>{kSubTypeAdvertise}), log.kinds) << "no Challenge for a banned sender";
    EXPECT_TRUE(EntryBool(server->Entry(client.Address()), eClientEntry_Banned));
}

TEST_F(ProcessPacketTest, SameSubnetCheckDropsOtherNetworksWhenOn)
{
    MachineProfile profile = MachineB();
    profile.ip = "192.168.2.5";
    server = std::make_unique<CMachine>(profile);
    const DWORD other = IPv4("192.168.1.20");

    EXPECT_FALSE(AnswersAdvertise(other));
    EXPECT_TRUE(m_trace->Contains(
        "Dropping non-link-local packet from IP [192.168.1.20]. Server is bound to IP [192.168.2.5]",
        kWarning));
    EXPECT_FALSE(EntryBool(server->Entry(other), eClientEntry_Banned));

    server->Settings()->SetDWORD(eDMSettings_CheckSameSubnet, 0);
    EXPECT_TRUE(AnswersAdvertise(other));

    // Only the first three octets count.
    server->Settings()->SetDWORD(eDMSettings_CheckSameSubnet, 1);
    EXPECT_TRUE(AnswersAdvertise(IPv4("192.168.2.250")));
}

TEST_F(ProcessPacketTest, AuthorizedSenderGetsNoAnswer)
{
    zbLib::KVC* entry = server->Entry(peer);
    entry->SetBool(eClientEntry_Authorized, true);
    EXPECT_FALSE(AnswersAdvertise(peer));
    EXPECT_TRUE(m_trace->Contains("Client [192.168.1.77] already authorized.", kInfo));
    // Not even parsed: a bad datagram is not counted against it.
    EXPECT_EQ(S_OK, server->Receive({0xFF}, peer));
    EXPECT_EQ(0u, EntryDword(entry, eClientEntry_BadPackets));
    EXPECT_FALSE(EntryBool(entry, eClientEntry_Banned));
}

TEST_F(ProcessPacketTest, PacketCallbackSeesEveryDatagramAndCanHoldBackTheReply)
{
    CHostCallback* raw = nullptr;
    ASSERT_EQ(S_OK, CreateInternalObject(&raw, true));
    rv::SmartPtr<CHostCallback> host;
    host.Attach(raw);
    server->SetHost(host);
    host->sendingAnswer = S_FALSE;

    EXPECT_EQ(S_OK, server->Receive(Advertise(), peer, 40000));
    EXPECT_TRUE(server->TakeSent().empty());
    EXPECT_TRUE(m_trace->Contains("Callback told us not to send packet...", kInfo));
    // The exchange went on all the same.
    zbLib::KVC* entry = server->Entry(peer);
    EXPECT_TRUE(entry->Exists(eClientEntry_SRPServer));
    EXPECT_TRUE(entry->Exists(eClientEntry_ClientID));

    ASSERT_EQ(1u, host->received.size());
    zbLib::KVC* received = host->received[0].Get();
    rv::SmartPtr<zbLib::IString> ip;
    ASSERT_TRUE(rv::KvcGetString(received, ePacketData_IP, ip.GetAddressOf()));
    std::wstring text;
    ASSERT_TRUE(zbLib::StringToWide(ip.Get(), text));
    EXPECT_EQ(L"192.168.1.77", text);
    DWORD port = 0;
    EXPECT_TRUE(rv::KvcGetDword(received, ePacketData_Port, &port));
    EXPECT_EQ(40000u, port);
    EXPECT_EQ(Advertise(), MemoryBytes(received, ePacketData_Bytes));
    ASSERT_EQ(1u, host->sending.size());
    EXPECT_EQ(kSubTypeChallenge, KindOf(MemoryBytes(host->sending[0].Get(), ePacketData_Bytes)));

    // Any other answer lets the reply go, and the host saw it exactly as it is sent.
    for (HRESULT answer : {S_OK, E_FAIL})
    {
        SCOPED_TRACE(answer);
        entry->Remove(eClientEntry_SRPServer);
        host->sendingAnswer = answer;
        EXPECT_EQ(S_OK, server->Receive(Advertise(), peer));
        const std::vector<SentDatagram> sent = server->TakeSent();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(MemoryBytes(host->sending.back().Get(), ePacketData_Bytes), sent[0].bytes);
    }
    EXPECT_TRUE(m_trace->Contains("Error occurred during callback: 80004005", kError));
}
} // namespace
