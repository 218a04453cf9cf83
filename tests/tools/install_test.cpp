// cmake --install: the tree it makes under a prefix holds everything a host needs, a host
// built against that tree alone runs, and the installed programs find the component there.
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace
{
namespace fs = std::filesystem;
using qltest::RunProgram;

class InstalledTree : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_prefix = new qltest::CTempDir;
        s_install = RunProgram({QLTEST_CMAKE, "--install", QLTEST_BUILD_DIR, "--prefix", s_prefix->Path()});
    }
    static void TearDownTestSuite()
    {
        delete s_prefix;
        s_prefix = nullptr;
    }
    void SetUp() override { ASSERT_EQ(0, s_install.status) << s_install.out << s_install.err; }

    static std::string Prefix(const std::string& path) { return s_prefix->Path() + "/" + path; }
    static std::string Lib(const std::string& file)
    {
        return Prefix(std::string(QLTEST_LIBDIR) + "/" + file);
    }
    static std::string Bin(const std::string& file)
    {
        return Prefix(std::string(QLTEST_BINDIR) + "/" + file);
    }

    // Compiles sources into a program with the prefix's headers and its common-client library
    // as the only things it builds against.
    static qltest::ProgramResult BuildAgainstPrefix(const std::vector<std::string>& sources,
                                                    const std::string& output,
                                                    const std::vector<std::string>& includes = {})
    {
        std::vector<std::string> argv = {QLTEST_CXX, "-std=c++20", "-Wall", "-Wextra", "-Werror"};
        const std::string flags = QLTEST_HOST_FLAGS;
        if (!flags.empty())
            argv.push_back(flags);
        argv.push_back("-I" + Prefix("include"));
        for (const std::string& dir : includes)
            argv.push_back("-I" + dir);
        argv.insert(argv.end(), sources.begin(), sources.end());
        for (const std::string& a : {"-L" + Lib(""), std::string("-lzbL70U"), "-Wl,-rpath," + Lib(""),
                                     std::string("-ldl"), std::string("-pthread"), std::string("-o"), output})
            argv.push_back(a);
        return RunProgram(argv, {}, std::string(), std::chrono::minutes(5));
    }

    static qltest::CTempDir* s_prefix;
    static qltest::ProgramResult s_install;
    qltest::CTempDir m_stateDir;
};

qltest::CTempDir* InstalledTree::s_prefix = nullptr;
qltest::ProgramResult InstalledTree::s_install;

TEST_F(InstalledTree, HoldsTheLibrariesModulesProgramsAndHostHeaders)
{
    for (const char* file : {"libqlmod.so", "libzbL70U.so", "zbSet.dll", "rvcore.dll", "BrxNeti.dll",
                             "zbVrTrst.dll", "FwAssist.dll"})
        EXPECT_TRUE(fs::is_regular_file(Lib(file))) << file;
    for (const char* program : {"qlctl", "qlhost"})
        EXPECT_TRUE(fs::is_regular_file(Bin(program))) << program;
    EXPECT_FALSE(fs::exists(Lib("test_module_good.dll"))) << "the test modules stay in the build tree";

    std::set<std::string> source;
    for (const auto& entry : fs::directory_iterator(fs::path(QLTEST_TOOLS_SOURCE_DIR) / "../include/qlmod"))
        source.insert(entry.path().filename().string());
    std::set<std::string> installed;
    for (const auto& entry : fs::directory_iterator(Prefix("include/qlmod")))
        installed.insert(entry.path().filename().string());
    EXPECT_EQ(source, installed);
}

TEST_F(InstalledTree, AHostBuiltAgainstItAloneUsesTheComponent)
{
    const std::string host = m_stateDir.File("tiny_host");
    const auto built = BuildAgainstPrefix({QLTEST_TINY_HOST_SOURCE}, host);
    ASSERT_EQ(0, built.status) << built.err;
    const auto run = RunProgram({host, Lib("libqlmod.so")}, {{"QLMOD_STATE_DIR", m_stateDir.Path()}});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("ok\n", run.out);
}

TEST_F(InstalledTree, InstalledProgramsFindTheComponentAndItsModulesInThePrefix)
{
    const qltest::Environment env = {{"QLMOD_STATE_DIR", m_stateDir.Path()}, {"QLMOD_LIBRARY", ""}};
    // qlhost built from the prefix, beside the installed one: both must behave alike.
    const std::string rebuilt = m_stateDir.File("qlhost");
    std::vector<std::string> sources;
    for (const char* dir : {"qlhost", "common"})
        for (const auto& entry : fs::directory_iterator(fs::path(QLTEST_TOOLS_SOURCE_DIR) / dir))
            if (entry.path().extension() == ".cpp")
                sources.push_back(entry.path().string());
    // Its own shared sources are the only headers it takes from outside the prefix.
    const auto built =
        BuildAgainstPrefix(sources, rebuilt, {(fs::path(QLTEST_TOOLS_SOURCE_DIR) / "common").string()});
    ASSERT_EQ(0, built.status) << "qlhost must build from the installed headers alone:\n" << built.err;

    const std::vector<std::vector<std::string>> hosts = {{Bin("qlhost")},
                                                         {rebuilt, "--library", Lib("libqlmod.so")}};
    for (const auto& host : hosts)
    {
        auto argv = host;
        argv.push_back("discover");
        const auto noPort = RunProgram(argv, env);
        EXPECT_EQ(1, noPort.status) << noPort.err;
        EXPECT_EQ("qlhost: no port is set: set one with 'qlctl set-port PORT'\n", noPort.err);
    }
    ASSERT_EQ(0, RunProgram({Bin("qlctl"), "set-port", "31099"}, env).status);
    ASSERT_EQ(0, RunProgram({Bin("qlctl"), "set-password"}, env, "installed-password\n").status);
    for (const auto& host : hosts)
    {
        auto argv = host;
        for (const char* a : {"discover", "--adapter", "qlnosuch0"})
            argv.push_back(a);
        const auto noAdapter = RunProgram(argv, env);
        EXPECT_EQ(1, noAdapter.status) << noAdapter.err;
        EXPECT_EQ("qlhost: no network adapter named qlnosuch0\n", noAdapter.err)
            << "the options were read from the prefix's rvcore.dll and the adapters from its BrxNeti.dll";
    }
}
} // namespace
