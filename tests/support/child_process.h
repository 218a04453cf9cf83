// Child processes for the tests: this test program run again, for checks that need a second
// process (on the same state directory, or a machine of its own), and other programs run
// with their output captured.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qltest
{
using ChildEnvironment = std::initializer_list<std::pair<const char*, std::string>>;
using Environment = std::vector<std::pair<std::string, std::string>>;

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

// A program running in the background with its standard output and error in files and its
// standard input from /dev/null (or from a string). Killed and reaped when the object goes.
class CChildProgram
{
public:
    CChildProgram() = default;
    ~CChildProgram();
    CChildProgram(const CChildProgram&) = delete;
    CChildProgram& operator=(const CChildProgram&) = delete;

    // argv[0] is the program's path. False when it could not be started.
    bool Start(const std::vector<std::string>& argv, const Environment& environment,
               const std::string& outFile, const std::string& errFile,
               const std::string& input = std::string());
    // Sends the signal while the child runs.
    void Signal(int signal);
    // Waits at most the time-out: the exit status, 128 + the ending signal, or -1 when it is
    // still running (or could not be waited for). Once it has ended, every call gives its status.
    int Wait(std::chrono::milliseconds timeout);
    // Whether it has been started and has not ended yet.
    bool Running() { return m_pid > 0 && Wait(std::chrono::milliseconds(0)) < 0; }

private:
    int m_pid = -1;
    int m_status = -1;
};

struct ProgramResult
{
    int status = -1; // as CChildProgram::Wait gives it
    std::string out;
    std::string err;
};

// Runs the program to its end (killed after the time-out) and gives what it wrote.
ProgramResult RunProgram(const std::vector<std::string>& argv, const Environment& environment = {},
                         const std::string& input = std::string(),
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
} // namespace qltest
