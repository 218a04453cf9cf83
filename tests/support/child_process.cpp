#include "tests/support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qltest
{
int RunSelf(const std::string& test, std::initializer_list<std::pair<const char*, std::string>> environment)
{
    std::string filterArg = "--gtest_filter=" + test;
    const std::vector<std::pair<const char*, std::string>> variables(environment);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        for (const auto& [name, value] : variables)
            ::setenv(name, value.c_str(), 1);
        char quiet[] = "--gtest_brief=1";
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filterArg.data(), quiet, nullptr};
        ::execv(self, argv);
        ::_exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
} // namespace qltest
