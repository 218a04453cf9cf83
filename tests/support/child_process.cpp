#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qltest
{
namespace
{
// Where the child finds its ends of the pipes.
constexpr const char* kChannelInVariable = "QLTEST_CHILD_CHANNEL_IN";
constexpr const char* kChannelOutVariable = "QLTEST_CHILD_CHANNEL_OUT";

// Forks and runs this program with only the named test; the child's copies of keepOpen stay
// open across exec, every other descriptor of the pair is closed there.
pid_t StartSelf(const std::string& test, const std::vector<std::pair<const char*, std::string>>& variables,
                std::vector<int> keepOpen = {}, std::vector<int> closeInChild = {})
{
    std::string filterArg = "--gtest_filter=" + test;
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        for (int fd : closeInChild)
            ::close(fd);
        for (int fd : keepOpen)
            ::fcntl(fd, F_SETFD, 0);
        for (const auto& [name, value] : variables)
            ::setenv(name, value.c_str(), 1);
        char quiet[] = "--gtest_brief=1";
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filterArg.data(), quiet, nullptr};
        ::execv(self, argv);
        ::_exit(127);
    }
    return pid;
}

int WaitFor(pid_t pid)
{
    int status = 0;
    pid_t r = 0;
    do
        r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A line from fd, using pending for what came after the last newline; timeoutMs < 0 waits.
bool ReadLineFrom(int fd, std::string& pending, std::string& line, int timeoutMs)
{
    for (;;)
    {
        const size_t newline = pending.find('\n');
        if (newline != std::string::npos)
        {
            line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(n));
    }
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}
} // namespace

int RunSelf(const std::string& test, ChildEnvironment environment)
{
    const pid_t pid = StartSelf(test, std::vector<std::pair<const char*, std::string>>(environment));
    return pid < 0 ? -1 : WaitFor(pid);
}

CChildProcess::~CChildProcess()
{
    if (m_pid > 0)
        Wait();
}

bool CChildProcess::Start(const std::string& test, ChildEnvironment environment)
{
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(fromChild, O_CLOEXEC) != 0)
    {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return false;
    }
    std::vector<std::pair<const char*, std::string>> variables(environment);
    variables.emplace_back(kChannelInVariable, std::to_string(toChild[0]));
    variables.emplace_back(kChannelOutVariable, std::to_string(fromChild[1]));
    m_pid = StartSelf(test, variables, {toChild[0], fromChild[1]}, {toChild[1], fromChild[0]});
    ::close(toChild[0]);
    ::close(fromChild[1]);
    m_toChild = toChild[1];
    m_fromChild = fromChild[0];
    if (m_pid < 0)
    {
        CloseFd(m_toChild);
        CloseFd(m_fromChild);
        return false;
    }
    return true;
}

bool CChildProcess::WriteLine(const std::string& line)
{
    // A child that has gone must not take the parent with it through SIGPIPE.
    if (m_toChild < 0)
        return false;
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const bool written = WriteAll(m_toChild, line + "\n");
    if (!written)
    {
        const timespec none{0, 0};
        ::sigtimedwait(&pipeSignal, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

bool CChildProcess::ReadLine(std::string& line, int timeoutMs)
{
    return m_fromChild >= 0 && ReadLineFrom(m_fromChild, m_pending, line, timeoutMs);
}

int CChildProcess::Wait()
{
    CloseFd(m_toChild);
    CloseFd(m_fromChild);
    if (m_pid <= 0)
        return -1;
    const int status = WaitFor(m_pid);
    m_pid = -1;
    return status;
}

bool CChildChannel::Open()
{
    const char* in = std::getenv(kChannelInVariable);
    const char* out = std::getenv(kChannelOutVariable);
    if (in == nullptr || out == nullptr)
        return false;
    m_in = std::atoi(in);
    m_out = std::atoi(out);
    return m_in > 2 && m_out > 2;
}

CChildChannel::~CChildChannel()
{
    CloseFd(m_in);
    CloseFd(m_out);
}

bool CChildChannel::ReadLine(std::string& line)
{
    return m_in >= 0 && ReadLineFrom(m_in, m_pending, line, -1);
}

bool CChildChannel::WriteLine(const std::string& line)
{
    return m_out >= 0 && WriteAll(m_out, line + "\n");
}
} // namespace qltest
