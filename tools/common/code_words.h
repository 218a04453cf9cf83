// What the codes that the component and its sibling modules hand out mean, in the words both
// host programs print: for a fault of the machine's state, which file or setting it is and
// what is wrong with it.
#pragma once

#include "qlmod/types.h"

#include <string>

namespace qltools
{
// "0x80070070".
std::string CodeText(DWORD code);
// The words for a code; a code without words of its own is "system error N" (a Win32 error)
// or "failure 0x...".
std::string CodeWords(DWORD code);
// "0x80070070 (the disk that holds the state directory is full: ...)".
std::string CodeWithWords(DWORD code);
} // namespace qltools
