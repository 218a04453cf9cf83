// Clocks. Deadlines, throttle windows and timers read the monotonic clock through
// GetTickCount64/QueryPerformanceCounter; dates read the UTC clock through GetSystemTime.
// Both can be replaced by a test clock so that tests do not sleep. Waits on handles use
// the real monotonic clock (win::MonotonicMilliseconds) and are never affected.
#pragma once

#include "platform/win/win_types.h"

union LARGE_INTEGER
{
    struct
    {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void GetSystemTime(SYSTEMTIME* time);

namespace win
{
// The real monotonic clock, in milliseconds.
uint64_t MonotonicMilliseconds();

// A replacement clock for tests.
class ITestClock
{
public:
    virtual uint64_t MonotonicNanoseconds() = 0;
    // Seconds since 1970-01-01 UTC, and the milliseconds within that second.
    virtual int64_t UtcSeconds() = 0;

protected:
    ~ITestClock() = default;
};

// Installs clock (nullptr restores the real clocks). The clock must outlive its use.
void SetTestClock(ITestClock* clock);

// A manual test clock: starts at the real time and moves only when told.
class CManualClock final : public ITestClock
{
public:
    CManualClock();
    uint64_t MonotonicNanoseconds() override;
    int64_t UtcSeconds() override;
    void AdvanceMilliseconds(uint64_t ms);
    void AdvanceUtcSeconds(int64_t seconds);

private:
    uint64_t m_monotonicNs;
    int64_t m_utcSeconds;
};

// Calendar conversion (UTC); false when the time cannot be represented.
bool SystemTimeFromUnix(int64_t seconds, SYSTEMTIME* out);
bool UnixFromSystemTime(const SYSTEMTIME& st, int64_t* seconds);
} // namespace win
