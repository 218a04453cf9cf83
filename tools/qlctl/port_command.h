// qlctl set-port: the firewall rules follow the port, so that they always name the port the
// component listens on.
#pragma once

#include "tools/qlctl/options_client.h"

namespace qlctl
{
// Moves the firewall rules to the port just stored; when they cannot be moved, puts the
// previous port back so that the port and the rules still agree. The exit code.
int MoveFirewallRules(COptionsClient& options, DWORD previous, DWORD port);
} // namespace qlctl
