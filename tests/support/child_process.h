// Child processes for the tests: this test program run again (for checks that need a second
// process on the same state directory), and other programs run with their output captured.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qltest
{
using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs the one test named in the child, with the environment variables set there; gives
// its exit status (0 when every check in it passed), 128 + the signal that ended it, or
// -1 when it could not be started or waited for.
int RunSelf(const std::string& test, std::initializer_list<std::pair<const char*, std::string>> environment);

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
