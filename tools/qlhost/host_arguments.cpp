#include "host_arguments.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace qlhost
{
const char* const kUsage =
    "usage: qlhost [--library PATH] discover [--adapter NAME] [--advertise] [--timeout SECONDS] [--json]\n"
    "       qlhost --help\n"
    "\n"
    "discover  runs the initial setup, then discovers and pairs with the machines on the adapter's\n"
    "          network that know the same network password, until interrupted or timed out\n"
    "  --adapter NAME     the network adapter (default: the first with an IPv4 address)\n"
    "  --advertise        broadcast Advertise packets, so that others pair with this machine\n"
    "  --timeout SECONDS  end discovery after this many seconds (default: the component's, 1800)\n"
    "  --json             one JSON object per line for each event\n"
    "  --library PATH     the component (default: $QLMOD_LIBRARY, else libqlmod.so beside qlhost)\n"
    "\n"
    "The port and the network password are those set with qlctl in the state directory\n"
    "($QLMOD_STATE_DIR).\n";

namespace
{
bool ParseSeconds(std::string_view text, DWORD& out)
{
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value == 0 || value > 0xFFFFFFFFull)
        return false;
    out = static_cast<DWORD>(value);
    return true;
}
} // namespace

bool ParseArguments(int argc, const char* const* argv, Arguments& out, std::string& error)
{
    out = Arguments();
    int i = 1;
    // The value of an option that takes one, from "--opt value" or "--opt=value".
    auto value = [&](std::string_view arg, std::string_view name, std::string& into) -> int
    {
        if (arg == name)
        {
            if (i + 1 >= argc)
            {
                error = std::string(name) + " needs a value";
                return -1;
            }
            into = argv[++i];
            return 1;
        }
        if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
        {
            into = std::string(arg.substr(name.size() + 1));
            return 1;
        }
        return 0;
    };

    bool haveCommand = false;
    for (; i < argc; ++i)
    {
        const std::string_view arg = argv[i];
        std::string text;
        if (arg == "--help" || arg == "-h")
        {
            out.command = Arguments::Command::Help;
            return true;
        }
        if (int r = value(arg, "--library", text); r != 0)
        {
            if (r < 0)
                return false;
            if (text.empty())
            {
                error = "--library needs a path";
                return false;
            }
            out.library = text;
            continue;
        }
        if (!haveCommand)
        {
            if (arg != "discover")
            {
                error = arg.substr(0, 2) == "--" ? "unknown option " + std::string(arg)
                                                 : "unknown command " + std::string(arg);
                return false;
            }
            out.command = Arguments::Command::Discover;
            haveCommand = true;
            continue;
        }
        if (arg == "--advertise")
            out.discover.advertise = true;
        else if (arg == "--json")
            out.discover.json = true;
        else if (int r = value(arg, "--adapter", text); r != 0)
        {
            if (r < 0)
                return false;
            if (text.empty())
            {
                error = "--adapter needs a name";
                return false;
            }
            out.discover.adapter = text;
        }
        else if (int t = value(arg, "--timeout", text); t != 0)
        {
            if (t < 0)
                return false;
            DWORD seconds = 0;
            if (!ParseSeconds(text, seconds))
            {
                error = "--timeout takes a whole number of seconds from 1 to 4294967295, not '" + text + "'";
                return false;
            }
            out.discover.timeout = seconds;
        }
        else
        {
            error = "unknown argument " + std::string(arg) + " for discover";
            return false;
        }
    }
    if (!haveCommand)
    {
        error = "no command given";
        return false;
    }
    return true;
}
} // namespace qlhost
