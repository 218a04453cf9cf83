// Finds the network-driver modules: in the "BrxNetDrv" install directory, else in the
// library's own directory (which stands in for the system directory here).
#pragma once

#include "platform/win/win_types.h"

namespace rv::core
{
constexpr DWORD kBrxNetiModule = 1;  // BrxNeti.dll
constexpr DWORD kBrxRedirModule = 2; // BrxRedir.dll

// Results are Win32 error numbers. *cbBuffer is the buffer's size in bytes; with 0 the call
// only asks for the size and gives ERROR_MORE_DATA. On success and on ERROR_MORE_DATA
// *cbBuffer is the path's size in bytes, terminator included. A path that does not fit is
// ERROR_MORE_DATA, never success; a copied path is always terminated.
DWORD BrxNetDrvHelper(DWORD kind, wchar_t* buffer, DWORD* cbBuffer);

// The install directories of the network driver and of Ravelink, copied into buffer of
// *size bytes; false when there is none or it does not fit.
bool GetNetDrvModulePath(wchar_t* buffer, DWORD* size);
bool GetRavelinkDirectory(wchar_t* buffer, DWORD* size);
} // namespace rv::core
