// The command line of qlhost.
#pragma once

#include "qlmod/types.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qlhost
{
struct DiscoverOptions
{
    std::string adapter; // empty: the first adapter with an IPv4 address
    bool advertise = false;
    std::optional<DWORD> timeout; // seconds; the component's default when absent
    bool json = false;
};

struct ServeOptions
{
    std::optional<DWORD> port; // the port set with qlctl when absent
    std::string adapter;       // empty: the first adapter with an IPv4 address
    std::string exec;          // empty: requests are echoed
    bool json = false;
};

struct SendOptions
{
    enum class Source
    {
        Text,
        File,
        Stdin,
    };
    std::optional<DWORD> port;
    std::string adapter;
    std::string node; // the peer's IPv4 address
    Source source = Source::Text;
    std::string text;
    std::string file;
    std::optional<uint64_t> async; // that many asynchronous requests
    std::optional<GUID> machineId; // the machine the peer must be
    bool json = false;
};

struct Arguments
{
    enum class Command
    {
        Help,
        Discover,
        Serve,
        Send,
    };
    Command command = Command::Help;
    // Where libqlmod.so is; empty: QLMOD_LIBRARY, else beside the program.
    std::string library;
    DiscoverOptions discover;
    ServeOptions serve;
    SendOptions send;
};

// False with a one-line message for the user on a usage error.
bool ParseArguments(int argc, const char* const* argv, Arguments& out, std::string& error);

extern const char* const kUsage;
} // namespace qlhost
