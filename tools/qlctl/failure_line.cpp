#include "tools/qlctl/failure_line.h"

#include "tools/common/code_words.h"

#include <cstdio>

namespace qlctl
{
void SayFailure(const std::string& what, DWORD code)
{
    std::fprintf(stderr, "qlctl: %s: %s\n", what.c_str(), qltools::CodeWithWords(code).c_str());
}
} // namespace qlctl
