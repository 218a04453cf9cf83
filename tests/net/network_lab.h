// Machines in network namespaces of the test's own on one bridge: the bridge in a namespace of
// its own, one veth per machine with a fixed MAC and address, everything removed when the lab
// goes. Every name starts with a prefix unique to the run, so labs of tests that run at the
// same time never meet, and no packet leaves the namespaces.
#pragma once

#include "qlmod/types.h"

#include <string>
#include <vector>

namespace qltest
{
// The port the lab's machines use, and why a test of them is skipped without the rights.
inline constexpr int kLabPort = 31077;
inline constexpr const char* kNoNamespaceRights =
    "no permission to make network namespaces (needs root or CAP_SYS_ADMIN): not tested";

class CNetworkLab
{
public:
    // tag: two lower-case letters naming the test; subnet: the third octet of 10.213.x.0/24.
    CNetworkLab(const std::string& tag, int subnet);
    ~CNetworkLab();
    CNetworkLab(const CNetworkLab&) = delete;
    CNetworkLab& operator=(const CNetworkLab&) = delete;

    // False when namespaces cannot be made here (no root or CAP_SYS_ADMIN).
    bool Made() const { return m_made; }
    // A machine namespace with its veth on the bridge; machines are numbered from 1.
    bool AddMachine(int machine);
    // One more address on the machine's interface, 10.213.<subnet>.<host>, after its own; its
    // text, empty when it could not be added.
    std::string AddAddress(int machine, int host);

    std::string Namespace(int machine) const;
    std::string Address(int machine) const;
    // The MAC as text and as a number (first octet in bits 40-47).
    std::string MacText(int machine) const;
    QWORD Mac(int machine) const;
    // The machine's interface on the bridge, inside its namespace.
    static constexpr const char* kAdapter = "eth0";

    // argv run inside the machine's namespace.
    std::vector<std::string> InMachine(int machine, const std::vector<std::string>& argv) const;

private:
    std::string m_prefix;
    int m_subnet;
    int m_tagByte;
    bool m_made = false;
    std::vector<int> m_machines;
};

// The path of ip(8); empty when it is not installed.
std::string IpCommand();
} // namespace qltest
