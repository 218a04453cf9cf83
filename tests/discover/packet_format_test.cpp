// The datagram form of the five packet kinds: exact bytes, round trips through the parser,
// lengths and the refusals of packets that cannot be written.
#include "discover/packet_parser.h"
#include "discover/packet_utils.h"
#include "tests/discover/packet_test_util.h"
#include "tests/support/live_object_fixture.h"

#include <cstring>
#include <functional>

namespace
{
using namespace rv::discover;
using qltest::Bytes;

class PacketFormatTest : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        const PacketHeader expected{0, 0, 0, kPacketType, 0};
        ASSERT_EQ(S_OK, CPacket::InitializeStaticValues(&expected));
    }
};

struct GoldenCase
{
    const char* name;
    std::function<rv::SmartPtr<CPacket>()> build;
    Bytes bytes;
};

rv::SmartPtr<CPacket> WithFields(rv::SmartPtr<CPacket> p,
                                 std::initializer_list<std::pair<DWORD, Bytes>> fields)
{
    for (const auto& [id, value] : fields)
        qltest::SetField(p.Get(), id, value);
    return p;
}

const GoldenCase kGolden[] = {
    {"Advertise", [] { return qltest::NewPacket<CAdvertisePacket>(); }, {0x00, 0x00, 0x00, 0x06, 0x01, 0x01}},
    {"Challenge",
     []
     {
         return WithFields(qltest::NewPacket<CChallengePacket>(7),
                           {{kFieldSalt, {0x01, 0x02}}, {kFieldB, {0x03}}});
     },
     {0x00, 0x07, 0x00, 0x0D, 0x01, 0x02, 0x00, 0x02, 0x01, 0x02, 0x00, 0x01, 0x03}},
    {"Response",
     []
     {
         return WithFields(qltest::NewPacket<CResponsePacket>(0x80), {{kFieldA, {0x0A}},
                                                                      {kFieldM1, {0x0B}},
                                                                      {kFieldCertHash, {0x0C}},
                                                                      {kFieldMAC, {0x0D}},
                                                                      {kFieldMachineID, {0x0E}}});
     },
     {0x00, 0x80, 0x00, 0x15, 0x01, 0x03, 0x00, 0x01, 0x0A, 0x00, 0x01,
      0x0B, 0x00, 0x01, 0x0C, 0x00, 0x01, 0x0D, 0x00, 0x01, 0x0E}},
    {"Authorize",
     []
     {
         return WithFields(
             qltest::NewPacket<CAuthorizePacket>(0xFF),
             {{kFieldM2, {0x0F}}, {kFieldCertHash, {0x0C}}, {kFieldMAC, {0x0D}}, {kFieldMachineID, {0x0E}}});
     },
     {0x00, 0xFF, 0x00, 0x12, 0x01, 0x04, 0x00, 0x01, 0x0F, 0x00, 0x01, 0x0C, 0x00, 0x01, 0x0D, 0x00, 0x01,
      0x0E}},
    {"AuthorizeACK",
     []
     {
         return WithFields(qltest::NewPacket<CAuthorizeACKPacket>(3),
                           {{kFieldMAC, {0x0D}}, {kFieldSessionKey, {0x4B, 0x4C}}});
     },
     {0x00, 0x03, 0x00, 0x0D, 0x01, 0x05, 0x00, 0x02, 0x4B, 0x4C, 0x00, 0x01, 0x0D}},
};

TEST_F(PacketFormatTest, EachKindWritesItsExactBytes)
{
    for (const GoldenCase& c : kGolden)
    {
        SCOPED_TRACE(c.name);
        rv::SmartPtr<CPacket> packet = c.build();
        EXPECT_EQ(c.bytes, qltest::Serialize(packet.Get()));
        QWORD size = 0;
        ASSERT_TRUE(packet->GetSize(&size));
        EXPECT_EQ(c.bytes.size(), size);
    }
}

TEST_F(PacketFormatTest, WrittenPacketsParseBackToTheSameKindFieldsAndBytes)
{
    qltest::SampleFields s;
    struct Case
    {
        const char* name;
        rv::SmartPtr<CPacket> packet;
        std::vector<std::pair<DWORD, Bytes>> fields;
    } cases[] = {
        {"Advertise", qltest::NewPacket<CAdvertisePacket>(), {}},
        {"Challenge", qltest::NewPacket<CChallengePacket>(9), {{kFieldSalt, s.salt}, {kFieldB, s.b}}},
        {"Response",
         qltest::NewPacket<CResponsePacket>(10),
         {{kFieldA, s.a},
          {kFieldM1, s.m1},
          {kFieldCertHash, s.certHash},
          {kFieldMAC, s.mac},
          {kFieldMachineID, s.machineId}}},
        {"Authorize",
         qltest::NewPacket<CAuthorizePacket>(11),
         {{kFieldM2, s.m2},
          {kFieldCertHash, s.certHash},
          {kFieldMAC, s.mac},
          {kFieldMachineID, s.machineId}}},
        {"AuthorizeACK",
         qltest::NewPacket<CAuthorizeACKPacket>(12),
         {{kFieldSessionKey, s.sessionKey}, {kFieldMAC, s.mac}}},
    };
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const auto& [id, value] : c.fields)
            qltest::SetField(c.packet.Get(), id, value);
        const Bytes wire = qltest::Serialize(c.packet.Get());
        ASSERT_FALSE(wire.empty());

        CPacketParser parser;
        CPacket* raw = nullptr;
        ASSERT_EQ(S_OK, parser.ParseData(wire.data(), static_cast<DWORD>(wire.size()), &raw));
        rv::SmartPtr<CPacket> parsed;
        parsed.Attach(raw);

        DWORD sentKind = 0;
        DWORD parsedKind = 0;
        c.packet->GetSubType(&sentKind);
        parsed->GetSubType(&parsedKind);
        EXPECT_EQ(sentKind, parsedKind);

        PacketHeader h{};
        ASSERT_EQ(S_OK, parsed->GetHeader(&h));
        EXPECT_EQ(wire[1], h.id);
        EXPECT_EQ(wire.size(), h.length) << "the stored Length is in host order";

        for (const auto& [id, value] : c.fields)
        {
            Bytes got;
            ASSERT_TRUE(qltest::GetField(parsed.Get(), id, got)) << id;
            EXPECT_EQ(value, got) << id;
        }
        EXPECT_EQ(c.fields.size(), qltest::StoredFieldIds(parsed.Get()).size());
        EXPECT_EQ(wire, qltest::Serialize(parsed.Get()));
    }
}

TEST_F(PacketFormatTest, ChallengeWithDefaultSizesIs148Bytes)
{
    rv::SmartPtr<CPacket> p =
        WithFields(qltest::NewPacket<CChallengePacket>(),
                   {{kFieldSalt, qltest::Repeat(1, 10)}, {kFieldB, qltest::Repeat(2, 128)}});
    const Bytes wire = qltest::Serialize(p.Get());
    ASSERT_EQ(148u, wire.size());
    EXPECT_EQ(0x00, wire[2]);
    EXPECT_EQ(148, wire[3]);
    EXPECT_TRUE(m_trace->Contains("Challenge Payload Size [148]", qltest::kInfo));
}

TEST_F(PacketFormatTest, MissingFieldFailsTheWriteInsteadOfWritingAWrongLength)
{
    qltest::SampleFields s;
    rv::SmartPtr<CPacket> p = WithFields(
        qltest::NewPacket<CResponsePacket>(),
        {{kFieldA, s.a}, {kFieldM1, s.m1}, {kFieldCertHash, s.certHash}, {kFieldMachineID, s.machineId}});
    rv::SmartPtr<zbLib::MemoryStream> blob;
    EXPECT_EQ(E_FAIL, p->CreateBLOB(blob.GetAddressOf()));
    EXPECT_FALSE(blob);
    EXPECT_TRUE(m_trace->Contains("Failed to retrieve field: 263 ", qltest::kError));
    EXPECT_TRUE(m_trace->Contains("Failed to transfer MAC Value", qltest::kError));
    EXPECT_TRUE(m_trace->Contains("Failed to Save to MemoryStream", qltest::kError));
}

TEST_F(PacketFormatTest, PacketLongerThanTheSixteenBitLengthIsRefused)
{
    // Each field fits its count, but the whole datagram does not fit the Length.
    rv::SmartPtr<CPacket> p =
        WithFields(qltest::NewPacket<CChallengePacket>(),
                   {{kFieldSalt, qltest::Repeat(1, 40000)}, {kFieldB, qltest::Repeat(2, 30000)}});
    QWORD size = 0;
    EXPECT_FALSE(p->GetSize(&size));
    rv::SmartPtr<zbLib::MemoryStream> blob;
    EXPECT_EQ(E_FAIL, p->CreateBLOB(blob.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Failed to calculate packet field: length", qltest::kError));

    // The largest datagram that fits is written whole.
    rv::SmartPtr<CPacket> fits = WithFields(qltest::NewPacket<CChallengePacket>(),
                                            {{kFieldSalt, qltest::Repeat(1, 65525)}, {kFieldB, {}}});
    const Bytes wire = qltest::Serialize(fits.Get());
    ASSERT_EQ(65535u, wire.size());
    EXPECT_EQ(0xFF, wire[2]);
    EXPECT_EQ(0xFF, wire[3]);
}

TEST_F(PacketFormatTest, FieldLongerThanItsCountIsNotWritten)
{
    rv::SmartPtr<zbLib::KVC> fields;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateKVC(fields.GetAddressOf()));
    const Bytes big = qltest::Repeat(7, 65536);
    ASSERT_TRUE(fields->SetMemory(kFieldB, big.data(), static_cast<DWORD>(big.size())));
    rv::SmartPtr<zbLib::MemoryStream> stream;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateMemoryStream(stream.GetAddressOf()));
    EXPECT_EQ(E_FAIL, CPacketUtils::TransferPacketField(kFieldB, fields.Get(), stream.Get()));
    EXPECT_EQ(0u, stream->GetLength()) << "not even the count is written";
    EXPECT_TRUE(m_trace->Contains("Failed to write field length: 65536", qltest::kError));
}

TEST_F(PacketFormatTest, SubTypeIsTheClassKindWhateverTheCollectionSays)
{
    const Bytes advertise = {0x00, 0x2A, 0x00, 0x06, 0x01, 0x01};
    CPacketParser parser;
    CPacket* raw = nullptr;
    ASSERT_EQ(S_OK, parser.ParseData(advertise.data(), 6, &raw));
    rv::SmartPtr<CPacket> p;
    p.Attach(raw);
    EXPECT_NE(nullptr, dynamic_cast<CAdvertisePacket*>(p.Get()));

    rv::SmartPtr<zbLib::KVC> fields;
    ASSERT_EQ(S_OK, p->GetDataCollection(fields.GetAddressOf()));
    ASSERT_TRUE(fields->SetByte(kHeaderKeySubType, kSubTypeResponse));
    DWORD kind = 0;
    EXPECT_EQ(S_OK, p->GetSubType(&kind));
    EXPECT_EQ(kSubTypeAdvertise, kind);
    // The ID survives; the writer puts the class's kind and the computed Length.
    EXPECT_EQ((Bytes{0x00, 0x2A, 0x00, 0x06, 0x01, 0x01}), qltest::Serialize(p.Get()));
}

TEST_F(PacketFormatTest, HeaderKeepsLengthOnlyFromNetworkOrder)
{
    rv::SmartPtr<CPacket> p = qltest::NewPacket<CChallengePacket>();
    const BYTE wire[6] = {0x00, 0x05, 0x01, 0x02, 0x01, 0x02};
    PacketHeader h{};
    std::memcpy(&h, wire, sizeof h);
    ASSERT_EQ(S_OK, p->SetHeader(&h, true));
    PacketHeader back{};
    ASSERT_EQ(S_OK, p->GetHeader(&back));
    EXPECT_EQ(0x0102, back.length);
    EXPECT_EQ(5, back.id);

    ASSERT_EQ(S_OK, p->SetHeader(&h, false));
    ASSERT_EQ(S_OK, p->GetHeader(&back));
    EXPECT_EQ(0, back.length) << "a packet being built has no Length yet";

    EXPECT_EQ(E_INVALIDARG, p->SetHeader(nullptr, false));
    EXPECT_EQ(E_INVALIDARG, p->GetHeader(nullptr));
}

TEST_F(PacketFormatTest, GetHeaderNeedsEveryHeaderKey)
{
    rv::SmartPtr<CPacket> p = qltest::NewPacket<CAdvertisePacket>();
    rv::SmartPtr<zbLib::KVC> fields;
    ASSERT_EQ(S_OK, p->GetDataCollection(fields.GetAddressOf()));
    ASSERT_TRUE(fields->Remove(kHeaderKeyType));
    PacketHeader h{};
    EXPECT_EQ(E_FAIL, p->GetHeader(&h));
    EXPECT_TRUE(m_trace->Contains("Failed to get Packet Field: Type", qltest::kError));
    rv::SmartPtr<zbLib::MemoryStream> blob;
    EXPECT_EQ(E_FAIL, p->CreateBLOB(blob.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Failed to retrieve header", qltest::kError));
}

TEST_F(PacketFormatTest, PacketAnswersNoInterface)
{
    rv::SmartPtr<CPacket> p = qltest::NewPacket<CAdvertisePacket>();
    void* out = &out;
    EXPECT_EQ(BRX_E_INVALIDARG, p->QueryInterface(IBrxBase::IID, nullptr));
    EXPECT_EQ(BRX_E_NOINTERFACE, p->QueryInterface(IBrxBase::IID, &out));
    EXPECT_EQ(nullptr, out);
}

TEST_F(PacketFormatTest, ArgumentChecks)
{
    rv::SmartPtr<CPacket> p = qltest::NewPacket<CChallengePacket>();
    EXPECT_EQ(E_INVALIDARG, CPacket::InitializeStaticValues(nullptr));
    EXPECT_EQ(E_INVALIDARG, p->CreateBLOB(nullptr));
    EXPECT_EQ(E_INVALIDARG, p->GetDataCollection(nullptr));
    EXPECT_FALSE(p->Save(nullptr));
    EXPECT_FALSE(p->Load(nullptr));
    EXPECT_EQ(E_POINTER, p->WritePayload(nullptr));
    EXPECT_EQ(E_INVALIDARG, p->LoadPayload(nullptr));
    rv::SmartPtr<CPacket> ack = qltest::NewPacket<CAuthorizeACKPacket>();
    EXPECT_EQ(E_FAIL, ack->WritePayload(nullptr));
}

// The statics flag is process-wide and never cleared, so this runs in a fresh process.
TEST(PacketStaticsDeathTest, WritingBeforeTheStaticsAreInitializedFails)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qltest::CScopedTraceCapture trace;
            const bool advertiseWritten =
                !qltest::Serialize(qltest::NewPacket<CAdvertisePacket>().Get()).empty();
            rv::SmartPtr<CPacket> challenge = qltest::NewPacket<CChallengePacket>();
            qltest::SetField(challenge.Get(), kFieldSalt, {1});
            qltest::SetField(challenge.Get(), kFieldB, {2});
            const bool challengeWritten = !qltest::Serialize(challenge.Get()).empty();
            const bool traced = trace->Contains("Statics not initialized", qltest::kError) &&
                                trace->Contains("Failed to calculate packet field: length", qltest::kError);
            std::exit(advertiseWritten && !challengeWritten && traced ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
} // namespace
