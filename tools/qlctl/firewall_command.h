// qlctl firewall: the firewall's committed rules, in the order they apply.
#pragma once

namespace qlctl
{
int ShowFirewall(bool json);
} // namespace qlctl
