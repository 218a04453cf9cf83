// Packet dumps for the trace: the header and field lines, hexadecimal forms, and secrets
// kept out.
#include "discover/hex_format.h"
#include "discover/packet_parser.h"
#include "discover/packet_sender.h"
#include "platform/zblib/text_convert.h"
#include "tests/discover/packet_test_util.h"
#include "tests/support/live_object_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace
{
using namespace rv::discover;
using qltest::Bytes;
using qltest::Datagram;

class PacketDumpTest : public qltest::CLiveObjectFixture
{
protected:
    rv::SmartPtr<CPacket> Parse(const Bytes& d)
    {
        CPacketParser parser;
        CPacket* raw = nullptr;
        EXPECT_EQ(S_OK, parser.ParseData(d.data(), static_cast<DWORD>(d.size()), &raw));
        rv::SmartPtr<CPacket> p;
        p.Attach(raw);
        return p;
    }

    static std::wstring Dump(CPacket* p)
    {
        std::wstring out;
        p->DumpPayload(out);
        return out;
    }
};

TEST(HexFormatTest, PairsWithAndWithoutSeparators)
{
    const BYTE mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const BYTE one[] = {0xF0};
    const struct
    {
        const BYTE* bytes;
        DWORD size;
        bool separate;
        const wchar_t* expected;
    } cases[] = {
        {mac, 6, true, L"00-1A-2B-3C-4D-5E"},
        {mac, 6, false, L"001A2B3C4D5E"},
        {one, 1, true, L"F0"},
        {mac, 0, true, L""},
        {nullptr, 4, false, L""},
    };
    for (const auto& c : cases)
    {
        std::wstring out = L"old";
        FormatHexBytes(c.bytes, c.size, out, c.separate);
        EXPECT_EQ(c.expected, out);
    }
}

TEST_F(PacketDumpTest, HeaderDumpReadsTheStoredHeader)
{
    rv::SmartPtr<CPacket> p = Parse({0x00, 0x09, 0x00, 0x06, 0x01, 0x01});
    EXPECT_EQ(L"\r\nHeader: \r\n-------\r\nCode: 0\r\nID: 9\r\n"
              L"Length: 6 (if this is a send and = 0, see above dynamically calculated value)\r\n"
              L"SubType: 1\r\nType: 1",
              Dump(p.Get()))
        << "an Advertise dump is the header alone";
}

TEST_F(PacketDumpTest, ResponseShowsDashedMacAndGuidText)
{
    qltest::SampleFields s;
    rv::SmartPtr<CPacket> p =
        Parse(Datagram(kSubTypeResponse, {{0xA1, 0xA2}, {0x11}, {0xC3, 0xC4}, s.mac, s.machineId}));
    const std::wstring dump = Dump(p.Get());
    EXPECT_NE(std::wstring::npos,
              dump.find(L"\r\n\r\nPayload:\r\n--------\r\nA Value: [A1A2]\r\nM1 Value: [11]\r\n"
                        L"CertHash Value: [C3C4]\r\nMAC Value: [00-1A-2B-3C-4D-5E]\r\n"
                        L"Machine ID Value: [{01234567-89AB-CDEF-0123-456789ABCDEF}]"))
        << zbLib::WideToUtf8(dump);
    EXPECT_EQ(0u, dump.find(L"\r\nHeader: \r\n"));
}

TEST_F(PacketDumpTest, EmptyFieldDumpsAsEmptyBrackets)
{
    rv::SmartPtr<CPacket> p = Parse(Datagram(kSubTypeChallenge, {{}, {0xB0}}));
    const std::wstring dump = Dump(p.Get());
    EXPECT_NE(std::wstring::npos, dump.find(L"Salt: []\r\nB Value: [B0]"));
}

TEST_F(PacketDumpTest, MachineIdOfAnotherLengthGetsNoLine)
{
    qltest::SampleFields s;
    rv::SmartPtr<CPacket> p = Parse(Datagram(kSubTypeAuthorize, {s.m2, s.certHash, s.mac, {1, 2, 3}}));
    const std::wstring dump = Dump(p.Get());
    EXPECT_NE(std::wstring::npos, dump.find(L"MAC Value: [00-1A-2B-3C-4D-5E]\r\n"));
    EXPECT_EQ(std::wstring::npos, dump.find(L"Machine ID Value"));
}

TEST_F(PacketDumpTest, IncompletePacketDumpsNoFieldLines)
{
    rv::SmartPtr<CPacket> p = qltest::NewPacket<CChallengePacket>();
    qltest::SetField(p.Get(), kFieldSalt, {0x01});
    const std::wstring dump = Dump(p.Get());
    EXPECT_NE(std::wstring::npos, dump.find(L"Payload:\r\n--------\r\n"));
    EXPECT_EQ(std::wstring::npos, dump.find(L"Salt:"));
}

TEST_F(PacketDumpTest, SessionKeyNeverReachesADumpOrTheTrace)
{
    // A key whose every text form is easy to spot.
    const Bytes key(40, 0xA7);
    const Bytes mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    rv::SmartPtr<CPacket> received = Parse(Datagram(kSubTypeAuthorizeACK, {key, mac}));
    const std::wstring dump = Dump(received.Get());
    EXPECT_NE(std::wstring::npos, dump.find(L"MAC Value: [02-00-00-00-00-01]\r\n"));

    // The sender traces the dump of what it sends too.
    rv::SmartPtr<CPacket> sent = qltest::NewPacket<CAuthorizeACKPacket>(1);
    qltest::SetField(sent.Get(), kFieldSessionKey, key);
    qltest::SetField(sent.Get(), kFieldMAC, mac);
    {
        CPacketSender* raw = nullptr;
        ASSERT_EQ(S_OK, CreateInternalObject(&raw));
        rv::SmartPtr<CPacketSender> sender;
        sender.Attach(raw);
        const PacketHeader expected{0, 0, 0, kPacketType, 0};
        ASSERT_EQ(S_OK, CPacket::InitializeStaticValues(&expected));
        sender->SetSendPort(9); // discard port; nothing listens
        sender->SendPacket(htonl(INADDR_LOOPBACK), sent.Get());
    }

    std::wstring hex;
    FormatHexBytes(key.data(), 4, hex, false); // any run of the key's bytes
    std::wstring dashed;
    FormatHexBytes(key.data(), 4, dashed, true);
    EXPECT_EQ(std::wstring::npos, dump.find(hex));
    EXPECT_EQ(std::wstring::npos, dump.find(dashed));
    for (const auto& line : m_trace->Lines())
    {
        EXPECT_EQ(std::string::npos, line.text.find(zbLib::WideToUtf8(hex))) << line.text;
        EXPECT_EQ(std::string::npos, line.text.find(zbLib::WideToUtf8(dashed))) << line.text;
    }
    EXPECT_TRUE(m_trace->Contains("MAC Value: [02-00-00-00-00-01]", qltest::kInfo));
}
} // namespace
