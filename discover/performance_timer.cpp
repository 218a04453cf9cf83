#include "discover/performance_timer.h"

#include "core/trace.h"
#include "platform/win/clock.h"

namespace rv::discover
{
namespace
{
HRESULT LastErrorResult()
{
    const DWORD err = win::GetLastError();
    return err != 0 ? HRESULT_FROM_WIN32(err) : E_FAIL;
}
} // namespace

HRESULT CPerformanceTimer::SetThreshold(DWORD seconds)
{
    LARGE_INTEGER frequency{};
    if (!QueryPerformanceFrequency(&frequency))
    {
        const HRESULT hr = LastErrorResult();
        TraceError(L"Failed to query QPF, err=%08X", hr);
        return hr;
    }
    LARGE_INTEGER now{};
    if (!QueryPerformanceCounter(&now))
    {
        const HRESULT hr = LastErrorResult();
        TraceError(L"Failed to query QPC, err=%08X", hr);
        return hr;
    }
    m_threshold = static_cast<QWORD>(seconds) * static_cast<QWORD>(frequency.QuadPart);
    TraceInfo(L"Freq: 1/%I64u(secs) Threshold: %I64u(nanosecs)", static_cast<QWORD>(frequency.QuadPart),
              m_threshold);
    m_lastMark = static_cast<QWORD>(now.QuadPart);
    return S_OK;
}

HRESULT CPerformanceTimer::Update(QWORD* pElapsed, bool* pExpired)
{
    if (pExpired != nullptr)
        *pExpired = false;
    LARGE_INTEGER now{};
    if (!QueryPerformanceCounter(&now))
    {
        const HRESULT hr = LastErrorResult();
        TraceError(L"Failed to query QPC, err=%08X", hr);
        return hr;
    }
    const QWORD current = static_cast<QWORD>(now.QuadPart);
    // The counter is monotonic; a mark ahead of it (never expected) counts as no time passed.
    const QWORD elapsed = current >= m_lastMark ? current - m_lastMark : 0;
    if (pElapsed != nullptr)
        *pElapsed = elapsed;
    if (elapsed > m_threshold)
    {
        if (pExpired != nullptr)
            *pExpired = true;
        m_lastMark = current;
    }
    return S_OK;
}
} // namespace rv::discover
