#include "tests/support/child_process.h"

#include "tests/support/temp_dir.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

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

CChildProgram::~CChildProgram()
{
    if (m_pid > 0)
    {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

bool CChildProgram::Start(const std::vector<std::string>& argv, const Environment& environment,
                          const std::string& outFile, const std::string& errFile, const std::string& input)
{
    if (m_pid > 0 || argv.empty())
        return false;
    m_status = -1;
    // Everything the child needs is made before the fork: after it, only exec.
    std::vector<std::string> args(argv);
    std::vector<char*> argPointers;
    for (std::string& a : args)
        argPointers.push_back(a.data());
    argPointers.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : environment)
            replaced = replaced || n == name;
        if (!replaced)
            env.push_back(entry);
    }
    for (const auto& [name, value] : environment)
        env.push_back(name + "=" + value);
    std::vector<char*> envPointers;
    for (std::string& e : env)
        envPointers.push_back(e.data());
    envPointers.push_back(nullptr);

    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in[2] = {-1, -1};
    const bool inputOk = input.empty() ? (in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0
                                       : ::pipe2(in, O_CLOEXEC) == 0;
    const auto closeAll = [&]
    {
        for (int fd : {out, err, in[0], in[1]})
            if (fd >= 0)
                ::close(fd);
    };
    if (out < 0 || err < 0 || !inputOk)
    {
        closeAll();
        return false;
    }
    sigset_t none;
    sigemptyset(&none);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        if (::dup2(in[0], 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(127);
        // The test program may have blocked signals that the child must see.
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argPointers[0], argPointers.data(), envPointers.data());
        ::_exit(127);
    }
    if (pid > 0 && in[1] >= 0)
    {
        // Short inputs only: a pipe buffer holds them without the child reading.
        const ssize_t written = ::write(in[1], input.data(), input.size());
        (void)written;
    }
    closeAll();
    if (pid < 0)
        return false;
    m_pid = pid;
    return true;
}

void CChildProgram::Signal(int signal)
{
    if (m_pid > 0)
        ::kill(m_pid, signal);
}

int CChildProgram::Wait(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0)
        return m_status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
        {
            m_pid = -1;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const Environment& environment,
                         const std::string& input, std::chrono::milliseconds timeout)
{
    CTempDir dir;
    ProgramResult result;
    CChildProgram child;
    if (!child.Start(argv, environment, dir.File("out"), dir.File("err"), input))
        return result;
    result.status = child.Wait(timeout);
    if (result.status < 0)
    {
        child.Signal(SIGKILL);
        child.Wait(std::chrono::seconds(10));
    }
    result.out = ReadFile(dir.File("out"));
    result.err = ReadFile(dir.File("err"));
    return result;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
} // namespace qltest
