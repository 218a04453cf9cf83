// qlctl's usage text and exit codes.
#pragma once

#include <cstdio>

namespace qlctl
{
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void PrintUsage(std::FILE* out);
// One line saying what is wrong (NULL: none), then the usage, on stderr; gives kExitUsage.
int UsageError(const char* line);
} // namespace qlctl
