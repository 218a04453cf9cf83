// Install directories and paths. A component's install directory is the value named after
// it under HKLM "Software\Brevonix\InstalledApps" when one is set, otherwise the library's
// own directory: the one that holds libzbL70U.so, beside libqlmod.so and the sibling modules.
//
// Directories are handed out by the copy-with-size rule: *cbBuffer is the buffer's size in
// bytes; when it is too small (or buffer is NULL) the call fails with ERROR_MORE_DATA and
// *cbBuffer becomes the size needed, terminator included.
#pragma once

#include "platform/win/win_types.h"

#include <string>
#include <string_view>

namespace zbLib
{
constexpr const wchar_t* kInstalledAppsKey = L"Software\\Brevonix\\InstalledApps";
constexpr wchar_t kPathSeparator = L'/';

// Copies text with its terminator under the copy-with-size rule.
BOOL CopyWithSize(std::wstring_view text, wchar_t* buffer, DWORD* cbBuffer);

// The directory of the library itself, without a trailing separator.
std::wstring LibraryDirectory();
BOOL GetLibraryDirectory(wchar_t* buffer, DWORD* cbBuffer);

// A named component's install directory, without a trailing separator.
std::wstring InstallDirectory(const wchar_t* component);
BOOL GetInstallDirectory(const wchar_t* component, wchar_t* buffer, DWORD* cbBuffer);

// dir and name joined by one separator.
std::wstring JoinPath(std::wstring_view dir, std::wstring_view name);
// Appends more to the path in a buffer of cchPath characters, adding a separator if
// missing; FALSE (path unchanged) when the result and its terminator do not fit.
BOOL PathAppendW(wchar_t* path, size_t cchPath, const wchar_t* more);
} // namespace zbLib
