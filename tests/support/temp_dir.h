// A temporary directory removed with everything in it when the object goes.
#pragma once

#include <string>

namespace qltest
{
class CTempDir
{
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Points QLMOD_STATE_DIR at a fresh temporary directory for the object's lifetime, so that
// no test reads or writes the real state directory; unless QLMOD_FIREWALL is set, it is set to
// "record" meanwhile, so that no test changes the machine's packet filter.
class CScopedStateDir
{
public:
    CScopedStateDir();
    ~CScopedStateDir();
    CScopedStateDir(const CScopedStateDir&) = delete;
    CScopedStateDir& operator=(const CScopedStateDir&) = delete;

    const std::string& Path() const { return m_dir.Path(); }

private:
    CTempDir m_dir;
    std::string m_previous;
    bool m_hadPrevious = false;
    bool m_setFirewallMode = false;
};
} // namespace qltest

namespace qltest
{
// The build's output directory (libraries, modules, programs): QLMOD_OUT_DIR when set,
// else the directory of the running test program.
std::string OutDir();
} // namespace qltest
