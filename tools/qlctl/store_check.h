// What every qlctl command does first: find out whether the machine's settings store was lost
// while the rest of its state remains, and if so say so and have the component bring the
// firewall rules in line with the trust list that is left.
#pragma once

#include "qlmod/result_codes.h"

namespace qlctl
{
// Says nothing unless the store was lost: then one warning line on stderr (and a line more
// when the rules cannot be made anew). Gives what the component answered when it loaded the
// machine's credential (S_OK when the component is not there), so that a command that needs
// the store can stop at a fault it would only meet again.
HRESULT CheckForLostStore();
} // namespace qlctl
