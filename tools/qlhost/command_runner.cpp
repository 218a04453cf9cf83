#include "command_runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qlhost
{
namespace
{
class CPipe
{
public:
    CPipe() { m_ok = pipe2(m_fds, O_CLOEXEC) == 0; }
    ~CPipe()
    {
        CloseRead();
        CloseWrite();
    }
    bool Ok() const { return m_ok; }
    int Read() const { return m_fds[0]; }
    int Write() const { return m_fds[1]; }
    void CloseRead() { Close(m_fds[0]); }
    void CloseWrite() { Close(m_fds[1]); }

private:
    static void Close(int& fd)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    int m_fds[2] = {-1, -1};
    bool m_ok = false;
};

// Starts /bin/sh -c command in a process group of its own, with the signals the host blocks
// or ignores back to their defaults.
pid_t Spawn(const std::string& command, int in, int out)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}
} // namespace

CCommandRunner::CCommandRunner(std::string command, int timeLimitSeconds)
    : m_command(std::move(command)), m_timeLimitSeconds(timeLimitSeconds)
{
    m_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CCommandRunner::~CCommandRunner()
{
    if (m_stop >= 0)
        close(m_stop);
}

void CCommandRunner::Stop()
{
    const uint64_t one = 1;
    if (m_stop >= 0 && write(m_stop, &one, sizeof one) < 0)
        return;
}

bool CCommandRunner::Run(const std::string& input, std::string& output, std::string& error) const
{
    output.clear();
    pollfd stopped{m_stop, POLLIN, 0};
    if (m_stop < 0 || poll(&stopped, 1, 0) != 0)
    {
        error = "qlhost is stopping";
        return false;
    }
    CPipe in;
    CPipe out;
    if (!in.Ok() || !out.Ok())
    {
        error = std::string("cannot make pipes: ") + std::strerror(errno);
        return false;
    }
    const pid_t pid = Spawn(m_command, in.Read(), out.Write());
    if (pid < 0)
    {
        error = "cannot start /bin/sh";
        return false;
    }
    in.CloseRead();
    out.CloseWrite();
    fcntl(in.Write(), F_SETFL, O_NONBLOCK);
    if (input.empty())
        in.CloseWrite();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeLimitSeconds);
    // Readable once the command has exited. Without it (an older kernel) its end is looked
    // for every few milliseconds.
    const int exitFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    constexpr int kExitPollMs = 20;
    size_t written = 0;
    bool kill = false;
    bool exited = false;
    int status = 0;
    // Until the command has both closed its output and exited: one that closes its output and
    // runs on is still bound by the limit and by a stop.
    while (out.Read() >= 0 || !exited)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            error = "the command ran longer than " + std::to_string(m_timeLimitSeconds) + " s";
            kill = true;
            break;
        }
        pollfd fds[4] = {{m_stop, POLLIN, 0},
                         {out.Read(), POLLIN, 0},
                         {in.Write(), POLLOUT, 0},
                         {exited ? -1 : exitFd, POLLIN, 0}};
        int timeout = static_cast<int>(left.count());
        if (!exited && exitFd < 0)
            timeout = std::min(timeout, kExitPollMs);
        // A negative descriptor is left out by poll.
        const int n = poll(fds, 4, timeout);
        if (n < 0 && errno != EINTR)
        {
            error = std::string("cannot wait for the command: ") + std::strerror(errno);
            kill = true;
            break;
        }
        if (!exited && (exitFd < 0 || (n > 0 && (fds[3].revents & POLLIN) != 0)))
        {
            pid_t reaped = 0;
            while ((reaped = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR)
            {
            }
            exited = reaped == pid;
        }
        if (n <= 0)
            continue;
        if ((fds[0].revents & POLLIN) != 0)
        {
            error = "qlhost is stopping";
            kill = true;
            break;
        }
        if (in.Write() >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0)
        {
            const ssize_t sent = write(in.Write(), input.data() + written, input.size() - written);
            if (sent > 0)
                written += static_cast<size_t>(sent);
            // A command that does not read all of its input closed it: that is its business.
            if (sent < 0 && errno != EAGAIN && errno != EINTR)
                written = input.size();
            if (written == input.size())
                in.CloseWrite();
        }
        if (out.Read() >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        {
            char buffer[65536];
            const ssize_t got = read(out.Read(), buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                out.CloseRead();
            else if (got > 0)
            {
                if (output.size() + static_cast<size_t>(got) > kMaxOutput)
                {
                    error = "the command's answer is larger than one request can carry";
                    kill = true;
                    break;
                }
                output.append(buffer, static_cast<size_t>(got));
            }
        }
    }
    if (exitFd >= 0)
        close(exitFd);
    // The whole group: what the command started goes with it. Its number stays the group's
    // while any member is left, also once the command itself was reaped.
    if (kill)
        ::kill(-pid, SIGKILL);
    while (!exited && waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (kill)
        return false;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    error = WIFEXITED(status) ? "the command exited with status " + std::to_string(WEXITSTATUS(status))
                              : "the command was ended by signal " + std::to_string(WTERMSIG(status));
    return false;
}
} // namespace qlhost
