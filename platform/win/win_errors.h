// Result codes (shared with hosts through qlmod/result_codes.h) and the thread's last error.
#pragma once

#include "platform/win/win_types.h"
#include "qlmod/result_codes.h"

namespace win
{
// The Winsock number for an errno value (one table for the whole component);
// an errno value the table does not list becomes WSAEFAULT.
DWORD WsaErrorFromErrno(int err);
// Last error of the calling thread, as GetLastError/SetLastError keep it.
DWORD GetLastError();
void SetLastError(DWORD err);
} // namespace win
