// Events, the shut-down flag and waits on several handles.
#pragma once

#include "platform/win/sync_handles.h"

#include <atomic>

namespace zbLib
{
class CEvent
{
public:
    CEvent() = default;
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // TRUE on success; an event already created is closed first.
    BOOL Create(BOOL manualReset, BOOL initialState = FALSE);
    BOOL IsCreated() const { return m_handle != nullptr ? TRUE : FALSE; }
    BOOL Set();
    BOOL Reset();
    BOOL IsSignalled() const;
    HANDLE GetHandle() const { return m_handle; }
    void Close();

private:
    HANDLE m_handle = nullptr;
};

// A manual-reset event that, once set, stays set: the signal that shut-down has begun. The
// flag beside it answers IsSet without asking the event, as busy code asks it often.
class CShutdownFlag
{
public:
    CShutdownFlag();
    void Set()
    {
        m_set.store(true, std::memory_order_release);
        m_event.Set();
    }
    BOOL IsSet() const { return m_set.load(std::memory_order_acquire) ? TRUE : FALSE; }
    HANDLE GetHandle() const { return m_event.GetHandle(); }

private:
    std::atomic<bool> m_set{false};
    CEvent m_event;
};

// WAIT_OBJECT_0 + index of the lowest signalled handle, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForAny(const HANDLE* handles, DWORD count, DWORD milliseconds);
BOOL IsSignalled(HANDLE handle);
} // namespace zbLib
