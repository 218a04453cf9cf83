/*
 * Finishes a port change: the new port is already stored when this runs, so a failure to move the
 * rules is answered by storing the old port again through the caller's open options object.
 */
#include "tools/qlctl/port_command.h"

#include "tools/qlctl/trust_client.h"
#include "tools/qlctl/usage.h"

#include <cstdio>

namespace qlctl
{
int MoveFirewallRules(COptionsClient& options, DWORD previous, DWORD port)
{
    // Starts as a failure, so a trust client that does not open takes the same way back as a
    // failed UpdatePort.
    HRESULT hr = E_FAIL;
    {
        CTrustClient trust;
        if (BRX_SUCCEEDED(trust.Open()))
        {
            // Rules that are not set up yet are made on the stored port by the initial setup.
            hr = trust->UpdatePort(port);
            if (FAILED(hr))
                std::fprintf(stderr, "qlctl: cannot move the firewall rules to port %lu: 0x%08X\n",
                             static_cast<unsigned long>(port), static_cast<unsigned>(hr));
        }
    }
    if (SUCCEEDED(hr))
        return kExitOk;
    if (previous == port)
        return kExitFailed;
    const BRXRESULT r = options->SetPort(previous);
    if (BRX_FAILED(r))
        std::fprintf(stderr, "qlctl: cannot put port %lu back: 0x%08X\n",
                     static_cast<unsigned long>(previous), r);
    else
        std::fprintf(stderr, "qlctl: the port stays %lu\n", static_cast<unsigned long>(previous));
    // The port asked for is not in force, so this is a failure even when the old one was put back.
    return kExitFailed;
}
} // namespace qlctl
