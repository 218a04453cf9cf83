// Received datagrams: what is accepted as which kind, and every malformed form refused with
// its code, its trace and nothing left behind.
#include "discover/packet_parser.h"
#include "tests/discover/packet_test_util.h"
#include "tests/support/live_object_fixture.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace
{
using namespace rv::discover;
using qltest::Bytes;
using qltest::Datagram;
using qltest::Repeat;

class PacketParserTest : public qltest::CLiveObjectFixture
{
protected:
    HRESULT Parse(const Bytes& d, rv::SmartPtr<CPacket>& out)
    {
        CPacket* raw = nullptr;
        HRESULT hr = m_parser.ParseData(d.data(), static_cast<DWORD>(d.size()), &raw);
        out.Attach(raw);
        return hr;
    }

    CPacketParser m_parser;
};

struct MalformedCase
{
    const char* name;
    Bytes datagram;
    HRESULT expected;
    const char* trace; // an error line that names the fault
};

Bytes Truncate(Bytes d, size_t n)
{
    d.resize(n);
    return d;
}

Bytes WithByte(Bytes d, size_t at, BYTE value)
{
    d[at] = value;
    return d;
}

Bytes Append(Bytes d, Bytes tail, int newLength)
{
    d.insert(d.end(), tail.begin(), tail.end());
    d[2] = static_cast<BYTE>(newLength >> 8);
    d[3] = static_cast<BYTE>(newLength & 0xFF);
    return d;
}

const Bytes kAdvertise = {0x00, 0x00, 0x00, 0x06, 0x01, 0x01};
const Bytes kChallenge = Datagram(kSubTypeChallenge, {Repeat(1, 10), Repeat(2, 128)}, 4);

// The Challenge with its B count one larger than the bytes that follow.
Bytes ChallengeWithLongB()
{
    Bytes d = kChallenge;
    const size_t bCount = kPacketHeaderSize + 2 + 10;
    d[bCount + 1] = static_cast<BYTE>(d[bCount + 1] + 1);
    return d;
}

// A Response whose third count runs past the end of the datagram.
Bytes ResponseWithRunawayThirdField()
{
    Bytes d =
        Datagram(kSubTypeResponse, {Repeat(1, 4), Repeat(2, 4), Repeat(3, 4), Repeat(4, 4), Repeat(5, 4)});
    const size_t third = kPacketHeaderSize + 2 * (2 + 4);
    d[third] = 0x01; // 0x0104 bytes
    return d;
}

const MalformedCase kMalformed[] = {
    {"five bytes", Truncate(kAdvertise, 5), kBadDatagramHeader, "Header Check Failed"},
    {"one byte", Truncate(kAdvertise, 1), kBadDatagramHeader, "Header Check Failed"},
    {"code 1", WithByte(kAdvertise, 0, 1), kBadDatagramHeader, "Header Type Failed: Code: 1"},
    {"Length one more", WithByte(kAdvertise, 3, 7), kBadDatagramHeader,
     "Header Check Failed: nLength [7] cbdataLen [6]"},
    {"Length one less", WithByte(kAdvertise, 3, 5), kBadDatagramHeader,
     "Header Check Failed: nLength [5] cbdataLen [6]"},
    {"Length high byte", WithByte(kAdvertise, 2, 1), kBadDatagramHeader,
     "Header Check Failed: nLength [262]"},
    {"Type 2", WithByte(kAdvertise, 4, 2), kBadDatagramHeader, "Header Type Failed: Type: 2"},
    {"Type 0", WithByte(kAdvertise, 4, 0), kBadDatagramHeader, "Header Type Failed: Type: 0"},
    {"SubType 0", WithByte(kAdvertise, 5, 0), kBadDatagramHeader, "Header SubType Failed: SubType: 0"},
    {"SubType 6", WithByte(kAdvertise, 5, 6), kBadDatagramHeader, "Header SubType Failed: SubType: 6"},
    {"Advertise with a trailing byte", Append(kAdvertise, {0}, 7), kBadDatagram,
     "End position of packet pointer does not match received size"},
    {"Challenge header only", WithByte(Truncate(kAdvertise, 6), 5, kSubTypeChallenge), kBadDatagram,
     "Field length is greater than actual packet size"},
    {"Challenge B count one too large", ChallengeWithLongB(), kBadDatagram,
     "End position of packet pointer does not match received size"},
    {"Challenge one byte after B", Append(kChallenge, {0xEE}, 149), kBadDatagram,
     "End position of packet pointer does not match received size"},
    {"Challenge one byte short", Truncate(WithByte(kChallenge, 3, 147), 147), kBadDatagram,
     "End position of packet pointer does not match received size"},
    {"Challenge salt uses up the datagram", Datagram(kSubTypeChallenge, {Repeat(1, 10)}), kBadDatagram,
     "Field length is greater than actual packet size"},
    {"Challenge half a B count", Append(Datagram(kSubTypeChallenge, {Repeat(1, 10)}), {0x00}, 19),
     kBadDatagram, "Field length is greater than actual packet size"},
    {"Response third count past the end", ResponseWithRunawayThirdField(), kBadDatagram,
     "Field length is greater than actual packet size"},
    {"Authorize missing its last field",
     Datagram(kSubTypeAuthorize, {Repeat(1, 20), Repeat(2, 20), Repeat(3, 6)}), kBadDatagram,
     "Field length is greater than actual packet size"},
    {"AuthorizeACK with a third field", Datagram(kSubTypeAuthorizeACK, {Repeat(1, 40), Repeat(2, 6), {}}),
     kBadDatagram, "End position of packet pointer does not match received size"},
};

TEST_F(PacketParserTest, MalformedDatagramsAreRefusedWithNoPacket)
{
    for (const MalformedCase& c : kMalformed)
    {
        SCOPED_TRACE(c.name);
        m_trace->Clear();
        CPacket* sentinel = reinterpret_cast<CPacket*>(&m_parser);
        CPacket* out = sentinel;
        EXPECT_EQ(c.expected,
                  m_parser.ParseData(c.datagram.data(), static_cast<DWORD>(c.datagram.size()), &out));
        EXPECT_EQ(sentinel, out) << "the out pointer is left untouched";
        EXPECT_TRUE(m_trace->Contains(c.trace, qltest::kError));
    }
}

TEST_F(PacketParserTest, PayloadFaultsAreBadFieldLengthAndStoreNothing)
{
    // The payload check beneath the parser: 0x80070018, and not one field kept.
    for (const MalformedCase& c : kMalformed)
    {
        if (c.expected != kBadDatagram)
            continue;
        SCOPED_TRACE(c.name);
        rv::SmartPtr<CPacket> packet;
        switch (c.datagram[5])
        {
        case kSubTypeAdvertise:
            packet = qltest::NewPacket<CAdvertisePacket>();
            break;
        case kSubTypeChallenge:
            packet = qltest::NewPacket<CChallengePacket>();
            break;
        case kSubTypeResponse:
            packet = qltest::NewPacket<CResponsePacket>();
            break;
        case kSubTypeAuthorize:
            packet = qltest::NewPacket<CAuthorizePacket>();
            break;
        default:
            packet = qltest::NewPacket<CAuthorizeACKPacket>();
        }
        rv::SmartPtr<zbLib::MemoryStream> stream;
        ASSERT_EQ(BRX_S_OK, zbLib::CreateMemoryStream(stream.GetAddressOf()));
        ASSERT_TRUE(stream->AttachBuffer(c.datagram.data(), static_cast<DWORD>(c.datagram.size())));
        ASSERT_EQ(S_OK, packet->LoadHeader(stream.Get()));
        EXPECT_EQ(kBadFieldLength, packet->LoadPayload(stream.Get()));
        stream->DetachBuffer();
        EXPECT_TRUE(qltest::StoredFieldIds(packet.Get()).empty());
    }
}

TEST_F(PacketParserTest, EachSubTypeMakesItsClass)
{
    qltest::SampleFields s;
    const struct
    {
        Bytes datagram;
        std::function<bool(CPacket*)> isKind;
    } cases[] = {
        {WithByte(kAdvertise, 1, 0xFF),
         [](CPacket* p) { return dynamic_cast<CAdvertisePacket*>(p) != nullptr; }},
        {kChallenge, [](CPacket* p) { return dynamic_cast<CChallengePacket*>(p) != nullptr; }},
        {Datagram(kSubTypeResponse, {s.a, s.m1, s.certHash, s.mac, s.machineId}),
         [](CPacket* p) { return dynamic_cast<CResponsePacket*>(p) != nullptr; }},
        {Datagram(kSubTypeAuthorize, {s.m2, s.certHash, s.mac, s.machineId}),
         [](CPacket* p) { return dynamic_cast<CAuthorizePacket*>(p) != nullptr; }},
        {Datagram(kSubTypeAuthorizeACK, {s.sessionKey, s.mac}),
         [](CPacket* p) { return dynamic_cast<CAuthorizeACKPacket*>(p) != nullptr; }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.datagram[5]));
        rv::SmartPtr<CPacket> p;
        ASSERT_EQ(S_OK, Parse(c.datagram, p));
        EXPECT_TRUE(c.isKind(p.Get()));
        EXPECT_EQ(c.datagram.data(), m_parser.Header());
        EXPECT_TRUE(m_trace->Contains(
            "Successfully received valid packet SubType: " + std::to_string(c.datagram[5]), qltest::kInfo));
    }
}

TEST_F(PacketParserTest, ZeroLengthFieldIsValidAndStoredEmpty)
{
    const Bytes d = Datagram(kSubTypeChallenge, {{}, Repeat(2, 3)});
    rv::SmartPtr<CPacket> p;
    ASSERT_EQ(S_OK, Parse(d, p));
    Bytes salt = {9};
    ASSERT_TRUE(qltest::GetField(p.Get(), kFieldSalt, salt));
    EXPECT_TRUE(salt.empty());
    Bytes b;
    ASSERT_TRUE(qltest::GetField(p.Get(), kFieldB, b));
    EXPECT_EQ(Repeat(2, 3), b);

    // Both empty: a datagram of counts only.
    ASSERT_EQ(S_OK, Parse(Datagram(kSubTypeAuthorizeACK, {{}, {}}), p));
    EXPECT_EQ(2u, qltest::StoredFieldIds(p.Get()).size());
}

TEST_F(PacketParserTest, CallerBytesAreNotKeptOrChanged)
{
    Bytes d = kChallenge;
    const Bytes before = d;
    rv::SmartPtr<CPacket> p;
    ASSERT_EQ(S_OK, Parse(d, p));
    EXPECT_EQ(before, d);
    std::fill(d.begin(), d.end(), 0xEE); // the packet holds copies
    Bytes salt;
    ASSERT_TRUE(qltest::GetField(p.Get(), kFieldSalt, salt));
    EXPECT_EQ(Repeat(1, 10), salt);
}

TEST_F(PacketParserTest, ArgumentsAreChecked)
{
    CPacket* out = nullptr;
    EXPECT_EQ(E_INVALIDARG, m_parser.ParseData(nullptr, 6, &out));
    EXPECT_EQ(E_INVALIDARG, m_parser.ParseData(kAdvertise.data(), 0, &out));
    EXPECT_EQ(E_INVALIDARG, m_parser.ParseData(kAdvertise.data(), 6, nullptr));
    EXPECT_EQ(nullptr, out);
    EXPECT_TRUE(m_trace->Contains("pData: ", qltest::kError));
    EXPECT_EQ(E_INVALIDARG, m_parser.ParseHeader(nullptr, 6));
    EXPECT_EQ(S_OK, m_parser.ParseHeader(kAdvertise.data(), 6));
}
} // namespace

namespace
{
TEST_F(PacketParserTest, SeedCorpusHoldsOnlyValidDatagrams)
{
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QLDISCOVER_CORPUS_DIR))
    {
        // What the fuzzer kept beside the named seeds is named by its hash and may be refused.
        if (entry.path().extension() != ".bin")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        rv::SmartPtr<CPacket> p;
        EXPECT_EQ(S_OK, Parse(d, p)) << entry.path();
        ++seeds;
    }
    EXPECT_NE(0u, seeds);
}
} // namespace
