// The discovery settings as readers take them: defaults, the rules that mend unusable stored
// values, and the read buffer a group's pairing needs.
#include "discover/dm_settings.h"
#include "discover/srp_impl.h"
#include "tests/discover/packet_test_util.h"
#include "tests/support/live_object_fixture.h"

#include <optional>

namespace
{
using namespace rv::discover;
using rv::SmartPtr;

// Each test begins with a new, empty collection, so every setting is absent until the test stores
// it.
class DMSettingsTest : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        ASSERT_EQ(BRX_S_OK, zbLib::CreateKVC(m_settings.GetAddressOf()));
    }
    void TearDown() override
    {
        m_settings.SmartPtrRelease();
        CLiveObjectFixture::TearDown();
    }

    SmartPtr<zbLib::KVC> m_settings;
};

TEST_F(DMSettingsTest, ReadersTakeTheDefaultOfAnAbsentValueAndTheStoredValueOtherwise)
{
    struct Case
    {
        DWORD id;
        // What a reader gives when nothing is stored; 0 stands for a setting without a default.
        DWORD absent;
    };
    const Case cases[] = {
        {eDMSettings_Timeout, 1800},
        {eDMSettings_ReadBuffer, 512},
        {eDMSettings_SocketReadableTimeout, 1000},
        {eDMSettings_MaxQueueLength, 2048},
        {eDMSettings_SaltSize, 10},
        {eDMSettings_CheckSameSubnet, 1},
        {eDMSettings_BadPacketsThreshold, 100},
        {eDMSettings_FailedAuthorizeLeeway, 50},
        {eDMSettings_AdvertiseFrequency, 5},
        {eDMSettings_SRPIndex, 4},
        {eDMSettings_ThrottleThreshold, 20},
        {eDMSettings_ThrottleDuration, 1},
        // No default: the port is required, the sender's follows it.
        {eDMSettings_ListenPort, 0},
        {eDMSettings_SendPort, 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.absent, DMSettingDword(m_settings.Get(), c.id)) << "id " << c.id;
        // 7777 equals none of the defaults in the table, so reading it back shows that the stored
        // value wins. It is also no valid SRP index, which shows that readers pass values on
        // unchecked and leave mending to ApplyDMSettingRules.
        ASSERT_TRUE(m_settings->SetDWORD(c.id, 7777));
        EXPECT_EQ(7777u, DMSettingDword(m_settings.Get(), c.id)) << "id " << c.id;
    }
    EXPECT_FALSE(DMSettingBool(m_settings.Get(), eDMSettings_BroadcastAdvertise));
    EXPECT_TRUE(DMSettingBool(m_settings.Get(), eDMSettings_BindSenderIP));
    EXPECT_TRUE(DMSettingBool(m_settings.Get(), eDMSettings_IgnoreOwnPackets));
    // The default is true, so a stored false must be told apart from an absent value and not be
    // replaced by the default.
    ASSERT_TRUE(m_settings->SetBool(eDMSettings_IgnoreOwnPackets, false));
    EXPECT_FALSE(DMSettingBool(m_settings.Get(), eDMSettings_IgnoreOwnPackets));
}

TEST_F(DMSettingsTest, RulesMendUnusableValuesAndRefuseUnknownGroups)
{
    struct Case
    {
        DWORD id;
        std::optional<DWORD> stored;
        HRESULT result;
        // No value here means that the setting must still be absent afterwards: the rules mend
        // what is stored and do not write defaults in.
        std::optional<DWORD> after;
        bool warns;
    };
    // A frequency of 0 becomes 5 without a warning. Groups below 4 are raised to 4 with one, 4 and
    // 12 stay as they are, and 13 is refused with the stored value left in place.
    const Case cases[] = {
        {eDMSettings_AdvertiseFrequency, 0, S_OK, 5, false},
        {eDMSettings_AdvertiseFrequency, 9, S_OK, 9, false},
        {eDMSettings_AdvertiseFrequency, std::nullopt, S_OK, std::nullopt, false},
        {eDMSettings_SRPIndex, 0, S_OK, 4, true},
        {eDMSettings_SRPIndex, 3, S_OK, 4, true},
        {eDMSettings_SRPIndex, 4, S_OK, 4, false},
        {eDMSettings_SRPIndex, 12, S_OK, 12, false},
        {eDMSettings_SRPIndex, 13, HRESULT_SRP_UNKNOWN_GROUP, 13, false},
        {eDMSettings_SRPIndex, std::nullopt, S_OK, std::nullopt, false},
    };
    for (const Case& c : cases)
    {
        SmartPtr<zbLib::KVC> settings;
        ASSERT_EQ(BRX_S_OK, zbLib::CreateKVC(settings.GetAddressOf()));
        if (c.stored)
        {
            ASSERT_TRUE(settings->SetDWORD(c.id, *c.stored));
        }
        m_trace->Clear();
        EXPECT_EQ(c.result, ApplyDMSettingRules(settings.Get())) << c.id << " = " << c.stored.value_or(~0u);
        DWORD after = 0;
        // Presence is compared as well as value, so a rule that added or removed a setting would
        // fail here.
        EXPECT_EQ(c.after.has_value(), settings->GetDWORD(c.id, &after));
        if (c.after)
        {
            EXPECT_EQ(*c.after, after) << c.id;
        }
        EXPECT_EQ(c.warns, m_trace->Contains("too small to keep the password safe", qltest::kWarning));
    }
    EXPECT_EQ(E_INVALIDARG, ApplyDMSettingRules(nullptr));
}

// The largest datagram of a pairing in a group: a Challenge with the configured salt and a B
// of the modulus's size, or a Response with an A of that size and the largest extra fields.
DWORD LargestBuiltDatagram(DWORD group, DWORD saltSize)
{
    srp::SrpGroup g;
    EXPECT_EQ(srp::SrpResult::Ok, srp::GetGroup(group, g));
    const size_t n = g.modulus.size();
    SmartPtr<CPacket> challenge = qltest::NewPacket<CChallengePacket>(1);
    qltest::SetField(challenge.Get(), kFieldSalt, qltest::Repeat(1, saltSize));
    // Bytes of 0xFF leave no leading zero that could shorten the number, so B takes up the full n
    // bytes of the modulus, as A does below.
    qltest::SetField(challenge.Get(), kFieldB, qltest::Repeat(0xFF, n));
    SmartPtr<CPacket> response = qltest::NewPacket<CResponsePacket>(1);
    qltest::SetField(response.Get(), kFieldA, qltest::Repeat(0xFF, n));
    // The four extra fields hold 20 + 32 + 8 + 16 = 76 bytes on top of A, against a salt of 10 or
    // 64 beside B. Both packets are built and measured, since the salt size is configurable.
    qltest::SetField(response.Get(), kFieldM1, qltest::Repeat(2, 20));
    qltest::SetField(response.Get(), kFieldCertHash, qltest::Repeat(3, 32));
    qltest::SetField(response.Get(), kFieldMAC, qltest::Repeat(4, 8));
    qltest::SetField(response.Get(), kFieldMachineID, qltest::Repeat(5, 16));
    DWORD largest = 0;
    for (CPacket* packet : {challenge.Get(), response.Get()})
    {
        SmartPtr<zbLib::MemoryStream> blob;
        EXPECT_EQ(S_OK, packet->CreateBLOB(blob.GetAddressOf()));
        // A failed EXPECT does not leave the function, so the guard keeps a missing blob from
        // being dereferenced.
        if (blob)
            largest = std::max<DWORD>(largest, blob->GetLength());
    }
    return largest;
}

TEST_F(DMSettingsTest, ReadBufferFitsTheLargestDatagramOfEveryGroup)
{
    const PacketHeader expected{0, 0, 0, kPacketType, 0};
    // The expected header is static state shared by the packet class, so it is set before the
    // first packet is built.
    ASSERT_EQ(S_OK, CPacket::InitializeStaticValues(&expected));
    for (DWORD group = kMinSRPIndex; group <= kMaxSRPIndex; ++group)
        for (DWORD salt : {10u, 64u})
        {
            ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_SRPIndex, group));
            ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_SaltSize, salt));
            const DWORD built = LargestBuiltDatagram(group, salt);
            // Too small a result would make the reader drop a genuine pairing datagram as too
            // large. The upper bound keeps the estimate close: for a datagram of 400 bytes,
            // results from 400 to 464 pass.
            EXPECT_GE(LargestPairingDatagram(m_settings.Get()), built)
                << "group " << group << " salt " << salt;
            EXPECT_LE(LargestPairingDatagram(m_settings.Get()), built + 64) << "no more than a margin";
        }
    // The default buffer is too small from the 4096-bit group on.
    ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_SaltSize, kDefaultSaltSize));
    ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_SRPIndex, 9));
    EXPECT_LE(LargestPairingDatagram(m_settings.Get()), kDefaultReadBuffer);
    // A modulus of 4096 bits is 512 bytes, so A or B alone already fills the default buffer and
    // leaves no room for the header or the other fields.
    ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_SRPIndex, 10));
    EXPECT_GT(LargestPairingDatagram(m_settings.Get()), kDefaultReadBuffer);
}
} // namespace
