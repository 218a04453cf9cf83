// Runs this test program again as a child process, for checks that need a second process
// (on the same state directory, or a machine of its own).
#pragma once

#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qltest
{
using ChildEnvironment = std::initializer_list<std::pair<const char*, std::string>>;

// Runs the one test named in the child, with the environment variables set there; gives
// its exit status (0 when every check in it passed), 128 + the signal that ended it, or
// -1 when it could not be started or waited for.
int RunSelf(const std::string& test, ChildEnvironment environment);

// A child that stays running and talks with the parent in lines over two pipes of its own
// (the test program's output stays free for GoogleTest). The child body opens its end with
// CChildChannel.
class CChildProcess
{
public:
    CChildProcess() = default;
    // Closes the child's input and waits for it.
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Start(const std::string& test, ChildEnvironment environment);
    bool WriteLine(const std::string& line);
    // The next line without its newline; false at the end of the child's output or when none
    // comes within the time.
    bool ReadLine(std::string& line, int timeoutMs = 30000);
    // Closes the child's input and gives its exit status as RunSelf does.
    int Wait();

private:
    pid_t m_pid = -1;
    int m_toChild = -1;
    int m_fromChild = -1;
    std::string m_pending;
};

// The child's end of the pipes of CChildProcess.
class CChildChannel
{
public:
    // False when this process was not started by CChildProcess.
    bool Open();
    ~CChildChannel();
    bool ReadLine(std::string& line);
    bool WriteLine(const std::string& line);

private:
    int m_in = -1;
    int m_out = -1;
    std::string m_pending;
};
} // namespace qltest
