// The command that qlhost serve --exec answers requests with: run through /bin/sh with the
// request on its standard input, its standard output as the answer. The request is data to
// the command, never part of its text. A command that runs too long, or is still running when
// serve stops, is killed with everything it started (its process group), also one that closed
// its standard output and runs on.
#pragma once

#include <string>

namespace qlhost
{
class CCommandRunner
{
public:
    // How long one run may take.
    static constexpr int kTimeLimitSeconds = 30;
    // The most a command's answer may hold (what one request can carry).
    static constexpr size_t kMaxOutput = 64u * 1024 * 1024;

    // timeLimitSeconds: how long one run may take (tests give less than the limit).
    explicit CCommandRunner(std::string command, int timeLimitSeconds = kTimeLimitSeconds);
    ~CCommandRunner();
    CCommandRunner(const CCommandRunner&) = delete;
    CCommandRunner& operator=(const CCommandRunner&) = delete;

    bool Ready() const { return m_stop >= 0; }
    // One run; false with the reason (it failed to start, exited with a non-zero status, was
    // killed, ran too long, or said too much).
    bool Run(const std::string& input, std::string& output, std::string& error) const;
    // Ends the runs going on and refuses new ones.
    void Stop();

private:
    const std::string m_command;
    const int m_timeLimitSeconds;
    int m_stop = -1;
};
} // namespace qlhost
