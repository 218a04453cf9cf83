/*
 * Times waits on a recursive mutex. The scoped lock holds at most one level of it, so a repeated
 * Enter or Leave changes nothing.
 */
#include "platform/zblib/critical_section.h"

#include <chrono>

namespace zbLib
{
BOOL CCriticalSection::Enter(DWORD milliseconds)
{
    // As a time-out, 0xFFFFFFFF milliseconds would run out after about 49.7 days, so INFINITE
    // locks without one.
    if (milliseconds == INFINITE)
    {
        m_mutex.lock();
        return TRUE;
    }
    return m_mutex.try_lock_for(std::chrono::milliseconds(milliseconds)) ? TRUE : FALSE;
}

CScopedLock::CScopedLock(CCriticalSection& lock, DWORD milliseconds, DWORD) : m_lock(lock)
{
    Enter(milliseconds);
}

CScopedLock::~CScopedLock()
{
    Leave();
}

void CScopedLock::Leave()
{
    if (m_locked)
    {
        m_locked = false;
        m_lock.Leave();
    }
}

BOOL CScopedLock::Enter(DWORD milliseconds)
{
    if (!m_locked)
        m_locked = m_lock.Enter(milliseconds) != FALSE;
    return IsLocked();
}
} // namespace zbLib
