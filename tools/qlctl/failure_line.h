// qlctl's failure lines: what failed, then the code in hex and in words.
#pragma once

#include "qlmod/types.h"

#include <string>

namespace qlctl
{
// Writes "qlctl: <what>: 0x... (<words>)" on stderr.
void SayFailure(const std::string& what, DWORD code);
} // namespace qlctl
