// Packet and transaction identifiers.
#include "discover/packet_id_gen.h"
#include "tests/support/live_object_fixture.h"

#include <set>
#include <thread>
#include <vector>

namespace
{
using namespace rv::discover;

class PacketIDGenTest : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        CPacketIDGen* raw = nullptr;
        ASSERT_EQ(S_OK, CreateInternalObject(&raw));
        m_gen.Attach(raw);
    }
    void TearDown() override
    {
        m_gen.SmartPtrRelease();
        CLiveObjectFixture::TearDown();
    }

    BYTE Next8()
    {
        BYTE id = 0xAA;
        EXPECT_EQ(S_OK, m_gen->GetNextID(&id));
        return id;
    }
    WORD Next16()
    {
        WORD id = 0xAAAA;
        EXPECT_EQ(S_OK, m_gen->GetNextID(&id));
        return id;
    }

    rv::SmartPtr<CPacketIDGen> m_gen;
};

TEST_F(PacketIDGenTest, EightBitIdentifiersStartAtOneAndWrap)
{
    // The call number (1-based) and the identifier it gives.
    const std::pair<int, BYTE> expected[] = {{1, 1}, {2, 2}, {255, 255}, {256, 0}, {257, 1}, {512, 0}};
    int call = 0;
    for (const auto& [n, id] : expected)
    {
        BYTE got = 0;
        while (call < n)
        {
            got = Next8();
            ++call;
        }
        EXPECT_EQ(id, got) << "call " << n;
    }
}

TEST_F(PacketIDGenTest, SixteenBitIdentifiersWrapThroughZero)
{
    WORD got = 0;
    for (int i = 0; i < 65535; ++i)
        got = Next16();
    EXPECT_EQ(65535, got);
    EXPECT_EQ(0, Next16()) << "the 65,536th identifier is 0";
    EXPECT_EQ(1, Next16());
}

TEST_F(PacketIDGenTest, BothWidthsShareOneCounter)
{
    EXPECT_EQ(1, Next8());
    EXPECT_EQ(2, Next16());
    EXPECT_EQ(3, Next8());
    for (int i = 0; i < 300; ++i)
        Next16();
    WORD wide = 0;
    BYTE narrow = 0;
    m_gen->GetCurrentID(&wide);
    m_gen->GetCurrentID(&narrow);
    EXPECT_EQ(303, wide);
    EXPECT_EQ(303 & 0xFF, narrow) << "the 8-bit form is the counter truncated";
}

TEST_F(PacketIDGenTest, CurrentIdReadsWithoutAdvancing)
{
    BYTE current = 0xAA;
    EXPECT_EQ(S_OK, m_gen->GetCurrentID(&current));
    EXPECT_EQ(0, current);
    Next8();
    Next8();
    Next8();
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(S_OK, m_gen->GetCurrentID(&current));
        EXPECT_EQ(3, current);
    }
    EXPECT_EQ(4, Next8());
}

TEST_F(PacketIDGenTest, ThreadsNeverShareAnIdentifier)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000; // 40,000 values: no 16-bit wrap
    std::vector<std::vector<WORD>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [this, &got, t]
            {
                for (int i = 0; i < kPerThread; ++i)
                {
                    WORD id = 0;
                    m_gen->GetNextID(&id);
                    got[t].push_back(id);
                }
            });
    for (std::thread& t : threads)
        t.join();
    std::set<WORD> all;
    for (const auto& ids : got)
        all.insert(ids.begin(), ids.end());
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), all.size());
    EXPECT_EQ(1, *all.begin());
    EXPECT_EQ(kThreads * kPerThread, *all.rbegin());
}

TEST_F(PacketIDGenTest, GeneratorsAreIndependent)
{
    CPacketIDGen* raw = nullptr;
    ASSERT_EQ(S_OK, CreateInternalObject(&raw));
    rv::SmartPtr<CPacketIDGen> other;
    other.Attach(raw);
    Next8();
    Next8();
    BYTE id = 0;
    other->GetNextID(&id);
    EXPECT_EQ(1, id);
}
} // namespace
