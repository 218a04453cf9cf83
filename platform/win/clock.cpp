#include "platform/win/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace win
{
namespace
{
std::atomic<ITestClock*> g_testClock{nullptr};

uint64_t RealMonotonicNs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

int64_t RealUtcSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

uint64_t MonotonicNs()
{
    ITestClock* c = g_testClock.load(std::memory_order_acquire);
    return c != nullptr ? c->MonotonicNanoseconds() : RealMonotonicNs();
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
} // namespace

uint64_t MonotonicMilliseconds()
{
    return RealMonotonicNs() / 1000000u;
}

void SetTestClock(ITestClock* clock)
{
    g_testClock.store(clock, std::memory_order_release);
}

CManualClock::CManualClock() : m_monotonicNs(RealMonotonicNs()), m_utcSeconds(RealUtcSeconds()) {}

uint64_t CManualClock::MonotonicNanoseconds()
{
    return std::atomic_ref<uint64_t>(m_monotonicNs).load();
}

int64_t CManualClock::UtcSeconds()
{
    return std::atomic_ref<int64_t>(m_utcSeconds).load();
}

void CManualClock::AdvanceMilliseconds(uint64_t ms)
{
    std::atomic_ref<uint64_t>(m_monotonicNs).fetch_add(ms * 1000000u);
}

void CManualClock::AdvanceUtcSeconds(int64_t seconds)
{
    std::atomic_ref<int64_t>(m_utcSeconds).fetch_add(seconds);
}

bool SystemTimeFromUnix(int64_t seconds, SYSTEMTIME* out)
{
    if (out == nullptr)
        return false;
    int64_t days = seconds / 86400;
    int64_t rem = seconds % 86400;
    if (rem < 0)
    {
        rem += 86400;
        --days;
    }
    // Civil date from day count (inverse of DaysFromCivil).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
    if (y < 1601 || y > 30827)
        return false;
    out->wYear = static_cast<WORD>(y);
    out->wMonth = static_cast<WORD>(m);
    out->wDay = static_cast<WORD>(d);
    out->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday (4)
    out->wHour = static_cast<WORD>(rem / 3600);
    out->wMinute = static_cast<WORD>((rem % 3600) / 60);
    out->wSecond = static_cast<WORD>(rem % 60);
    out->wMilliseconds = 0;
    return true;
}

bool UnixFromSystemTime(const SYSTEMTIME& st, int64_t* seconds)
{
    if (seconds == nullptr || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 || st.wDay > 31 ||
        st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 || st.wYear < 1601)
        return false;
    static constexpr unsigned kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
    const unsigned maxDay = kDaysInMonth[st.wMonth - 1] + ((st.wMonth == 2 && leap) ? 1 : 0);
    if (st.wDay > maxDay)
        return false;
    *seconds =
        DaysFromCivil(st.wYear, st.wMonth, st.wDay) * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
    return true;
}
} // namespace win

ULONGLONG GetTickCount64()
{
    return win::MonotonicNs() / 1000000u;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter)
{
    if (counter == nullptr)
        return FALSE;
    counter->QuadPart = static_cast<LONGLONG>(win::MonotonicNs());
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    if (frequency == nullptr)
        return FALSE;
    frequency->QuadPart = 1000000000;
    return TRUE;
}

void GetSystemTime(SYSTEMTIME* time)
{
    if (time == nullptr)
        return;
    win::ITestClock* c = win::g_testClock.load(std::memory_order_acquire);
    const int64_t seconds = c != nullptr ? c->UtcSeconds() : win::RealUtcSeconds();
    if (!win::SystemTimeFromUnix(seconds, time))
        *time = SYSTEMTIME{1601, 1, 1, 1, 0, 0, 0, 0};
    if (c == nullptr)
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() %
                        1000;
        time->wMilliseconds = static_cast<WORD>(ms);
    }
}
