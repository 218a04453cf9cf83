#include "discover/scope_timer.h"

#include "core/trace.h"
#include "platform/win/clock.h"

namespace rv::discover
{
CScopeTimer::CScopeTimer(const char* name) : m_name(name), m_start(GetTickCount64()) {}

CScopeTimer::~CScopeTimer()
{
    const ULONGLONG elapsed = GetTickCount64() - m_start;
    TraceInfo(L"**** %hs: Time is %d ms", m_name != nullptr ? m_name : "<null>", static_cast<int>(elapsed));
}
} // namespace rv::discover
