// The rule a module file must meet before it is loaded as trusted: a regular file owned by
// root or the effective user, writable by nobody else, in a directory that others cannot
// write to (so that nobody else can swap the file).
#pragma once

#include "platform/win/win_types.h"

namespace rv::core
{
enum class ModuleFileVerdict
{
    Accepted,
    Refused,      // the file exists but breaks the rule
    Unverifiable, // the file or its directory could not be examined
};

// *win32Error (optional) receives the reason of a refusal or failure, ERROR_SUCCESS otherwise.
ModuleFileVerdict CheckModuleFile(const wchar_t* path, DWORD* win32Error = nullptr);
} // namespace rv::core
