/*
 * Wraps one event handle, closed at most once, and builds the shut-down flag on it. Without a
 * handle, Set and Reset return FALSE.
 */
#include "platform/zblib/event.h"

namespace zbLib
{
CEvent::~CEvent()
{
    Close();
}

BOOL CEvent::Create(BOOL manualReset, BOOL initialState)
{
    // Otherwise the handle of an earlier Create would be lost unclosed.
    Close();
    m_handle = CreateEventW(nullptr, manualReset, initialState, nullptr);
    return IsCreated();
}

BOOL CEvent::Set()
{
    return m_handle != nullptr ? SetEvent(m_handle) : FALSE;
}

BOOL CEvent::Reset()
{
    return m_handle != nullptr ? ResetEvent(m_handle) : FALSE;
}

BOOL CEvent::IsSignalled() const
{
    return zbLib::IsSignalled(m_handle);
}

void CEvent::Close()
{
    if (m_handle != nullptr)
    {
        CloseHandle(m_handle);
        m_handle = nullptr;
    }
}

CShutdownFlag::CShutdownFlag()
{
    // Manual reset, so one Set releases all waiters and lets later waits through too.
    m_event.Create(TRUE, FALSE);
}

DWORD WaitForAny(const HANDLE* handles, DWORD count, DWORD milliseconds)
{
    return WaitForMultipleObjects(count, handles, FALSE, milliseconds);
}

BOOL IsSignalled(HANDLE handle)
{
    return win::IsHandleSignalled(handle) ? TRUE : FALSE;
}
} // namespace zbLib
