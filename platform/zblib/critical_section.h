// Critical sections (re-entrant) and the scoped lock that holds one.
#pragma once

#include "platform/win/win_types.h"

#include <mutex>

namespace zbLib
{
class CCriticalSection
{
public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter() { m_mutex.lock(); }
    // TRUE when entered within the time-out (INFINITE waits for ever).
    BOOL Enter(DWORD milliseconds);
    BOOL TryEnter() { return m_mutex.try_lock() ? TRUE : FALSE; }
    void Leave() { m_mutex.unlock(); }

private:
    std::recursive_timed_mutex m_mutex;
};

// Enters at construction, leaves at destruction; can leave early and enter again.
class CScopedLock
{
public:
    explicit CScopedLock(CCriticalSection& lock, DWORD milliseconds = INFINITE, DWORD flags = 0);
    ~CScopedLock();
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

    BOOL IsLocked() const { return m_locked ? TRUE : FALSE; }
    void Leave();
    BOOL Enter(DWORD milliseconds = INFINITE);

private:
    CCriticalSection& m_lock;
    bool m_locked = false;
};
} // namespace zbLib
