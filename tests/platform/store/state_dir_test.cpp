/*
 * Checks where the state directory is looked for and with which permissions it and its files are
 * created. The tests steer the choice through environment variables, which a small scope class
 * sets and puts back. These variables belong to the whole process, so the scopes must end in
 * reverse order and no other thread may use the environment meanwhile.
 */
#include "platform/win/state_dir.h"
#include "platform/win/win_errors.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Sets or clears an environment variable for the object's lifetime.
class CScopedEnv
{
public:
    // Keeps the name as a pointer only, so it has to outlive the object; the callers pass
    // literals. The old value is copied, because setenv may invalidate what getenv returned. An
    // empty string sets the variable to empty, while nullopt removes it.
    CScopedEnv(const char* name, std::optional<std::string> value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was not set before is removed again, not left behind empty.
    ~CScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

mode_t ModeOf(const std::string& path)
{
    struct stat st
    {
    };
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

TEST(StateDirectory, ChoosesTheDirectoryByEnvironment)
{
    // Root without the override gets the system directory, whatever HOME says.
    if (::geteuid() == 0)
    {
        CScopedEnv state("QLMOD_STATE_DIR", std::nullopt);
        EXPECT_EQ("/var/lib/qlmod", win::StateDirectoryPath());
    }
    struct Case
    {
        std::optional<std::string> state, xdg, home;
        std::string expected;
    };
    // The cases go down in priority: the override, then XDG_STATE_HOME with "/qlmod" added, then
    // HOME. The empty override in the last row counts as not set.
    const Case cases[] = {
        {"/x/state", "/x/xdg", "/x/home", "/x/state"},
        {std::nullopt, "/x/xdg", "/x/home", "/x/xdg/qlmod"},
        {"", std::nullopt, "/x/home", "/x/home/.local/state/qlmod"},
    };
    for (const Case& c : cases)
    {
        CScopedEnv state("QLMOD_STATE_DIR", c.state);
        CScopedEnv xdg("XDG_STATE_HOME", c.xdg);
        CScopedEnv home("HOME", c.home);
        // For root only the first row, with its non-empty override, is compared.
        if (::geteuid() == 0 && !(c.state && !c.state->empty()))
            continue; // root always uses /var/lib/qlmod
        EXPECT_EQ(c.expected, win::StateDirectoryPath());
    }
}

TEST(StateDirectory, CreatesMissingDirectoriesPrivateAndFilesOwnerOnly)
{
    qltest::CTempDir base;
    const std::string dir = base.Path() + "/a/b/state";
    CScopedEnv state("QLMOD_STATE_DIR", dir);
    std::string made;
    ASSERT_EQ(ERROR_SUCCESS, win::EnsureStateDirectory(made));
    EXPECT_EQ(dir, made);
    // Checks a parent made on the way as well, not only the last directory.
    EXPECT_EQ(0700u, ModeOf(base.Path() + "/a"));
    EXPECT_EQ(0700u, ModeOf(dir));

    std::string file;
    ASSERT_EQ(ERROR_SUCCESS, win::EnsureStateFile("some.db", file));
    EXPECT_EQ(dir + "/some.db", file);
    EXPECT_EQ(0600u, ModeOf(file));
}

TEST(StateDirectory, APlainFileInTheWayIsAnError)
{
    qltest::CTempDir base;
    const std::string blocker = base.File("file");
    FILE* f = std::fopen(blocker.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
    // The path leads through a plain file, so creating the directory fails for root too, where a
    // permission test would not.
    CScopedEnv state("QLMOD_STATE_DIR", blocker + "/state");
    std::string made;
    EXPECT_NE(ERROR_SUCCESS, win::EnsureStateDirectory(made));
}
} // namespace
