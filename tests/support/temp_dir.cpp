#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace qltest
{
CTempDir::CTempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qlmod-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

CTempDir::~CTempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

CScopedStateDir::CScopedStateDir()
{
    if (const char* previous = std::getenv("QLMOD_STATE_DIR"))
    {
        m_previous = previous;
        m_hadPrevious = true;
    }
    ::setenv("QLMOD_STATE_DIR", m_dir.Path().c_str(), 1);
    // A test's rules stay out of the packet filter of the machine it runs on, also when the
    // test program is run by hand; a test of the packet filter sets this itself.
    if (std::getenv("QLMOD_FIREWALL") == nullptr)
    {
        ::setenv("QLMOD_FIREWALL", "record", 0);
        m_setFirewallMode = true;
    }
}

CScopedStateDir::~CScopedStateDir()
{
    if (m_hadPrevious)
        ::setenv("QLMOD_STATE_DIR", m_previous.c_str(), 1);
    else
        ::unsetenv("QLMOD_STATE_DIR");
    if (m_setFirewallMode)
        ::unsetenv("QLMOD_FIREWALL");
}
} // namespace qltest

namespace qltest
{
std::string OutDir()
{
    if (const char* dir = std::getenv("QLMOD_OUT_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}
} // namespace qltest
