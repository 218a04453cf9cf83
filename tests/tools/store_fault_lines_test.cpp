// qlctl and qlhost on a damaged or lost settings store, on the paths that end before anything
// goes on the network: the line each prints and its exit code.
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
class StoreFaultLines : public ::testing::Test
{
protected:
    qltest::ProgramResult Run(const std::string& program, std::vector<std::string> args,
                              const std::string& input = std::string())
    {
        args.insert(args.begin(), qltest::OutDir() + "/" + program);
        return qltest::RunProgram(args, {{"QLMOD_STATE_DIR", m_state.Path()}, {"QLMOD_LIBRARY", ""}}, input);
    }
    void Qlctl(const std::vector<std::string>& args, const std::string& input = std::string())
    {
        const qltest::ProgramResult r = Run("qlctl", args, input);
        ASSERT_EQ(0, r.status) << r.err;
    }
    std::string File(const std::string& name) const { return m_state.File(name); }

    qltest::CTempDir m_state;
};

TEST_F(StoreFaultLines, ADamagedStoreIsNamedNotTakenForOneWithoutAPort)
{
    Qlctl({"set-port", "31077"});
    Qlctl({"set-password"}, "a password\n");
    std::ofstream(File("registry.db"), std::ios::binary | std::ios::trunc) << std::string(8192, 'x');

    const std::string damaged = "0x80070570 (the settings store registry.db is damaged";
    const struct
    {
        const char* program;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"qlhost", {"discover"}, "qlhost: cannot read the port: " + damaged},
        {"qlhost", {"serve"}, "qlhost: cannot read the port: " + damaged},
        {"qlhost", {"send", "10.213.99.2", "hello"}, "qlhost: cannot read the port: " + damaged},
        {"qlctl", {"trusted"}, "qlctl: cannot read the trusted machines: " + damaged},
        {"qlctl", {"untrust", "--all"}, "qlctl: cannot read the port: " + damaged},
    };
    for (const auto& c : cases)
    {
        const qltest::ProgramResult r = Run(c.program, c.args);
        SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(0u, r.err.find(c.line)) << r.err;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << "one line: " << r.err;
    }
}

TEST_F(StoreFaultLines, AMachineKeyOpenToOthersIsNamedWithWhatToDo)
{
    Qlctl({"set-password"}, "a password\n");
    ASSERT_EQ(0, ::chmod(File("machine.key").c_str(), 0640));
    const qltest::ProgramResult r = Run("qlctl", {"set-password"}, "another password\n");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qlctl: cannot protect the password: 0x80040313 (the machine key machine.key may be read or "
              "written by group or others: it must be its owner's alone (chmod 600))\n",
              r.err);
}

// A machine whose store went while its key and its rules stayed: the first command says so
// once and has the firewall rules made anew; later commands say nothing more.
TEST_F(StoreFaultLines, ALostStoreIsSaidOnceByWhicheverToolFindsIt)
{
    Qlctl({"set-port", "31077"});
    Qlctl({"set-password"}, "a password\n");
    Qlctl({"untrust", "--all"}); // makes the rules
    ASSERT_TRUE(std::filesystem::exists(File("firewall.rules")));
    std::filesystem::remove(File("registry.db"));

    const std::string lost = "warning: the settings store registry.db was lost (removed or emptied) while "
                             "machine.key and firewall.rules remain";
    qltest::ProgramResult r = Run("qlhost", {"discover"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qlhost: " + lost, r.err.substr(0, lost.size() + 8));
    EXPECT_NE(std::string::npos, r.err.find("\nqlhost: no port is set: set one with 'qlctl set-port PORT'\n"))
        << "the port went with the store: " << r.err;
    EXPECT_EQ(2, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;

    r = Run("qlctl", {"trusted"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err) << "said once, by the first tool that found it";
    EXPECT_EQ("no trusted machines\n", r.out);
}
} // namespace
