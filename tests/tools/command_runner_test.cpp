// The command qlhost serve --exec answers with: its time limit and a stop hold also for a
// command that closes its standard output and runs on, and what it started ends with it.
#include "tools/qlhost/command_runner.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace
{
using qlhost::CCommandRunner;
using Clock = std::chrono::steady_clock;

// The number a command wrote into the file, 0 while it is not there yet.
pid_t ReadPid(const std::string& path)
{
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

bool WaitFor(const std::function<bool()>& done, int ms = 10000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Gone, or dead and waiting to be reaped by whoever took it over.
bool Ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const size_t name = line.rfind(')');
    return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'Z';
}

struct CRunCase
{
    const char* name;
    // Run from the temporary directory; writes the numbers of the shell ("shell") and of what it
    // started ("child") there.
    const char* command;
    bool stop; // Stop is called once the command has started
    bool ok;
    const char* error;
};

class CommandRunner : public testing::TestWithParam<CRunCase>
{
protected:
    qltest::CTempDir m_dir;
};

void PrintTo(const CRunCase& c, std::ostream* os)
{
    *os << c.name;
}

TEST_P(CommandRunner, EndsWhenTheCommandDoesOrAtTheLimitOrAStop)
{
    const CRunCase& c = GetParam();
    CCommandRunner runner("cd '" + m_dir.Path() + "' && " + c.command, 1);
    ASSERT_TRUE(runner.Ready());
    std::thread stopper;
    if (c.stop)
        stopper = std::thread(
            [&]
            {
                if (WaitFor([&] { return ReadPid(m_dir.File("child")) != 0; }))
                    runner.Stop();
            });
    std::string output;
    std::string error;
    const auto begin = Clock::now();
    const bool ok = runner.Run("request", output, error);
    const auto took = Clock::now() - begin;
    if (stopper.joinable())
        stopper.join();
    EXPECT_EQ(c.ok, ok) << error;
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    EXPECT_LT(took, std::chrono::seconds(20)) << "not the command's own 40 s";
    for (const char* file : {"shell", "child"})
    {
        const pid_t pid = ReadPid(m_dir.File(file));
        if (pid != 0)
        {
            EXPECT_TRUE(WaitFor([&] { return Ended(pid); })) << file << " " << pid << " still runs";
        }
    }
}

const CRunCase kRunCases[] = {
    {"ClosesItsOutputAndRunsOnPastTheLimit", "echo $$ > shell; exec >&-; sleep 40 & echo $! > child; wait",
     false, false, "ran longer than 1 s"},
    {"ClosesItsOutputAndRunsOnUntilAStop", "echo $$ > shell; exec >&-; sleep 40 & echo $! > child; wait",
     true, false, "qlhost is stopping"},
    {"LeavesItsOutputToABackgroundProcess", "echo $$ > shell; sleep 40 & echo $! > child; echo started",
     false, false, "ran longer than 1 s"},
    {"ClosesItsOutputAndEndsWell", "echo answer; exec >&-; sleep 0.2; exit 0", false, true, ""},
    {"ClosesItsOutputAndFails", "exec >&-; sleep 0.2; exit 3", false, false, "exited with status 3"},
};

INSTANTIATE_TEST_SUITE_P(Commands, CommandRunner, testing::ValuesIn(kRunCases),
                         [](const testing::TestParamInfo<CRunCase>& info) { return info.param.name; });

TEST(CommandRunnerOutput, TheAnswerIsWhatTheCommandWrote)
{
    CCommandRunner runner("tr a-z A-Z; exec >&-; sleep 0.1");
    std::string output;
    std::string error;
    ASSERT_TRUE(runner.Run("ping", output, error)) << error;
    EXPECT_EQ("PING", output);
}
} // namespace
