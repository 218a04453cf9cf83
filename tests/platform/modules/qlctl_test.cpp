#include "core/secure_memory_helper.h"
#include "core/secure_string.h"
#include "qlmod/rvcore.h"
#include "tests/platform/modules/module_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

namespace
{
class Qlctl : public qltest::CModuleFixture
{
protected:
    Qlctl() : CModuleFixture("rvcore.dll") {}

    // Runs qlctl with the arguments, feeding input on its standard input; the exit code.
    int Run(const std::string& args, const std::string& input = std::string())
    {
        const std::string command = qltest::OutDir() + "/qlctl " + args + " 2>/dev/null";
        FILE* child = popen(command.c_str(), "w");
        if (child == nullptr)
            return -1;
        if (!input.empty())
            std::fwrite(input.data(), 1, input.size(), child);
        const int status = pclose(child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    rv::SmartPtr<zbLib::KVC> Options()
    {
        auto options = Create<IOptions>(rvcore::CLSID_Options);
        rv::SmartPtr<zbLib::KVC> kvc;
        EXPECT_EQ(BRX_S_OK, options->GetOptions(kvc.GetAddressOf()));
        return kvc;
    }

    // Whether the bytes occur in any file of the state directory (the database and its journals).
    bool StoreHolds(const std::string& bytes)
    {
        for (const auto& entry : std::filesystem::directory_iterator(m_stateDir.Path()))
        {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (content.find(bytes) != std::string::npos)
                return true;
        }
        return false;
    }
};

TEST_F(Qlctl, SetsThePortAndTheProtectedPassword)
{
    const std::string password = "Tr0ub4dor&3-quillon";
    ASSERT_EQ(0, Run("set-port 31555"));
    ASSERT_EQ(0, Run("set-password", password + "\n"));

    auto kvc = Options();
    DWORD port = 0;
    ASSERT_TRUE(kvc->GetDWORD(rvcore::OPTION_PORT, &port));
    EXPECT_EQ(31555u, port);
    wchar_t text[1024] = {};
    DWORD length = 0;
    ASSERT_TRUE(kvc->GetStringW(rvcore::OPTION_NETWORK_PASSWORD, text, 1024, &length));
    CSecureStringA plain;
    ASSERT_EQ(S_OK, CSecureMemoryHelper::DecryptW(text, &plain));
    EXPECT_EQ(password, plain.View()) << "without the line end";
    EXPECT_FALSE(StoreHolds(password)) << "the password must never be stored in the clear";
    EXPECT_FALSE(StoreHolds("Tr0ub4dor"));
}

TEST_F(Qlctl, LastLineEndingIsDroppedButNothingElse)
{
    ASSERT_EQ(0, Run("set-password", "with space \r\n"));
    auto kvc = Options();
    wchar_t text[1024] = {};
    DWORD length = 0;
    ASSERT_TRUE(kvc->GetStringW(rvcore::OPTION_NETWORK_PASSWORD, text, 1024, &length));
    CSecureStringA plain;
    ASSERT_EQ(S_OK, CSecureMemoryHelper::DecryptW(text, &plain));
    EXPECT_EQ("with space ", plain.View());
}

struct RefusedCase
{
    const char* args;
    const char* input;
    int exitCode;
};

class QlctlRefuses : public Qlctl, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(QlctlRefuses, AndStoresNothing)
{
    const RefusedCase& c = GetParam();
    EXPECT_EQ(c.exitCode, Run(c.args, c.input)) << c.args;
    EXPECT_TRUE(Options()->IsEmpty()) << c.args;
}

INSTANTIATE_TEST_SUITE_P(
    Usage, QlctlRefuses,
    ::testing::Values(RefusedCase{"set-password secret", "", 2}, RefusedCase{"set-password", "", 1},
                      RefusedCase{"set-password", "\n", 1}, RefusedCase{"set-port 0", "", 2},
                      RefusedCase{"set-port 65536", "", 2}, RefusedCase{"set-port -5", "", 2},
                      RefusedCase{"set-port 12ab", "", 2}, RefusedCase{"set-port", "", 2},
                      RefusedCase{"", "", 2}));
} // namespace
