#include "tests/net/network_lab.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace qltest
{
namespace
{
int Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string BridgeNamespace(const std::string& prefix)
{
    return prefix + "br";
}
} // namespace

std::string IpCommand()
{
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0)
            return path;
    return std::string();
}

CNetworkLab::CNetworkLab(const std::string& tag, int subnet)
    : m_prefix("ql" + tag + std::to_string(getpid())), m_subnet(subnet),
      m_tagByte((tag.size() > 0 ? tag[0] : 0) * 7 + (tag.size() > 1 ? tag[1] : 0))
{
    const std::string ip = IpCommand();
    if (ip.empty())
        return;
    const std::string bridge = BridgeNamespace(m_prefix);
    if (Run(ip + " netns add " + bridge) != 0)
        return;
    m_made = true;
    Run(ip + " -n " + bridge + " link add br0 type bridge");
    Run(ip + " -n " + bridge + " link set br0 up");
}

CNetworkLab::~CNetworkLab()
{
    if (!m_made)
        return;
    const std::string ip = IpCommand();
    // A machine's veth goes with its namespace; its bridge end goes with it.
    for (int machine : m_machines)
        Run(ip + " netns del " + Namespace(machine));
    Run(ip + " netns del " + BridgeNamespace(m_prefix));
}

bool CNetworkLab::AddMachine(int machine)
{
    if (!m_made || machine < 1 || machine > 250)
        return false;
    const std::string ip = IpCommand();
    const std::string ns = Namespace(machine);
    const std::string bridge = BridgeNamespace(m_prefix);
    const std::string port = "m" + std::to_string(machine);
    if (Run(ip + " netns add " + ns) != 0)
        return false;
    m_machines.push_back(machine);
    return Run(ip + " -n " + bridge + " link add " + port + " type veth peer name " + kAdapter + " netns " +
               ns) == 0 &&
           Run(ip + " -n " + bridge + " link set " + port + " master br0") == 0 &&
           Run(ip + " -n " + bridge + " link set " + port + " up") == 0 &&
           Run(ip + " -n " + ns + " link set " + kAdapter + " address " + MacText(machine)) == 0 &&
           Run(ip + " -n " + ns + " addr add " + Address(machine) + "/24 dev " + kAdapter) == 0 &&
           Run(ip + " -n " + ns + " link set " + kAdapter + " up") == 0 &&
           Run(ip + " -n " + ns + " link set lo up") == 0;
}

std::string CNetworkLab::AddAddress(int machine, int host)
{
    const std::string address = "10.213." + std::to_string(m_subnet) + "." + std::to_string(host);
    if (!m_made || host < 1 || host > 254 ||
        Run(IpCommand() + " -n " + Namespace(machine) + " addr add " + address + "/24 dev " + kAdapter) != 0)
        return std::string();
    return address;
}

std::string CNetworkLab::Namespace(int machine) const
{
    return m_prefix + "m" + std::to_string(machine);
}

std::string CNetworkLab::Address(int machine) const
{
    return "10.213." + std::to_string(m_subnet) + "." + std::to_string(machine);
}

QWORD CNetworkLab::Mac(int machine) const
{
    return 0x02514C000000ull | (static_cast<QWORD>(m_tagByte & 0xFF) << 16) |
           static_cast<QWORD>(machine & 0xFF);
}

std::string CNetworkLab::MacText(int machine) const
{
    const QWORD mac = Mac(machine);
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x",
                  static_cast<unsigned>((mac >> 40) & 0xFF), static_cast<unsigned>((mac >> 32) & 0xFF),
                  static_cast<unsigned>((mac >> 24) & 0xFF), static_cast<unsigned>((mac >> 16) & 0xFF),
                  static_cast<unsigned>((mac >> 8) & 0xFF), static_cast<unsigned>(mac & 0xFF));
    return text;
}

std::vector<std::string> CNetworkLab::InMachine(int machine, const std::vector<std::string>& argv) const
{
    std::vector<std::string> full = {IpCommand(), "netns", "exec", Namespace(machine)};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}
} // namespace qltest
