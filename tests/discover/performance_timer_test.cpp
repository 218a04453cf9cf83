// The Advertise interval timer on the injected monotonic clock.
#include "discover/performance_timer.h"
#include "platform/win/clock.h"
#include "tests/support/live_object_fixture.h"

namespace
{
using namespace rv::discover;

class PerformanceTimerTest : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        win::SetTestClock(&m_clock);
    }
    void TearDown() override
    {
        win::SetTestClock(nullptr);
        CLiveObjectFixture::TearDown();
    }

    bool Expired(QWORD* elapsed = nullptr)
    {
        bool expired = true;
        QWORD e = 0;
        EXPECT_EQ(S_OK, m_timer.Update(&e, &expired));
        if (elapsed != nullptr)
            *elapsed = e;
        return expired;
    }

    win::CManualClock m_clock;
    CPerformanceTimer m_timer;
};

TEST_F(PerformanceTimerTest, ExpiresOnlyAfterMoreThanTheThreshold)
{
    ASSERT_EQ(S_OK, m_timer.SetThreshold(5));
    EXPECT_EQ(5ull * 1000000000ull, m_timer.Threshold());
    EXPECT_FALSE(Expired()) << "right after SetThreshold";

    m_clock.AdvanceMilliseconds(5000);
    QWORD elapsed = 0;
    EXPECT_FALSE(Expired(&elapsed)) << "exactly the threshold is not past it";
    EXPECT_EQ(m_timer.Threshold(), elapsed);

    m_clock.AdvanceMilliseconds(1);
    EXPECT_TRUE(Expired(&elapsed));
    EXPECT_EQ(5001ull * 1000000ull, elapsed);
    EXPECT_FALSE(Expired()) << "expired once, then the mark moved";

    m_clock.AdvanceMilliseconds(5000);
    EXPECT_FALSE(Expired());
    m_clock.AdvanceMilliseconds(1);
    EXPECT_TRUE(Expired());
}

TEST_F(PerformanceTimerTest, ElapsedCountsFromTheLastExpiry)
{
    ASSERT_EQ(S_OK, m_timer.SetThreshold(1));
    m_clock.AdvanceMilliseconds(700);
    QWORD elapsed = 0;
    EXPECT_FALSE(Expired(&elapsed));
    m_clock.AdvanceMilliseconds(700);
    EXPECT_TRUE(Expired(&elapsed)) << "a not-expired Update keeps the mark";
    EXPECT_EQ(1400ull * 1000000ull, elapsed);
    m_clock.AdvanceMilliseconds(300);
    EXPECT_FALSE(Expired(&elapsed));
    EXPECT_EQ(300ull * 1000000ull, elapsed);
}

TEST_F(PerformanceTimerTest, ZeroThresholdExpiresOnAnyProgress)
{
    ASSERT_EQ(S_OK, m_timer.SetThreshold(0));
    EXPECT_FALSE(Expired()) << "no time has passed";
    m_clock.AdvanceMilliseconds(1);
    EXPECT_TRUE(Expired());
}

TEST_F(PerformanceTimerTest, SetThresholdTracesFrequencyAndTicks)
{
    ASSERT_EQ(S_OK, m_timer.SetThreshold(30));
    EXPECT_TRUE(
        m_trace->Contains("Freq: 1/1000000000(secs) Threshold: 30000000000(nanosecs)", qltest::kInfo));
}
} // namespace
