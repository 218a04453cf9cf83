// qlctl trusted, untrust <MAC> and untrust --all. Each gives the program's exit code.
#pragma once

#include <string>

namespace qlctl
{
// The trusted machines: MAC, machine identifier, certificate hash.
int ListTrusted(bool json);
// Removes one machine from the trust list and the firewall's allow rule.
int Untrust(const std::string& macText);
// Empties the trust list and the TLS session cache, and resets the firewall rules.
int UntrustAll();
} // namespace qlctl
