// The interval timer that paces the Advertise broadcasts, on the monotonic performance
// counter (replaceable by a test clock).
#pragma once

#include "platform/win/win_errors.h"

namespace rv::discover
{
class CPerformanceTimer
{
public:
    // Threshold = seconds in counter ticks; the mark becomes now.
    HRESULT SetThreshold(DWORD seconds);
    // Elapsed ticks since the mark; expired only when strictly more than the threshold, and
    // then the mark becomes now. A failure leaves the mark and reports not expired.
    HRESULT Update(QWORD* pElapsed, bool* pExpired);

    QWORD Threshold() const { return m_threshold; }

private:
    QWORD m_threshold = 0;
    QWORD m_lastMark = 0;
};
} // namespace rv::discover
