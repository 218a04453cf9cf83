#include "host_arguments.h"

#include "memory_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace qlhost
{
const char* const kUsage =
    "usage: qlhost [--library PATH] discover [--adapter NAME] [--advertise] [--timeout SECONDS] [--json]\n"
    "       qlhost [--library PATH] serve [--port P] [--adapter NAME] [--exec COMMAND] [--json]\n"
    "       qlhost [--library PATH] send [--port P] [--adapter NAME] [--machine-id ID] [--async N] [--json]\n"
    "                                   NODE-IP (TEXT | --file F | -)\n"
    "       qlhost --help\n"
    "\n"
    "discover  runs the initial setup, then discovers and pairs with the machines on the adapter's\n"
    "          network that know the same network password, until interrupted or timed out\n"
    "  --adapter NAME     the network adapter (default: the first with an IPv4 address)\n"
    "  --advertise        broadcast Advertise packets, so that others pair with this machine\n"
    "  --timeout SECONDS  end discovery after this many seconds (default: the component's, 1800)\n"
    "  --json             one JSON object per line for each event\n"
    "\n"
    "serve     listens on every IPv4 address of the adapter for trusted (paired) machines and\n"
    "          answers each request, until interrupted\n"
    "  --port P           the TCP port (default: the port set with qlctl)\n"
    "  --exec COMMAND     answer with what COMMAND (run by /bin/sh) writes, the request on its\n"
    "                     standard input (default: an echo of the request)\n"
    "\n"
    "send      connects to the trusted machine at NODE-IP over TLS, sends one request and writes\n"
    "          the answer; TEXT is the request, or the content of F, or standard input for -\n"
    "  --async N          send the request N times without waiting, and write the answers as they come\n"
    "  --machine-id ID    accept the peer only if it is this machine ({GUID}, as discover shows it)\n"
    "\n"
    "  --library PATH     the component (default: $QLMOD_LIBRARY, else libqlmod.so beside qlhost)\n"
    "\n"
    "The port and the network password are those set with qlctl in the state directory\n"
    "($QLMOD_STATE_DIR).\n";

namespace
{
// A decimal number from 1 to max.
bool ParseCount(std::string_view text, uint64_t max, uint64_t& out)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        if (value > (max - static_cast<uint64_t>(c - '0')) / 10)
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value == 0 || value > max)
        return false;
    out = value;
    return true;
}

bool IsIPv4(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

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

    bool sendHasRequest = false;
    // One argument of serve or send: 1 taken, -1 a usage error.
    auto connectionArgument = [&](std::string_view arg) -> int
    {
        const bool send = out.command == Arguments::Command::Send;
        const char* command = send ? "send" : "serve";
        std::optional<DWORD>& port = send ? out.send.port : out.serve.port;
        std::string& adapter = send ? out.send.adapter : out.serve.adapter;
        bool& json = send ? out.send.json : out.serve.json;
        std::string text;
        int r = 0;
        if (arg == "--json")
        {
            json = true;
            return 1;
        }
        if ((r = value(arg, "--port", text)) != 0)
        {
            uint64_t number = 0;
            if (r < 0)
                return -1;
            if (!ParseCount(text, 65535, number))
            {
                error = "--port takes a port number from 1 to 65535, not '" + text + "'";
                return -1;
            }
            port = static_cast<DWORD>(number);
            return 1;
        }
        if ((r = value(arg, "--adapter", text)) != 0)
        {
            if (r < 0)
                return -1;
            if (text.empty())
            {
                error = "--adapter needs a name";
                return -1;
            }
            adapter = text;
            return 1;
        }
        if (!send)
        {
            if ((r = value(arg, "--exec", text)) != 0)
            {
                if (r < 0)
                    return -1;
                if (text.empty())
                {
                    error = "--exec needs a command";
                    return -1;
                }
                out.serve.exec = text;
                return 1;
            }
            error = "unknown argument " + std::string(arg) + " for serve";
            return -1;
        }
        if ((r = value(arg, "--async", text)) != 0)
        {
            uint64_t number = 0;
            if (r < 0)
                return -1;
            if (!ParseCount(text, 100000, number))
            {
                error = "--async takes a number of requests from 1 to 100000, not '" + text + "'";
                return -1;
            }
            out.send.async = number;
            return 1;
        }
        if ((r = value(arg, "--machine-id", text)) != 0)
        {
            GUID id{};
            if (r < 0)
                return -1;
            if (!qltools::ParseGuid(text, id))
            {
                error =
                    "--machine-id takes a machine identifier such as {0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}, "
                    "not '" +
                    text + "'";
                return -1;
            }
            out.send.machineId = id;
            return 1;
        }
        if ((r = value(arg, "--file", text)) != 0)
        {
            if (r < 0)
                return -1;
            if (sendHasRequest || text.empty())
            {
                error = text.empty() ? "--file needs a path" : "send takes one request: TEXT, --file F or -";
                return -1;
            }
            out.send.source = SendOptions::Source::File;
            out.send.file = text;
            sendHasRequest = true;
            return 1;
        }
        if (arg.substr(0, 2) == "--")
        {
            error = "unknown argument " + std::string(arg) + " for " + command;
            return -1;
        }
        if (out.send.node.empty())
        {
            if (!IsIPv4(std::string(arg)))
            {
                error =
                    "send takes the IPv4 address of the machine to send to, not '" + std::string(arg) + "'";
                return -1;
            }
            out.send.node = std::string(arg);
            return 1;
        }
        if (sendHasRequest)
        {
            error = "send takes one request: TEXT, --file F or -";
            return -1;
        }
        if (arg == "-")
            out.send.source = SendOptions::Source::Stdin;
        else
        {
            out.send.source = SendOptions::Source::Text;
            out.send.text = std::string(arg);
        }
        sendHasRequest = true;
        return 1;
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
            if (arg == "discover")
                out.command = Arguments::Command::Discover;
            else if (arg == "serve")
                out.command = Arguments::Command::Serve;
            else if (arg == "send")
                out.command = Arguments::Command::Send;
            else
            {
                error = arg.substr(0, 2) == "--" ? "unknown option " + std::string(arg)
                                                 : "unknown command " + std::string(arg);
                return false;
            }
            haveCommand = true;
            continue;
        }
        if (out.command != Arguments::Command::Discover)
        {
            if (connectionArgument(arg) < 0)
                return false;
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
    if (out.command == Arguments::Command::Send)
    {
        if (out.send.node.empty())
        {
            error = "send needs the IPv4 address of the machine to send to";
            return false;
        }
        if (!sendHasRequest)
        {
            error = "send needs the request: TEXT, --file F, or - for standard input";
            return false;
        }
    }
    return true;
}
} // namespace qlhost
