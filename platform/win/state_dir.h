// The directory that holds all machine state: QLMOD_STATE_DIR, or by default /var/lib/qlmod
// for root and ${XDG_STATE_HOME:-$HOME/.local/state}/qlmod for anyone else. The directory is
// created 0700 and the files in it 0600.
#pragma once

#include "platform/win/win_types.h"

#include <string>

namespace win
{
// The state directory's path, without creating it.
std::string StateDirectoryPath();

// Makes sure the state directory exists (missing parents included, each 0700) and gives
// its path. ERROR_SUCCESS or the Win32 error of the failure.
DWORD EnsureStateDirectory(std::string& path);

// The path of a file in the state directory, creating the directory if needed.
DWORD StateFilePath(const char* name, std::string& path);

// Creates the file in the state directory if it is missing, with mode 0600, without
// touching its contents. Existing files keep their mode.
DWORD EnsureStateFile(const char* name, std::string& path);

// Whether the state directory holds an entry of that name; the directory is not made.
bool StateFileExists(const char* name);

// The file in which the firewall helper keeps its committed rules.
constexpr const char* kFirewallRulesFile = "firewall.rules";

// The Win32 error number for an errno value of a file operation.
DWORD Win32ErrorFromErrno(int err);
} // namespace win
