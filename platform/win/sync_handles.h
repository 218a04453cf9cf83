// Events and waits. An event is an eventfd, manual or auto reset; a wait on up to
// MAXIMUM_WAIT_OBJECTS handles is one poll. Handles are closed with CloseHandle.
#pragma once

#include "platform/win/win_types.h"

// Returns NULL on failure (GetLastError tells why).
HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL CloseHandle(HANDLE handle);

// WAIT_OBJECT_0 + index of the lowest signalled handle, WAIT_TIMEOUT, or WAIT_FAILED.
// An auto-reset event that satisfies the wait is reset by it. waitAll is not supported
// and gives WAIT_FAILED with ERROR_INVALID_PARAMETER.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

namespace win
{
// True when the event is set, without consuming an auto-reset event.
bool IsHandleSignalled(HANDLE handle);
// The file descriptor that becomes readable while the event is set (for epoll loops).
int EventDescriptor(HANDLE handle);
} // namespace win
