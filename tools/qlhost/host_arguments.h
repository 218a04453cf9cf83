// The command line of qlhost.
#pragma once

#include "qlmod/types.h"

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

struct Arguments
{
    enum class Command
    {
        Help,
        Discover,
    };
    Command command = Command::Help;
    // Where libqlmod.so is; empty: QLMOD_LIBRARY, else beside the program.
    std::string library;
    DiscoverOptions discover;
};

// False with a one-line message for the user on a usage error.
bool ParseArguments(int argc, const char* const* argv, Arguments& out, std::string& error);

extern const char* const kUsage;
} // namespace qlhost
