// One packet being received: how much each read may take (exactly up to each header
// boundary, then at most one read buffer, never past the packet), that any cutting of the
// bytes gives the packet the phases give when fed at once, and that what a header announces
// costs nothing before it arrives.
#include "ql/recv_message.h"

#include "tests/ql/exchange_test_support.h"
#include "tests/ql/packet_receive.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace
{
using exchangetest::Bytes;
using exchangetest::ToBytes;
using exchangetest::WirePacket;
using rv::ql::CQLPacket;
using rv::ql::CRecvMessage;
using Phase = CRecvMessage::EPhase;

constexpr DWORD kReadBuffer = 16384;

Bytes Pattern(size_t n)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<BYTE>(i * 131 + 7);
    return bytes;
}

Bytes PayloadOf(CQLPacket& packet)
{
    rv::SmartPtr<zbLib::IMemory> payload;
    if (!packet.GetPayload(payload.GetAddressOf()))
        return {};
    return tlstest::ToBytes(payload.Get());
}

// A SHA-1 request whose header announces payloadLength bytes (none of which follow).
Bytes HeaderAnnouncing(DWORD payloadLength)
{
    Bytes wire = WirePacket(CQLPacket::kMessageTypeRequest, 1, BRX_S_OK, {});
    for (int i = 0; i < 4; ++i)
        wire[4 + i] = static_cast<BYTE>(payloadLength >> (24 - 8 * i));
    unsigned int size = 20;
    EVP_Digest(wire.data(), 20, wire.data() + 20, &size, EVP_sha1(), nullptr);
    return wire;
}

// Feeds the stream from offset as the read pass does: each read takes what NextReadSize
// allows, cut to chunk bytes. Stops once the message is complete, refused or out of bytes.
struct CFed
{
    size_t consumed = 0;
    HRESULT hr = S_OK;
    std::vector<DWORD> reads;
};
CFed Feed(CRecvMessage& message, const Bytes& stream, size_t offset, size_t chunk,
          DWORD maxRead = kReadBuffer)
{
    CFed fed;
    while (!message.IsComplete() && SUCCEEDED(fed.hr) && offset + fed.consumed < stream.size())
    {
        const DWORD asked = message.NextReadSize(maxRead);
        if (asked == 0)
            break;
        fed.reads.push_back(asked);
        const size_t n = std::min({static_cast<size_t>(asked), chunk, stream.size() - offset - fed.consumed});
        fed.hr = message.Append(stream.data() + offset + fed.consumed, static_cast<DWORD>(n));
        fed.consumed += n;
    }
    return fed;
}

class RecvMessage : public qltest::CLiveObjectFixture
{
};

TEST_F(RecvMessage, ReadsStopAtEachBoundaryAndNeverCrossIntoTheNextPacket)
{
    const Bytes first = WirePacket(CQLPacket::kMessageTypeRequest, 1, BRX_S_OK, ToBytes("AB"), 2);
    const Bytes second = WirePacket(CQLPacket::kMessageTypeResponse, 2, BRX_S_OK, Pattern(70000), 3);
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());

    std::unique_ptr<CRecvMessage> message = CRecvMessage::Create();
    ASSERT_TRUE(message);
    CFed fed = Feed(*message, stream, 0, stream.size());
    ASSERT_EQ(S_OK, fed.hr);
    ASSERT_TRUE(message->IsComplete());
    EXPECT_EQ(first.size(), fed.consumed);
    EXPECT_EQ((std::vector<DWORD>{8, 12, 20, 2}), fed.reads);
    EXPECT_EQ(ToBytes("AB"), PayloadOf(message->Packet()));
    EXPECT_EQ(0u, message->NextReadSize(kReadBuffer)) << "a complete message asks for nothing";

    // The same message, reset, takes the next packet: at most one read buffer at a time.
    message->Reset();
    fed = Feed(*message, stream, first.size(), stream.size());
    ASSERT_EQ(S_OK, fed.hr);
    ASSERT_TRUE(message->IsComplete());
    EXPECT_EQ(second.size(), fed.consumed);
    EXPECT_EQ((std::vector<DWORD>{8, 12, 32, 16384, 16384, 16384, 16384, 70000 - 4 * 16384}), fed.reads);
    EXPECT_EQ(2, message->Packet().GetTransactionID());
    EXPECT_EQ(Pattern(70000), PayloadOf(message->Packet()));
}

// However the bytes come, the message is the one the read phases make of them at once.
TEST_F(RecvMessage, AnyCuttingGivesThePacketOfTheReadPhases)
{
    for (WORD hashType = 1; hashType <= 3; ++hashType)
    {
        for (size_t size : {size_t{0}, size_t{1}, size_t{70000}})
        {
            const Bytes wire =
                WirePacket(CQLPacket::kMessageTypeRequest, 9, BRX_S_OK, Pattern(size), hashType);
            CQLPacket reference;
            ASSERT_TRUE(qltest::ReceivePacket(reference, wire).Complete());
            for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{1000}})
            {
                SCOPED_TRACE(testing::Message()
                             << "hash " << hashType << ", size " << size << ", chunk " << chunk);
                std::unique_ptr<CRecvMessage> message = CRecvMessage::Create();
                const CFed fed = Feed(*message, wire, 0, chunk);
                ASSERT_EQ(S_OK, fed.hr);
                ASSERT_TRUE(message->IsComplete());
                EXPECT_EQ(wire.size(), fed.consumed);
                EXPECT_EQ(wire.size(), message->GetTotalLength());
                CQLPacket& packet = message->Packet();
                EXPECT_EQ(reference.GetTransactionID(), packet.GetTransactionID());
                EXPECT_EQ(reference.GetHashType(), packet.GetHashType());
                EXPECT_EQ(reference.GetPayloadLength(), packet.GetPayloadLength());
                // A packet without payload has an empty payload object, as the sinks expect.
                rv::SmartPtr<zbLib::IMemory> payload;
                ASSERT_TRUE(packet.GetPayload(payload.GetAddressOf()));
                EXPECT_EQ(Pattern(size), tlstest::ToBytes(payload.Get()));
            }
        }
    }
}

// One message reused for packets below, at and above the room a free message keeps: each
// packet comes out whole, whatever the one before left in the buffer.
TEST_F(RecvMessage, AReusedMessageGivesEachPacketWhateverCameBefore)
{
    std::unique_ptr<CRecvMessage> message = CRecvMessage::Create();
    ASSERT_TRUE(message);
    WORD txn = 1;
    for (size_t size : {size_t{65536}, size_t{10}, size_t{70000}, size_t{65536}, size_t{0}, size_t{65000}})
    {
        SCOPED_TRACE(size);
        Bytes payload = Pattern(size);
        std::reverse(payload.begin(), payload.end());
        const Bytes wire = WirePacket(CQLPacket::kMessageTypeRequest, txn, BRX_S_OK, payload, 3);
        const CFed fed = Feed(*message, wire, 0, 5000);
        ASSERT_EQ(S_OK, fed.hr);
        ASSERT_TRUE(message->IsComplete());
        EXPECT_EQ(wire.size(), fed.consumed);
        EXPECT_EQ(txn, message->Packet().GetTransactionID());
        EXPECT_EQ(payload, PayloadOf(message->Packet()));
        message->Reset();
        EXPECT_EQ(0u, message->GetReceived());
        ++txn;
    }
}

TEST_F(RecvMessage, AnAnnouncedPayloadCostsNothingBeforeItArrives)
{
    // Just below the limit: accepted, but only what arrives is kept.
    const DWORD announced = CQLPacket::kMaxPayloadLength - 1;
    const Bytes header = HeaderAnnouncing(announced);
    std::unique_ptr<CRecvMessage> message = CRecvMessage::Create();
    CFed fed = Feed(*message, header, 0, header.size());
    ASSERT_EQ(S_OK, fed.hr);
    EXPECT_EQ(Phase::Payload, message->GetPhase());
    EXPECT_EQ(40u, message->GetReceived());
    EXPECT_EQ(uint64_t{40} + announced, message->GetTotalLength());
    EXPECT_EQ(kReadBuffer, message->NextReadSize(kReadBuffer));
    const Bytes some = Pattern(kReadBuffer);
    ASSERT_EQ(S_OK, message->Append(some.data(), static_cast<DWORD>(some.size())));
    EXPECT_EQ(40u + kReadBuffer, message->GetReceived());

    // Above it, and at 4 GiB: refused by the fixed header, before anything else is read.
    for (DWORD length : {CQLPacket::kMaxPayloadLength + 1, DWORD{0xFFFFFFFF}})
    {
        SCOPED_TRACE(length);
        message->Reset();
        const Bytes big = HeaderAnnouncing(length);
        fed = Feed(*message, big, 0, big.size());
        EXPECT_EQ(CQLPacket::kPayloadTooLong, fed.hr);
        EXPECT_EQ(8u, fed.consumed);
        EXPECT_TRUE(message->IsRefused());
        EXPECT_EQ(Phase::FixedHeader, message->GetPhase());
        EXPECT_EQ(0u, message->NextReadSize(kReadBuffer)) << "a refused message reads nothing more";
    }
}

// A refusal names the phase that refused, with that phase's code; the message then takes
// nothing until it is reset, and reads a good packet afterwards.
TEST_F(RecvMessage, ARefusalNamesItsPhaseAndHoldsUntilReset)
{
    const Bytes good = WirePacket(CQLPacket::kMessageTypeRequest, 3, BRX_S_OK, ToBytes("AB"));
    Bytes version0 = good;
    version0[1] = 0;
    Bytes type2 = good;
    type2[11] = 2;
    Bytes digest = good;
    digest[30] ^= 0x80;
    struct Case
    {
        const char* what;
        Bytes bytes;
        Phase phase;
    };
    const Case cases[] = {
        {"version 0", version0, Phase::FixedHeader},
        {"message type 2", type2, Phase::VariableHeader},
        {"a changed digest", digest, Phase::HeaderHash},
    };
    std::unique_ptr<CRecvMessage> message = CRecvMessage::Create();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CQLPacket reference;
        const qltest::CReceiveResult expected = qltest::ReceivePacket(reference, c.bytes);
        ASSERT_TRUE(expected.Refused());
        const CFed fed = Feed(*message, c.bytes, 0, 1);
        EXPECT_EQ(expected.hr, fed.hr);
        EXPECT_EQ(c.phase, message->GetPhase());
        EXPECT_TRUE(message->IsRefused());
        const BYTE more = 0;
        EXPECT_EQ(E_UNEXPECTED, message->Append(&more, 1));
        message->Reset();
        ASSERT_EQ(S_OK, Feed(*message, good, 0, 5).hr);
        EXPECT_TRUE(message->IsComplete());
        EXPECT_EQ(ToBytes("AB"), PayloadOf(message->Packet()));
        message->Reset();
    }
    // More than the next read may take is refused outright.
    const Bytes twelve(12, 0);
    EXPECT_EQ(E_UNEXPECTED, message->Append(twelve.data(), 9));
}
} // namespace
