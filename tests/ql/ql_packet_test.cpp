// The connection packet: the bytes a writer produces, what the four read phases accept and
// refuse (with which code and trace, and what they leave behind), and the payload limit.
#include "ql/ql_packet.h"

#include "config/configuration_key.h"
#include "config/default_configuration.h"
#include "config/default_parameter.h"
#include "platform/zblib/lib_object.h"
#include "qlmod/configuration.h"
#include "tests/config/config_test_support.h"
#include "tests/ql/packet_receive.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace
{
using qltest::kError;
using qltest::kWarning;
using qltest::ReceivePacket;
using qltest::ReceiveStage;
using rv::SmartPtr;
using rv::ql::CQLPacket;
using Bytes = std::vector<BYTE>;

// Checks the packet class from both ends: the bytes Marshal puts out, and what the read phases
// make of bytes that a test builds itself. Expected values come from a fixed golden packet or from
// BuildPacket with a digest computed directly by OpenSSL, so the packet code is not measured
// against itself. ReceivePacket drives the phases in order and reports where a packet stopped;
// tests of bad arguments or an overlong header call a phase directly. The fixture supplies the
// trace that the tests search for messages, the configured digest type, and a leak check around
// every test. Three tables feed the parameterised tests for round trips, refused packets and bad
// calls.
constexpr DWORD kRequestResult = 0x10000;

// The request of transaction 1 carrying "AB", with SHA-1: header, then the header's digest.
const Bytes kGoldenHeader = {0x00, 0x01, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01,
                             0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x14};
// Written out as literals rather than computed with Digest(), so a mistake in the test's own
// helper cannot cancel out one in the packet code.
const Bytes kGoldenDigest = {0x9a, 0x23, 0x5c, 0xbc, 0x40, 0x5e, 0x28, 0x6c, 0x37, 0x04,
                             0xcd, 0x9d, 0x35, 0xc3, 0xc9, 0x07, 0x16, 0x20, 0x15, 0xc2};

// Joins the parts in the order given. An empty part adds nothing, which is how BuildPacket gets by
// without a payload.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 42 bytes: the fixed header at 0 to 7, the variable header at 8 to 19, the digest at 20 to 39 and
// the payload at 40 and 41. The bad-call table slices the packet at these offsets, so a change of
// layout must be carried over there.
Bytes GoldenPacket()
{
    return Concat({kGoldenHeader, kGoldenDigest, {'A', 'B'}});
}

// The returned pointer holds the one reference to the new object; the reference count check in the
// digest configuration test depends on that. An empty vector gives size 0 with a data pointer that
// may be null.
SmartPtr<zbLib::IMemory> MakeMemory(const Bytes& bytes)
{
    SmartPtr<zbLib::IMemory> memory;
    zbLib::CreateMemory(bytes.data(), static_cast<DWORD>(bytes.size()), memory.GetAddressOf());
    return memory;
}

// A null object and an empty one both come out as no bytes, so a comparison cannot tell them
// apart. Tests that care about the difference look at what GetPayload returns first.
Bytes ToBytes(zbLib::IMemory* memory)
{
    if (memory == nullptr || memory->GetSize() == 0)
        return {};
    return Bytes(memory->GetData(), memory->GetData() + memory->GetSize());
}

// The empty buffer is handled first, so no range is built from its data pointer.
Bytes ToBytes(const zbLib::CByteBuffer& buffer)
{
    return buffer.Size() == 0 ? Bytes{} : Bytes(buffer.Data(), buffer.Data() + buffer.Size());
}

// Starts 7, 138, 13 (2 * 131 + 7 = 269, less 256). As 131 is odd, the sequence goes through all
// 256 byte values before it repeats, so a byte lost, swapped or shifted by a few places shows in a
// comparison.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<BYTE>(i * 131 + 7);
    return b;
}

// The reference digest, straight from the toolkit; empty for a type without one.
Bytes Digest(WORD hashType, const Bytes& data)
{
    // Types 1, 2 and 3 give 16, 20 and 32 bytes. The table is kept separately from the one in the
    // packet code, so a new type has to be added here too.
    const EVP_MD* md = hashType == 1   ? EVP_md5()
                       : hashType == 2 ? EVP_sha1()
                       : hashType == 3 ? EVP_sha256()
                                       : nullptr;
    if (md == nullptr)
        return {};
    // Room for the longest digest OpenSSL can produce; the resize below cuts it to the n bytes
    // written, so that size() is the real digest length.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// High byte first, whatever the byte order of the host: 0x0102 becomes 01 02.
void Put16(Bytes& b, WORD v)
{
    b.push_back(static_cast<BYTE>(v >> 8));
    b.push_back(static_cast<BYTE>(v));
}

// High half first, each half through Put16: 0x00010000 becomes 00 01 00 00.
void Put32(Bytes& b, DWORD v)
{
    Put16(b, static_cast<WORD>(v >> 16));
    Put16(b, static_cast<WORD>(v));
}

// A packet as a peer might send it, any field set at will.
struct Fields
{
    // The defaults together describe a packet that every phase accepts, so a test names just the
    // field it wants wrong. Designated initialisers must follow the order of declaration, so
    // moving a member breaks the tables below.
    WORD version = 1;
    WORD variableHeaderLength = 12;
    // Being optional keeps "not set" apart from an explicit 0 and lets a packet announce bytes
    // that it does not carry.
    std::optional<DWORD> payloadLength = std::nullopt; // the payload's size unless set
    WORD transactionId = 1;
    WORD messageType = 0;
    DWORD result = kRequestResult;
    // Type and length are set independently. Changing one alone makes a mismatch: type 3 with the
    // default length of 20 is a SHA-256 packet with a SHA-1 length.
    WORD hashType = 2;
    WORD hashLength = 20;
};

// Header (a variable header longer than 12 gets zero bytes appended), the digest of the
// header (hashLength filler bytes for a type without one) and the payload.
Bytes BuildPacket(const Fields& f, const Bytes& payload = {})
{
    // The fields go out in wire order: 2 + 2 + 4 bytes of fixed header, then 2 + 2 + 4 + 2 + 2
    // bytes of variable header, 20 in all.
    Bytes header;
    Put16(header, f.version);
    Put16(header, f.variableHeaderLength);
    Put32(header, f.payloadLength.value_or(static_cast<DWORD>(payload.size())));
    Put16(header, f.transactionId);
    Put16(header, f.messageType);
    Put32(header, f.result);
    Put16(header, f.hashType);
    Put16(header, f.hashLength);
    // A length below 12 does not shorten the header; only the announced number is wrong. That is
    // enough, because the fixed phase refuses such a packet before the variable bytes are looked
    // at. A length of 16 gives 8 + 16 = 24 bytes.
    if (f.variableHeaderLength > 12)
        header.resize(8 + f.variableHeaderLength, 0);
    // Taken after the padding, so the digest covers the extra bytes as well.
    Bytes digest = Digest(f.hashType, header);
    // Also covers a real digest whose size is not the announced one: SHA-1 gives 20 bytes, and
    // with hashLength 16 they are replaced by 16 filler bytes. The packet thus carries as many
    // digest bytes as its header promises, and the payload starts where a reader expects it.
    if (digest.size() != f.hashLength)
        digest.assign(f.hashLength, 0xA5);
    return Concat({header, digest, payload});
}

// SetUp notes how many library objects exist and TearDown expects the same number. A test's local
// pointers and packets are gone by then, so a difference means that a reference was kept or lost
// somewhere.
class QLPacketTest : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        // Counted after the base fixture is up, so objects it creates for itself are not taken for
        // the test's.
        m_libraryAtStart = zbLib::LibraryObjectCount().load();
    }
    void TearDown() override
    {
        // Compared before the base fixture is taken down, the mirror image of SetUp; afterwards
        // the two counts would no longer describe the same state.
        EXPECT_EQ(m_libraryAtStart, zbLib::LibraryObjectCount().load()) << "memory objects leaked";
        CLiveObjectFixture::TearDown();
    }

    // The digest setting of configuration 1 as a host's installation would hold it, loaded
    // into the default configuration.
    void ConfigureDigest(BYTE type)
    {
        {
            // The default configuration has to exist in the store before its digest can be
            // changed. The inner scope drops these references before the stored collection is
            // edited. Some tests call this helper several times, so creating the configuration
            // must also succeed when it is already there.
            SmartPtr<rv::ql::IConfigurationManager> manager = qltest::GetManager();
            manager->LoadConfiguration(rv::ql::eConfig_All);
            SmartPtr<rv::ql::IConfiguration> defaults;
            ASSERT_EQ(S_OK, manager->CreateConfiguration(rv::ql::eConfig_Default, defaults.GetAddressOf()));
        }
        // The setting is written into the stored collection and not through the configuration
        // object, so a value outside the valid range gets in too.
        SmartPtr<zbLib::KVC> stored = m_store.ConfigurationCollection(rv::ql::eConfig_Default);
        ASSERT_TRUE(stored);
        ASSERT_TRUE(stored->SetByte(rv::ql::eParam_DigestAlgorithmType, type));
        ASSERT_TRUE(m_store.PutConfiguration(rv::ql::eConfig_Default, stored.Get()));
        SmartPtr<rv::ql::IConfigurationManager> manager = qltest::GetManager();
        // The edit reaches only the store; this load brings it into the default configuration that
        // Marshal consults.
        ASSERT_EQ(S_OK, manager->LoadConfiguration(rv::ql::eConfig_All));
        // Confirms that the setting arrived, so that a later failure points at the packet and not
        // at the configuration.
        ASSERT_EQ(type, rv::ql::CDefaultConfiguration::GetInstance().GetDigestType());
    }

    // Zero is not a valid version, variable header length, transaction ID or hash type, so a
    // cleared header cannot pass for a usable one. Payload length, message type and result may be
    // 0 in a real packet and prove nothing on their own.
    static void ExpectHeaderZeroed(const CQLPacket& p)
    {
        EXPECT_EQ(0, p.GetVersion());
        EXPECT_EQ(0, p.GetVariableHeaderLength());
        EXPECT_EQ(0u, p.GetPayloadLength());
        EXPECT_EQ(0, p.GetTransactionID());
        EXPECT_EQ(0, p.GetMessageType());
        EXPECT_EQ(0u, p.GetResult());
        EXPECT_EQ(0, p.GetHashType());
        EXPECT_EQ(0, p.GetHashLength());
    }

    qltest::CStoreAccess m_store;

private:
    // The library's object count when the test body starts.
    int32_t m_libraryAtStart = 0;
};

// Holds writer and reader against the same fixed bytes. A round trip alone would not notice an
// error made the same way on both sides, such as a swapped byte order.
TEST_F(QLPacketTest, GoldenRequestIsWrittenAndReadBitForBit)
{
    ConfigureDigest(2);
    SmartPtr<zbLib::IMemory> input = MakeMemory({'A', 'B'});
    CQLPacket sent;
    zbLib::CByteBuffer out;
    ASSERT_EQ(S_OK, sent.Marshal(0, 1, kRequestResult, input.Get(), out));
    // The output buffer gets 40 bytes, header and digest. The sender fetches the payload
    // separately through GetPayload.
    EXPECT_EQ(Concat({kGoldenHeader, kGoldenDigest}), ToBytes(out));
    // The payload travels as the caller's own object, never copied.
    SmartPtr<zbLib::IMemory> payload;
    ASSERT_TRUE(sent.GetPayload(payload.GetAddressOf()));
    EXPECT_EQ(input.Get(), payload.Get());

    CQLPacket received;
    const auto r = ReceivePacket(received, GoldenPacket());
    ASSERT_TRUE(r.Complete()) << static_cast<int>(r.stage) << " " << std::hex << r.hr;
    // 20 bytes of header, 20 of digest and 2 of payload make 42.
    EXPECT_EQ(GoldenPacket().size(), r.length);
    EXPECT_EQ(1, received.GetVersion());
    EXPECT_EQ(12, received.GetVariableHeaderLength());
    EXPECT_EQ(2u, received.GetPayloadLength());
    EXPECT_EQ(1, received.GetTransactionID());
    EXPECT_EQ(CQLPacket::kMessageTypeRequest, received.GetMessageType());
    EXPECT_EQ(kRequestResult, received.GetResult());
    EXPECT_EQ(2, received.GetHashType());
    EXPECT_EQ(20, received.GetHashLength());
    ASSERT_TRUE(received.GetPayload(payload.GetAddressOf()));
    EXPECT_EQ((Bytes{'A', 'B'}), ToBytes(payload.Get()));
}

// Null and Empty look the same on the wire, with a payload length of 0, but only Null passes no
// object to Marshal and draws its warning.
enum class PayloadForm
{
    Null,
    Empty,
    Sized,
};

struct RoundTripCase
{
    BYTE hashType;
    PayloadForm form;
    // Must be 0 for Null and Empty: the test appends this many pattern bytes to the wire whatever
    // the form, and checks the announced length against it.
    size_t size;
};

// GoogleTest finds this by argument-dependent lookup when it describes a failing case. The hash
// type is widened to int because a BYTE would print as a character.
void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << "hash type " << int{c.hashType} << ", " << c.size << " bytes";
}

class QLPacketRoundTrip : public QLPacketTest, public ::testing::WithParamInterface<RoundTripCase>
{
};

// Writes with the configured digest type, checks the header bytes against the reference digest,
// then reads header and payload back as one stream.
TEST_P(QLPacketRoundTrip, WhatIsWrittenReadsBackTheSame)
{
    const RoundTripCase& c = GetParam();
    ConfigureDigest(c.hashType);
    const Bytes bytes = Pattern(c.size);
    SmartPtr<zbLib::IMemory> input;
    if (c.form != PayloadForm::Null)
        input = MakeMemory(bytes);
    // The length of a digest does not depend on its input, so hashing a single zero byte is enough
    // to learn it.
    const DWORD hashLength = static_cast<DWORD>(Digest(c.hashType, {0}).size());

    CQLPacket sent;
    zbLib::CByteBuffer out;
    // Values with the top bit set and unequal bytes, so that a sign extension or swapped bytes
    // would show in the fields read back.
    ASSERT_EQ(S_OK, sent.Marshal(CQLPacket::kMessageTypeResponse, 0xBEEF, 0x80004005u, input.Get(), out));
    // Header and digest only, at their exact size; the payload goes separately.
    ASSERT_EQ(20u + hashLength, out.Size());
    const Bytes wire = ToBytes(out);
    EXPECT_EQ(Digest(c.hashType, Bytes(wire.begin(), wire.begin() + 20)),
              Bytes(wire.begin() + 20, wire.end()));
    // Works both ways: the warning must appear for a null input and must be absent for an empty or
    // filled one.
    EXPECT_EQ(c.form == PayloadForm::Null, m_trace->Contains("pInput == NULL", kWarning));

    CQLPacket received;
    const auto r = ReceivePacket(received, Concat({wire, bytes}));
    ASSERT_TRUE(r.Complete()) << static_cast<int>(r.stage) << " " << std::hex << r.hr;
    EXPECT_EQ(wire.size() + bytes.size(), r.length);
    EXPECT_EQ(0xBEEF, received.GetTransactionID());
    EXPECT_EQ(CQLPacket::kMessageTypeResponse, received.GetMessageType());
    EXPECT_EQ(0x80004005u, received.GetResult());
    EXPECT_EQ(c.hashType, received.GetHashType());
    EXPECT_EQ(hashLength, received.GetHashLength());
    EXPECT_EQ(bytes.size(), received.GetPayloadLength());
    // Even without payload bytes the receiver hands on a payload object, an empty one.
    SmartPtr<zbLib::IMemory> payload;
    ASSERT_TRUE(received.GetPayload(payload.GetAddressOf()));
    EXPECT_EQ(bytes, ToBytes(payload.Get()));
}

// Each of the three hash types meets all four payloads. 70000 is above 65535, so a payload length
// cut to 16 bits would read back as 4464.
INSTANTIATE_TEST_SUITE_P(
    HashTypesAndSizes, QLPacketRoundTrip,
    ::testing::Values(RoundTripCase{1, PayloadForm::Null, 0}, RoundTripCase{1, PayloadForm::Empty, 0},
                      RoundTripCase{1, PayloadForm::Sized, 1}, RoundTripCase{1, PayloadForm::Sized, 70000},
                      RoundTripCase{2, PayloadForm::Null, 0}, RoundTripCase{2, PayloadForm::Empty, 0},
                      RoundTripCase{2, PayloadForm::Sized, 1}, RoundTripCase{2, PayloadForm::Sized, 70000},
                      RoundTripCase{3, PayloadForm::Null, 0}, RoundTripCase{3, PayloadForm::Empty, 0},
                      RoundTripCase{3, PayloadForm::Sized, 1}, RoundTripCase{3, PayloadForm::Sized, 70000}),
    [](const auto& info)
    {
        // Test names must be unique and made of letters, digits and underscores. The results look
        // like Hash1Null0 or Hash3Bytes70000.
        const char* form = info.param.form == PayloadForm::Null    ? "Null"
                           : info.param.form == PayloadForm::Empty ? "Empty"
                                                                   : "Bytes";
        return "Hash" + std::to_string(info.param.hashType) + form + std::to_string(info.param.size);
    });

// The packet is written under type 3 and read under type 2. It is accepted only if the reader
// takes the algorithm from the header, as two ends with different settings need.
TEST_F(QLPacketTest, ReaderFollowsThePacketsHashTypeNotItsOwnSetting)
{
    ConfigureDigest(3);
    SmartPtr<zbLib::IMemory> input = MakeMemory({1, 2, 3});
    CQLPacket sent;
    zbLib::CByteBuffer out;
    ASSERT_EQ(S_OK, sent.Marshal(0, 7, kRequestResult, input.Get(), out));
    ConfigureDigest(2);
    CQLPacket received;
    ASSERT_TRUE(ReceivePacket(received, Concat({ToBytes(out), {1, 2, 3}})).Complete());
    EXPECT_EQ(3, received.GetHashType());
    EXPECT_EQ(32, received.GetHashLength());
}

// 0 and 4 lie just outside the valid types 1 to 3, and 255 is the largest value the setting can
// hold. The configuration takes them all; the check comes in Marshal.
TEST_F(QLPacketTest, ConfiguredDigestOutsideTheTableFailsEveryMarshal)
{
    for (BYTE type : {BYTE{0}, BYTE{4}, BYTE{255}})
    {
        ConfigureDigest(type);
        // Without this, the error line of an earlier round would satisfy the check in the next.
        m_trace->Clear();
        SmartPtr<zbLib::IMemory> input = MakeMemory({'x'});
        CQLPacket packet;
        zbLib::CByteBuffer out;
        // Left-over bytes show that a failing Marshal empties the buffer instead of merely not
        // writing to it.
        out.Append("stale", 5);
        EXPECT_EQ(E_INVALIDARG, packet.Marshal(0, 1, kRequestResult, input.Get(), out)) << int{type};
        EXPECT_TRUE(m_trace->Contains("Invalid digest size", kError));
        // Nothing to send: no header bytes, no payload reference kept.
        EXPECT_EQ(0u, out.Size());
        SmartPtr<zbLib::IMemory> payload;
        EXPECT_FALSE(packet.GetPayload(payload.GetAddressOf()));
        // Release returns the remaining count, so the pair reads it without changing it. The 1 is
        // the reference held by the smart pointer here.
        input->AddRef();
        EXPECT_EQ(1u, input->Release()) << "the packet let go of the input";
    }
}

// One byte above the limit, 64 * 1024 * 1024 + 1 = 67108865; the limit itself is accepted on the
// reading side in a later test.
TEST_F(QLPacketTest, MarshalRefusesAPayloadAboveTheLimit)
{
    SmartPtr<zbLib::IMemory> input;
    ASSERT_TRUE(BRX_SUCCEEDED(zbLib::CreateMemory(CQLPacket::kMaxPayloadLength + 1, input.GetAddressOf())));
    CQLPacket packet;
    zbLib::CByteBuffer out;
    // The last argument names the digest type directly, so this test needs no stored
    // configuration.
    EXPECT_EQ(CQLPacket::kPayloadTooLong, packet.Marshal(0, 1, kRequestResult, input.Get(), out, 2));
    EXPECT_TRUE(m_trace->Contains("Payload length 67108865 is above the limit of 67108864 bytes", kError));
    EXPECT_EQ(0u, out.Size());
    SmartPtr<zbLib::IMemory> payload;
    EXPECT_FALSE(packet.GetPayload(payload.GetAddressOf()));
}

// The same packet object is marshalled twice. The second call must forget the first call's
// payload, or the sender would follow a header that announces 0 bytes with 2 stray ones.
TEST_F(QLPacketTest, MarshalWithoutInputDropsAnEarlierPayload)
{
    SmartPtr<zbLib::IMemory> first = MakeMemory({9, 9});
    CQLPacket packet;
    zbLib::CByteBuffer out;
    ASSERT_EQ(S_OK, packet.Marshal(0, 1, kRequestResult, first.Get(), out, 2));
    ASSERT_EQ(S_OK, packet.Marshal(1, 1, 0, nullptr, out, 2));
    EXPECT_EQ(0u, packet.GetPayloadLength());
    SmartPtr<zbLib::IMemory> payload;
    EXPECT_FALSE(packet.GetPayload(payload.GetAddressOf()));
    // The header says no payload, and that is what a peer reads.
    CQLPacket received;
    // Also shows that the second Marshal replaced the buffer's content: had it appended, the
    // reader would meet the first header and report a payload of 2 bytes.
    ASSERT_TRUE(ReceivePacket(received, ToBytes(out)).Complete());
    EXPECT_EQ(0u, received.GetPayloadLength());
}

// A packet refused by one of the phases, with the code and the error line that names the
// fault; every phase before it passed.
struct RefusalCase
{
    // Becomes part of the test's name, so it must be unique and hold no spaces or punctuation.
    const char* name;
    Fields fields;
    // The exact phase is compared, so a check that moves to an earlier or later phase fails the
    // case even if the code stays the same.
    ReceiveStage stage;
    HRESULT hr;
    const char* trace;
    // Null means that no warning is looked for, not that none may appear.
    const char* warning = nullptr;
};

// Without it GoogleTest would describe a failing case by the raw bytes of the structure.
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class QLPacketRefusal : public QLPacketTest, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(QLPacketRefusal, IsRefusedByItsPhase)
{
    const RefusalCase& c = GetParam();
    CQLPacket packet;
    // One payload byte is enough even for the cases that announce gigabytes: the length is refused
    // in the fixed phase, before any payload is awaited.
    const auto r = ReceivePacket(packet, BuildPacket(c.fields, {'p'}));
    EXPECT_EQ(c.stage, r.stage);
    EXPECT_EQ(c.hr, r.hr) << std::hex << r.hr;
    EXPECT_TRUE(m_trace->Contains(c.trace, kError)) << c.trace;
    if (c.warning != nullptr)
    {
        EXPECT_TRUE(m_trace->Contains(c.warning, kWarning)) << c.warning;
    }
    // Nothing of a refused packet is left to be taken for a real one.
    ExpectHeaderZeroed(packet);
    SmartPtr<zbLib::IMemory> payload;
    EXPECT_FALSE(packet.GetPayload(payload.GetAddressOf()));
}

// The Win32 "not supported" error, 0x32, in the form of an HRESULT.
const HRESULT kNotSupported = MakeHresult(0x80070032);

// Rows follow the order of the phases. Version 1 needs a variable header of exactly 12 bytes,
// while for version 2 a length of 11 is refused and 16 passes the fixed phase with a warning. That
// packet fails only in the hash phase, where the header is 8 + 16 = 24 bytes instead of 20.
INSTANTIATE_TEST_SUITE_P(
    Table, QLPacketRefusal,
    ::testing::Values(
        RefusalCase{"VersionZero", Fields{.version = 0}, ReceiveStage::FixedHeader, kNotSupported,
                    "Current version: 1 Unsupported Version passed: 0"},
        RefusalCase{"VariableLengthZero", Fields{.variableHeaderLength = 0}, ReceiveStage::FixedHeader,
                    E_INVALIDARG, "Invalid variable header length for the packet"},
        RefusalCase{"Version1Length11", Fields{.variableHeaderLength = 11}, ReceiveStage::FixedHeader,
                    MEM_E_INVALID_SIZE, "Invalid header size 11 for version 1.  Expected 12"},
        RefusalCase{"Version1Length16", Fields{.variableHeaderLength = 16}, ReceiveStage::FixedHeader,
                    MEM_E_INVALID_SIZE, "Invalid header size 16 for version 1.  Expected 12"},
        RefusalCase{"Version2Length11", Fields{.version = 2, .variableHeaderLength = 11},
                    ReceiveStage::FixedHeader, MEM_E_INVALID_SIZE,
                    "Invalid header size 11 for version 2.  Expected 12"},
        RefusalCase{"PayloadJustAboveTheLimit", Fields{.payloadLength = 64u * 1024 * 1024 + 1},
                    ReceiveStage::FixedHeader, CQLPacket::kPayloadTooLong,
                    "Payload length 67108865 is above the limit of 67108864 bytes"},
        RefusalCase{"PayloadOfFourGiB", Fields{.payloadLength = 0xFFFFFFFFu}, ReceiveStage::FixedHeader,
                    CQLPacket::kPayloadTooLong,
                    "Payload length 4294967295 is above the limit of 67108864 bytes"},
        RefusalCase{"TransactionZero", Fields{.transactionId = 0}, ReceiveStage::VariableHeader, E_INVALIDARG,
                    "Invalid transaction ID for the packet"},
        RefusalCase{"MessageTypeTwo", Fields{.messageType = 2}, ReceiveStage::VariableHeader, E_INVALIDARG,
                    "Invalid message type of the packet"},
        RefusalCase{"HashTypeZero", Fields{.hashType = 0}, ReceiveStage::VariableHeader, E_INVALIDARG,
                    "Invalid digest type specified"},
        RefusalCase{"HashTypeFour", Fields{.hashType = 4}, ReceiveStage::VariableHeader, E_INVALIDARG,
                    "Invalid digest type specified"},
        // Only the low byte would say SHA-1.
        RefusalCase{"HashTypeWiderThanAByte", Fields{.hashType = 0x0102}, ReceiveStage::VariableHeader,
                    E_INVALIDARG, "Invalid digest type specified"},
        RefusalCase{"Sha1WithMd5Length", Fields{.hashLength = 16}, ReceiveStage::VariableHeader, E_INVALIDARG,
                    "The hash length does not match the digest type specified"},
        RefusalCase{"Sha256WithSha1Length", Fields{.hashType = 3}, ReceiveStage::VariableHeader, E_INVALIDARG,
                    "The hash length does not match the digest type specified"},
        // A newer version's longer header is read past, but only our own size is digested.
        RefusalCase{"Version2Length16", Fields{.version = 2, .variableHeaderLength = 16},
                    ReceiveStage::HeaderHash, E_INVALIDARG, "Invalid header size passed",
                    "Header size 16 for version 2.  Expected 12"}),
    [](const auto& info) { return std::string(info.param.name); });

// A higher version number alone is no reason to refuse. The digest is computed over the changed
// header, so the hash phase passes as well.
TEST_F(QLPacketTest, NewerVersionWithOurHeaderSizeIsAccepted)
{
    Fields f;
    f.version = 2;
    CQLPacket packet;
    const auto r = ReceivePacket(packet, BuildPacket(f, {'v', '2'}));
    ASSERT_TRUE(r.Complete()) << std::hex << r.hr;
    EXPECT_EQ(2, packet.GetVersion());
    EXPECT_EQ(2u, packet.GetPayloadLength());
}

TEST_F(QLPacketTest, NewerVersionsExtraHeaderBytesAreSkipped)
{
    // The fields after our twelve bytes are not ours: the phase reads past them, and a
    // variable header that stops short of its announced length is refused.
    Fields f;
    f.version = 3;
    // 20 bytes are the 12 known ones and 8 more, which makes a header of 28 bytes in all.
    f.variableHeaderLength = 20;
    const Bytes wire = BuildPacket(f);
    CQLPacket packet;
    // The phases are called directly because ReceivePacket would go on to the hash phase, which
    // refuses a header of this size.
    ASSERT_EQ(S_OK, packet.UnMarshalFixedHeader(wire.data(), 8));
    EXPECT_TRUE(m_trace->Contains("Header size 20 for version 3.  Expected 12", kWarning));
    ASSERT_EQ(S_OK, packet.UnMarshalVariableHeader(wire.data() + 8, 20));
    EXPECT_EQ(2, packet.GetHashType());

    CQLPacket shortOne;
    ASSERT_EQ(S_OK, shortOne.UnMarshalFixedHeader(wire.data(), 8));
    // All twelve known bytes are present and readable here; what fails is the skip to the
    // announced end at 20. Hence E_FAIL and not the E_INVALIDARG of a field that cannot be read.
    EXPECT_EQ(E_FAIL, shortOne.UnMarshalVariableHeader(wire.data() + 8, 19));
    EXPECT_TRUE(m_trace->Contains("Ignoring data. Failed to set the current position of the stream", kError));
    ExpectHeaderZeroed(shortOne);
}

// Flips each of the 320 bits of header and digest in turn. The loop stops at byte 40, since the
// digest does not cover the payload.
TEST_F(QLPacketTest, EveryChangedHeaderOrDigestBitIsRefused)
{
    const Bytes golden = GoldenPacket();
    for (size_t byte = 0; byte < 40; ++byte)
    {
        for (int bit = 0; bit < 8; ++bit)
        {
            Bytes wire = golden;
            wire[byte] ^= static_cast<BYTE>(1u << bit);
            CQLPacket packet;
            // A longer announced payload does not leave the reader waiting, because the digest is
            // checked first. With bit 0 of byte 7 flipped, the length goes from 2 to 3, passes the
            // first two phases and fails in the hash phase.
            const auto r = ReceivePacket(packet, wire);
            // Some changes already fail an earlier phase.
            EXPECT_TRUE(r.Refused()) << "byte " << byte << " bit " << bit;
            // Message type 0 turned into 2 already fails the variable phase, while 0 turned into 1
            // is a valid type that only the digest gives away.
            if (r.stage == ReceiveStage::HeaderHash)
            {
                EXPECT_EQ(E_INVALIDARG, r.hr) << "byte " << byte << " bit " << bit;
            }
        }
    }
    EXPECT_TRUE(m_trace->Contains("Header digest contents do not match", kError));
}

TEST_F(QLPacketTest, AChangedPayloadByteIsNotTheDigestsConcern)
{
    // The payload is protected by the TLS channel, not by the header digest.
    Bytes wire = GoldenPacket();
    // Turns the payload "AB" into "AZ" and leaves header and digest as they were.
    wire.back() = 'Z';
    CQLPacket packet;
    ASSERT_TRUE(ReceivePacket(packet, wire).Complete());
    SmartPtr<zbLib::IMemory> payload;
    ASSERT_TRUE(packet.GetPayload(payload.GetAddressOf()));
    EXPECT_EQ((Bytes{'A', 'Z'}), ToBytes(payload.Get()));
}

// A peer can announce the full 64 MiB in a few bytes. The packet accepts the header and waits, and
// the payload object it already offers is still empty, so memory is not taken on the strength of
// the announcement.
TEST_F(QLPacketTest, AnnouncedPayloadCostsNothingUntilItArrives)
{
    Fields f;
    f.payloadLength = CQLPacket::kMaxPayloadLength;
    CQLPacket packet;
    const auto r = ReceivePacket(packet, BuildPacket(f));
    EXPECT_EQ(ReceiveStage::Payload, r.stage);
    EXPECT_EQ(S_OK, r.hr);
    EXPECT_EQ(CQLPacket::kMaxPayloadLength, packet.GetPayloadLength());
    SmartPtr<zbLib::IMemory> payload;
    ASSERT_TRUE(packet.GetPayload(payload.GetAddressOf()));
    EXPECT_EQ(0u, payload->GetSize());
}

// A phase called with arguments that do not fit the packet so far.
struct CallCase
{
    // Used as the test's name, under the same rules as in the refusal table.
    const char* name;
    // Names the phase about to be called, with those before it done: HeaderHash cuts the golden
    // packet after 20 bytes, so the fixed and variable phases have run and the hash phase has not.
    ReceiveStage passed; // phases run on the golden packet before the call
    // Gets the whole golden packet, not the cut one, so the offsets 8, 20 and 40 in the table
    // count from its start.
    std::function<HRESULT(CQLPacket&, const Bytes&)> call;
    HRESULT hr;
    const char* trace;
};

void PrintTo(const CallCase& c, std::ostream* os)
{
    *os << c.name;
}

class QLPacketBadCall : public QLPacketTest, public ::testing::WithParamInterface<CallCase>
{
};

// Brings a packet to a given point with good bytes, then makes one bad call. The refusal must also
// wipe what the earlier phases had stored.
TEST_P(QLPacketBadCall, IsRefused)
{
    const CallCase& c = GetParam();
    const Bytes wire = GoldenPacket();
    CQLPacket packet;
    // The golden packet cut right after the phases the case needs.
    const size_t cut = c.passed == ReceiveStage::FixedHeader      ? 0
                       : c.passed == ReceiveStage::VariableHeader ? 8
                       : c.passed == ReceiveStage::HeaderHash     ? 20
                                                                  : 40;
    // The cut packet is still waiting for bytes, so the check is for "not refused" rather than
    // "complete".
    ASSERT_FALSE(ReceivePacket(packet, Bytes(wire.begin(), wire.begin() + cut)).Refused());
    EXPECT_EQ(c.hr, c.call(packet, wire)) << c.name;
    EXPECT_TRUE(m_trace->Contains(c.trace, kError)) << c.trace;
    // In the FixedHeader cases no earlier phase has stored any header fields that the refusal
    // would have to clear.
    if (c.passed != ReceiveStage::FixedHeader)
        ExpectHeaderZeroed(packet);
    SmartPtr<zbLib::IMemory> payload;
    EXPECT_FALSE(packet.GetPayload(payload.GetAddressOf()));
}

// The short sizes end inside a field: 7 bytes lack the last byte of the payload length, 11 the
// last byte of the hash length, 3 the second byte of the message type. In the last row the
// announced size far exceeds the buffer, so the size has to be compared before any payload byte is
// read; cut to 32 bits, 0x100000002 would be 2 and match.
INSTANTIATE_TEST_SUITE_P(
    Table, QLPacketBadCall,
    ::testing::Values(
        CallCase{"FixedNull", ReceiveStage::FixedHeader,
                 [](CQLPacket& p, const Bytes&) { return p.UnMarshalFixedHeader(nullptr, 8); }, E_INVALIDARG,
                 "pbyQLHeaderData == NULL"},
        CallCase{"FixedEmpty", ReceiveStage::FixedHeader,
                 [](CQLPacket& p, const Bytes& w) { return p.UnMarshalFixedHeader(w.data(), 0); },
                 E_INVALIDARG, "pbyQLHeaderData == NULL"},
        CallCase{"FixedShortOfThePayloadLength", ReceiveStage::FixedHeader,
                 [](CQLPacket& p, const Bytes& w) { return p.UnMarshalFixedHeader(w.data(), 7); },
                 E_INVALIDARG, "Failed to read the data length information from the byte stream"},
        CallCase{"FixedShortOfTheVersion", ReceiveStage::FixedHeader,
                 [](CQLPacket& p, const Bytes& w) { return p.UnMarshalFixedHeader(w.data(), 1); },
                 E_INVALIDARG, "Failed to read the version information from the byte stream"},
        CallCase{"VariableNull", ReceiveStage::VariableHeader,
                 [](CQLPacket& p, const Bytes&) { return p.UnMarshalVariableHeader(nullptr, 12); },
                 E_INVALIDARG, "pbyQLHeaderData == NULL"},
        CallCase{"VariableShortOfTheHashLength", ReceiveStage::VariableHeader,
                 [](CQLPacket& p, const Bytes& w) { return p.UnMarshalVariableHeader(w.data() + 8, 11); },
                 E_INVALIDARG, "Failed to read the hash length information from the byte stream"},
        CallCase{"VariableShortOfTheMessageType", ReceiveStage::VariableHeader,
                 [](CQLPacket& p, const Bytes& w) { return p.UnMarshalVariableHeader(w.data() + 8, 3); },
                 E_INVALIDARG, "Failed to read the message type information from the byte stream"},
        CallCase{"HashNullDigest", ReceiveStage::HeaderHash,
                 [](CQLPacket& p, const Bytes& w)
                 { return p.UnMarshalHeaderHash(w.data(), 20, nullptr, 20); },
                 E_INVALIDARG, "pbyQLHeaderHash or pbyQLHeaderData == NULL"},
        CallCase{"HashEmptyHeader", ReceiveStage::HeaderHash,
                 [](CQLPacket& p, const Bytes& w)
                 { return p.UnMarshalHeaderHash(w.data(), 0, w.data() + 20, 20); },
                 E_INVALIDARG, "pbyQLHeaderHash or pbyQLHeaderData == NULL"},
        CallCase{"HashHeaderOfTheWrongSize", ReceiveStage::HeaderHash,
                 [](CQLPacket& p, const Bytes& w)
                 { return p.UnMarshalHeaderHash(w.data(), 19, w.data() + 20, 20); },
                 E_INVALIDARG, "Invalid header size passed"},
        CallCase{"HashOfAnotherSize", ReceiveStage::HeaderHash,
                 [](CQLPacket& p, const Bytes& w)
                 { return p.UnMarshalHeaderHash(w.data(), 20, w.data() + 20, 16); },
                 E_INVALIDARG, "Header reports hash size 20 while hash size passed is 16"},
        CallCase{"PayloadNull", ReceiveStage::Payload,
                 [](CQLPacket& p, const Bytes&) { return p.UnMarshalPayload(nullptr, 2); }, E_INVALIDARG,
                 "pbyQLData == NULL"},
        CallCase{"PayloadShort", ReceiveStage::Payload,
                 [](CQLPacket& p, const Bytes& w) { return p.UnMarshalPayload(w.data() + 40, 1); },
                 E_INVALIDARG, "Header reports data size 2 while data size passed is 1"},
        // Compared in full width: 2 + 2^32 must not pass for 2.
        CallCase{"PayloadLongerThan32Bits", ReceiveStage::Payload,
                 [](CQLPacket& p, const Bytes& w)
                 { return p.UnMarshalPayload(w.data() + 40, 0x100000002ull); },
                 E_INVALIDARG, "Header reports data size 2 while data size passed is 4294967298"}),
    [](const auto& info) { return std::string(info.param.name); });

// A receiver can use one packet object for a whole series. Reset must leave nothing behind that
// the phases of the next packet could trip over.
TEST_F(QLPacketTest, ResetMakesThePacketNewForTheNextOne)
{
    CQLPacket packet;
    ASSERT_TRUE(ReceivePacket(packet, GoldenPacket()).Complete());
    packet.Reset();
    ExpectHeaderZeroed(packet);
    SmartPtr<zbLib::IMemory> payload;
    EXPECT_FALSE(packet.GetPayload(payload.GetAddressOf()));

    // Differs from the golden packet in transaction, message type, hash type and digest length, so
    // a value left over from the first packet would be noticed.
    Fields f;
    f.transactionId = 2;
    f.messageType = 1;
    f.hashType = 3;
    f.hashLength = 32;
    ASSERT_TRUE(ReceivePacket(packet, BuildPacket(f, {'n', 'e', 'x', 't'})).Complete());
    EXPECT_EQ(2, packet.GetTransactionID());
    ASSERT_TRUE(packet.GetPayload(payload.GetAddressOf()));
    EXPECT_EQ((Bytes{'n', 'e', 'x', 't'}), ToBytes(payload.Get()));
}

// GetPayload treats the out parameter as owning a reference: it releases the old one before it
// stores the new one. Callers must therefore pass a null pointer or a reference they are ready to
// give up, not an uninitialised pointer.
TEST_F(QLPacketTest, GetPayloadLetsGoOfWhatTheOutParameterHeld)
{
    CQLPacket packet;
    ASSERT_TRUE(ReceivePacket(packet, GoldenPacket()).Complete());
    // The reference in the out parameter is handed over: the fixture's leak check sees it
    // unless GetPayload releases it.
    zbLib::IMemory* out = MakeMemory({1}).Detach();
    ASSERT_TRUE(packet.GetPayload(&out));
    EXPECT_EQ((Bytes{'A', 'B'}), ToBytes(out));
    // A raw pointer does not release itself, so the reference that GetPayload handed out is given
    // back by hand.
    out->Release();

    CQLPacket empty;
    // Without a payload the old reference is still released and the pointer set to null, so the
    // caller is not left holding the previous object.
    out = MakeMemory({1}).Detach();
    EXPECT_FALSE(empty.GetPayload(&out));
    EXPECT_EQ(nullptr, out);
    // A null out parameter is answered with false.
    EXPECT_FALSE(empty.GetPayload(nullptr));
}

// Reads every file of the corpus directory as one packet. Each must be complete and valid, so a
// malformed sample cannot be kept in that directory.
TEST_F(QLPacketTest, SeedCorpusHoldsPacketsThatWriteBackUnchanged)
{
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QLCONN_CORPUS_DIR))
    {
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep the line from being parsed as a
        // function declaration.
        const Bytes wire((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        CQLPacket packet;
        const auto r = ReceivePacket(packet, wire);
        ASSERT_TRUE(r.Complete()) << entry.path();
        // Equal lengths mean that the file has no bytes after its packet.
        EXPECT_EQ(wire.size(), r.length) << entry.path();
        ++seeds;
        // Marshal takes no version argument, so a packet of another version cannot be written back
        // byte for byte; it counts as a seed but skips that comparison.
        if (packet.GetVersion() != CQLPacket::kVersion)
            continue;
        SmartPtr<zbLib::IMemory> payload;
        ASSERT_TRUE(packet.GetPayload(payload.GetAddressOf()));
        CQLPacket again;
        zbLib::CByteBuffer out;
        // The hash type is taken from the packet read, so the result does not depend on the
        // configured digest.
        ASSERT_EQ(S_OK, again.Marshal(packet.GetMessageType(), packet.GetTransactionID(), packet.GetResult(),
                                      payload.Get(), out, packet.GetHashType()));
        EXPECT_EQ(wire, Concat({ToBytes(out), ToBytes(payload.Get())})) << entry.path();
    }
    // With an empty directory the loop checks nothing, and the test would pass without this line.
    EXPECT_NE(0u, seeds);
}
} // namespace
