// The SRP steps a received packet calls for, and the transfer of SRP values into replies.
#include "discover/packet_utils.h"
#include "tests/discover/packet_test_util.h"
#include "tests/support/live_object_fixture.h"

#include <gmock/gmock.h>

namespace
{
using namespace rv::discover;
using qltest::Bytes;
using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;

rv::SmartPtr<zbLib::IMemory> Memory(const Bytes& b)
{
    rv::SmartPtr<zbLib::IMemory> m;
    EXPECT_EQ(BRX_S_OK, zbLib::CreateMemory(b.data(), static_cast<DWORD>(b.size()), m.GetAddressOf()));
    return m;
}

Bytes Contents(zbLib::IMemory* m)
{
    return m == nullptr ? Bytes{} : Bytes(m->GetData(), m->GetData() + m->GetSize());
}

// Hands out a fresh memory object with the bytes, as the SRP object does.
auto GiveMemory(const Bytes& b)
{
    return [b](zbLib::IMemory** out)
    {
        *out = Memory(b).Detach();
        return S_OK;
    };
}

class CMockSRP : public ISRP
{
public:
    BRXRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return BRX_E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    MOCK_METHOD(HRESULT, Initialize, (DWORD, DWORD, const wchar_t*, const wchar_t*, DWORD), (override));
    MOCK_METHOD(bool, IsInitialized, (), (override));
    MOCK_METHOD(HRESULT, GetAttributes, (zbLib::KVC**), (override));
    MOCK_METHOD(HRESULT, GetState, (DWORD*), (override));
    MOCK_METHOD(HRESULT, GetMode, (DWORD*), (override));
    MOCK_METHOD(HRESULT, Calculate_A, (zbLib::IMemory*, zbLib::IMemory**), (override));
    MOCK_METHOD(HRESULT, Calculate_M1, (zbLib::IMemory*, zbLib::IMemory**), (override));
    MOCK_METHOD(HRESULT, Verify, (zbLib::IMemory*, bool*), (override));
    MOCK_METHOD(HRESULT, Calculate_B, (zbLib::IMemory**, zbLib::IMemory**), (override));
    MOCK_METHOD(HRESULT, Calculate_M2, (zbLib::IMemory*, zbLib::IMemory*, zbLib::IMemory**), (override));
};

class PacketSrpTest : public qltest::CLiveObjectFixture
{
protected:
    ::testing::StrictMock<CMockSRP> m_srp;
};

TEST_F(PacketSrpTest, AdvertiseAsksForSaltAndB)
{
    rv::SmartPtr<CPacket> p = qltest::NewPacket<CAdvertisePacket>();
    EXPECT_CALL(m_srp, Calculate_B(_, _))
        .WillOnce(Invoke(
            [](zbLib::IMemory** salt, zbLib::IMemory** b)
            {
                *salt = Memory({1}).Detach();
                *b = Memory({2}).Detach();
                return S_OK;
            }));
    EXPECT_EQ(S_OK, p->CalculateSRP(&m_srp));
    EXPECT_TRUE(qltest::StoredFieldIds(p.Get()).empty()) << "the values stay with the SRP object";
}

TEST_F(PacketSrpTest, ChallengeComputesAThenM1FromItsFields)
{
    rv::SmartPtr<CPacket> p = qltest::NewPacket<CChallengePacket>();
    qltest::SetField(p.Get(), kFieldSalt, {0x5A, 0x5B});
    qltest::SetField(p.Get(), kFieldB, {0xB1});
    ::testing::InSequence order;
    EXPECT_CALL(m_srp, Calculate_A(_, _))
        .WillOnce(Invoke(
            [](zbLib::IMemory* salt, zbLib::IMemory** a)
            {
                EXPECT_EQ((Bytes{0x5A, 0x5B}), Contents(salt));
                return GiveMemory({0xA1})(a);
            }));
    EXPECT_CALL(m_srp, Calculate_M1(_, _))
        .WillOnce(Invoke(
            [](zbLib::IMemory* b, zbLib::IMemory** m1)
            {
                EXPECT_EQ((Bytes{0xB1}), Contents(b));
                return GiveMemory({0x11})(m1);
            }));
    EXPECT_EQ(S_OK, p->CalculateSRP(&m_srp));
}

TEST_F(PacketSrpTest, ResponsePassesAFailedProofOn)
{
    constexpr HRESULT kProofFailed = MakeHresult(0x800704DC);
    rv::SmartPtr<CPacket> p = qltest::NewPacket<CResponsePacket>();
    qltest::SetField(p.Get(), kFieldA, {0xA1});
    qltest::SetField(p.Get(), kFieldM1, {0x11});
    EXPECT_CALL(m_srp, Calculate_M2(_, _, _))
        .WillOnce(Invoke(
            [](zbLib::IMemory* a, zbLib::IMemory* m1, zbLib::IMemory**)
            {
                EXPECT_EQ((Bytes{0xA1}), Contents(a));
                EXPECT_EQ((Bytes{0x11}), Contents(m1));
                return kProofFailed;
            }));
    EXPECT_EQ(kProofFailed, p->CalculateSRP(&m_srp));
    EXPECT_TRUE(m_trace->Contains("Failed to calculate M2 value: 800704DC", qltest::kError));
}

TEST_F(PacketSrpTest, MissingInputsAndFailuresStopTheStep)
{
    rv::SmartPtr<CPacket> challenge = qltest::NewPacket<CChallengePacket>();
    qltest::SetField(challenge.Get(), kFieldSalt, {1});
    EXPECT_EQ(E_FAIL, challenge->CalculateSRP(&m_srp));
    EXPECT_TRUE(m_trace->Contains("Failed to get B value", qltest::kError));

    qltest::SetField(challenge.Get(), kFieldB, {2});
    EXPECT_CALL(m_srp, Calculate_A(_, _)).WillOnce(Return(E_OUTOFMEMORY));
    EXPECT_EQ(E_OUTOFMEMORY, challenge->CalculateSRP(&m_srp)) << "M1 is not attempted";

    rv::SmartPtr<CPacket> response = qltest::NewPacket<CResponsePacket>();
    EXPECT_EQ(E_FAIL, response->CalculateSRP(&m_srp));
    EXPECT_TRUE(m_trace->Contains("Failed to get A value", qltest::kError));

    EXPECT_CALL(m_srp, Calculate_B(_, _)).WillOnce(Return(E_FAIL));
    EXPECT_EQ(E_FAIL, qltest::NewPacket<CAdvertisePacket>()->CalculateSRP(&m_srp));
    EXPECT_TRUE(m_trace->Contains("Failed to calculate B and salt: 80004005", qltest::kError));

    for (auto p : {qltest::NewPacket<CAdvertisePacket>(), qltest::NewPacket<CAuthorizePacket>(),
                   qltest::NewPacket<CAuthorizeACKPacket>()})
        EXPECT_EQ(E_INVALIDARG, p->CalculateSRP(nullptr));
    EXPECT_EQ(S_OK, qltest::NewPacket<CAuthorizePacket>()->CalculateSRP(&m_srp));
}

TEST_F(PacketSrpTest, SrpAttributeIsSharedIntoThePacket)
{
    rv::SmartPtr<zbLib::KVC> attributes;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateKVC(attributes.GetAddressOf()));
    rv::SmartPtr<zbLib::IMemory> b = Memory({0xB1, 0xB2});
    ASSERT_TRUE(attributes->SetObject(kSrpAttrB, b.Get()));
    EXPECT_CALL(m_srp, GetAttributes(_))
        .WillRepeatedly(Invoke(
            [&](zbLib::KVC** out)
            {
                attributes->AddRef();
                *out = attributes.Get();
                return S_OK;
            }));

    rv::SmartPtr<CPacket> p = qltest::NewPacket<CChallengePacket>();
    ASSERT_EQ(S_OK, CPacketUtils::TransferPacketField(kFieldB, p.Get(), kSrpAttrB, &m_srp));
    rv::SmartPtr<zbLib::KVC> fields;
    ASSERT_EQ(S_OK, p->GetDataCollection(fields.GetAddressOf()));
    rv::SmartPtr<zbLib::IMemory> stored;
    ASSERT_TRUE(fields->GetObjectAs(kFieldB, zbLib::IMemory::IID, stored.GetVoidAddressOf()));
    EXPECT_EQ(b.Get(), stored.Get()) << "the same memory object, not a copy";

    EXPECT_EQ(E_FAIL, CPacketUtils::TransferPacketField(kFieldSalt, p.Get(), kSrpAttrSalt, &m_srp));
    EXPECT_TRUE(m_trace->Contains("Failed to get SRP attr [3] from SRP", qltest::kError));
    EXPECT_EQ(E_INVALIDARG, CPacketUtils::TransferPacketField(kFieldB, nullptr, kSrpAttrB, &m_srp));
    EXPECT_EQ(E_INVALIDARG, CPacketUtils::TransferPacketField(kFieldB, p.Get(), kSrpAttrB, nullptr));
}

TEST_F(PacketSrpTest, FieldSizeQueries)
{
    rv::SmartPtr<CPacket> p = qltest::NewPacket<CChallengePacket>();
    qltest::SetField(p.Get(), kFieldSalt, qltest::Repeat(1, 10));
    rv::SmartPtr<zbLib::KVC> fields;
    ASSERT_EQ(S_OK, p->GetDataCollection(fields.GetAddressOf()));
    DWORD size = 0;
    EXPECT_EQ(S_OK, CPacketUtils::QueryPacketFieldSize(kFieldSalt, fields.Get(), &size));
    EXPECT_EQ(10u, size);
    EXPECT_EQ(E_FAIL, CPacketUtils::QueryPacketFieldSize(kFieldB, fields.Get(), &size));
    EXPECT_TRUE(m_trace->Contains("Failed to get attr [258]", qltest::kError));
    EXPECT_EQ(E_INVALIDARG, CPacketUtils::QueryPacketFieldSize(kFieldB, nullptr, &size));
}
} // namespace
