// Runs this test program again as a child process, for checks that need a second process
// on the same state directory.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace qltest
{
// Runs the one test named in the child, with the environment variables set there; gives
// its exit status (0 when every check in it passed), 128 + the signal that ended it, or
// -1 when it could not be started or waited for.
int RunSelf(const std::string& test, std::initializer_list<std::pair<const char*, std::string>> environment);
} // namespace qltest
