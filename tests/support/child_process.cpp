/*
 * Runs child processes in two ways: this test program again with a single test selected, or
 * another program with its streams redirected. A child that stays running finds its pipe ends
 * through environment variables, and both sides then exchange lines ended by a newline. Exit
 * statuses are all reduced to one number: the exit code, 128 plus the signal, or -1 when there is
 * none. CChildProcess waits without a limit after closing its pipes, whereas CChildProgram polls
 * so that it can keep a time-out.
 */
#include "tests/support/child_process.h"

#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. CChildProgram::Start copies the parent's variables
// from it.
extern char** environ;

namespace qltest
{
namespace
{
// Where the child finds its ends of the pipes.
constexpr const char* kChannelInVariable = "QLTEST_CHILD_CHANNEL_IN";
// Both variables carry a descriptor number as decimal text; exec keeps open descriptors under the
// same numbers.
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
        // A child that kept the writing end of its own input would never see that input end.
        for (int fd : closeInChild)
            ::close(fd);
        // Clears the close-on-exec flag that pipe2 set; otherwise exec would close the very ends
        // the child is to use.
        for (int fd : keepOpen)
            ::fcntl(fd, F_SETFD, 0);
        // Set after the fork, so the parent's own environment stays as it was.
        for (const auto& [name, value] : variables)
            ::setenv(name, value.c_str(), 1);
        char quiet[] = "--gtest_brief=1";
        // This link leads to the running binary whatever the working directory. If exec fails,
        // _exit ends the copy with 127 without running the parent's exit handlers or flushing its
        // buffers a second time.
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filterArg.data(), quiet, nullptr};
        ::execv(self, argv);
        ::_exit(127);
    }
    return pid;
}

// Blocks until the child ends, retrying when a signal interrupts the wait. Exit code 3 gives 3;
// death by SIGKILL, signal 9, gives 137.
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

// A pipe may take only part of the text at a time, so the loop goes on from what has been written.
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
    // Looks in pending before reading. If one read brings "a\nb\nc", this call gives "a", the next
    // gives "b" without touching the descriptor, and "c" waits for its newline. Text still without
    // one when the input ends is not returned.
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

// Setting -1 makes a second call harmless: the number may belong to another file by then.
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
    // Close-on-exec keeps these ends out of other programs started meanwhile, where a stray copy
    // would hold a pipe open.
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
    // The parent closes the child's two ends right after this. While it held a writing end of
    // fromChild, ReadLine could never see the child's output end.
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
    // Writing to a pipe without a reader raises SIGPIPE, which ends the process by default.
    // Blocked in this thread, it stays pending and the write just fails.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const bool written = WriteAll(m_toChild, line + "\n");
    if (!written)
    {
        // Takes the pending SIGPIPE before the old mask returns, since unblocking would deliver
        // it. The zero time-out returns at once if the write failed for another reason.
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
    // Closed before the wait: a child blocked in ReadLine then sees its input end and can finish,
    // where waiting first could block both sides.
    CloseFd(m_toChild);
    CloseFd(m_fromChild);
    if (m_pid <= 0)
        return -1;
    const int status = WaitFor(m_pid);
    // Keeps a later Wait, or the destructor, from waiting for a process already reaped.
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
    // Numbers 0 to 2 are the standard streams. This also refuses text that is not a number, for
    // which atoi gives 0.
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
    // One child at a time. Once Wait has reaped it, the object can start another, so the old
    // status is reset.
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
    // Drops the inherited entries that the caller replaces, comparing the part before the first
    // '='. Appending without this would leave two entries of one name, and the child might read
    // the old one.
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
    // Without input, in[0] is /dev/null and in[1] stays -1, which later skips both the write and
    // its close.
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
        // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive while the
        // originals close at exec.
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
    // Also closes the parent's writing end, so the child reads the end of its input after the
    // text.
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
        // Tested after the poll, so a time-out of 0 still asks once; Running depends on that.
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
    // The second wait only reaps the killed child. Its status is dropped, so a time-out stays -1
    // in the result, next to whatever output was written until then.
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
