/*
 * Holds the command summary and turns a bad command line into a message, that summary and exit
 * code 2.
 */
#include "tools/qlctl/usage.h"

namespace qlctl
{
void PrintUsage(std::FILE* out)
{
    // The caller picks the stream: asked-for help goes to stdout, while errors use stderr and so
    // stay out of piped output.
    std::fprintf(out,
                 "usage: qlctl set-port <1-65535>\n"
                 "       qlctl set-password      reads the password from the terminal or standard input\n"
                 "       qlctl trusted [--json]  lists the trusted machines\n"
                 "       qlctl untrust <MAC>     stops trusting one machine (aa:bb:cc:dd:ee:ff)\n"
                 "       qlctl untrust --all     stops trusting every machine and resets the firewall rules\n"
                 "       qlctl firewall [--json] shows the firewall rules and whether they are enforced\n"
                 "       qlctl --help\n");
}

int UsageError(const char* line)
{
    if (line != nullptr)
        std::fprintf(stderr, "qlctl: %s\n", line);
    PrintUsage(stderr);
    // Handed back so that a caller can report and leave in one return statement.
    return kExitUsage;
}
} // namespace qlctl
