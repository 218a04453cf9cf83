// qlhost: an example host of the component. It loads libqlmod.so by path and uses it the way
// any host would: through GetFactory and the host-facing headers alone.
//
//     qlhost [--library PATH] discover [--adapter NAME] [--advertise] [--timeout SECONDS] [--json]
//     qlhost [--library PATH] serve [--port P] [--adapter NAME] [--exec COMMAND] [--json]
//     qlhost [--library PATH] send [--port P] [--adapter NAME] [--machine-id ID] [--async N] [--json]
//                                  NODE-IP (TEXT | --file F | -)
#include "discover_command.h"
#include "host_arguments.h"
#include "module_library.h"
#include "send_command.h"
#include "serve_command.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QLHOST_LIBDIR_FROM_BINDIR
#define QLHOST_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace
{
std::string ProgramDirectory()
{
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? qlhost::DirectoryOf(std::string(path, static_cast<size_t>(n))) : std::string(".");
}

bool IsFile(const std::string& path)
{
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The option, else QLMOD_LIBRARY, else beside the program (a build tree), else in the
// library directory of the prefix the program is installed in.
std::string LibraryPath(const std::string& option)
{
    if (!option.empty())
        return option;
    if (const char* env = std::getenv("QLMOD_LIBRARY"); env != nullptr && *env != '\0')
        return env;
    const std::string dir = ProgramDirectory();
    const std::string beside = dir + "/libqlmod.so";
    if (IsFile(beside))
        return beside;
    return dir + "/" QLHOST_LIBDIR_FROM_BINDIR "/libqlmod.so";
}
} // namespace

int main(int argc, char** argv)
{
    // Before any thread exists, so that every thread the component starts inherits the mask
    // and the signals reach only the main thread's signalfd.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A closed stdout is a write error, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);

    qlhost::Arguments arguments;
    std::string error;
    if (!qlhost::ParseArguments(argc, argv, arguments, error))
    {
        std::fprintf(stderr, "qlhost: %s\n%s", error.c_str(), qlhost::kUsage);
        return qlhost::kExitUsage;
    }
    if (arguments.command == qlhost::Arguments::Command::Help)
    {
        std::fputs(qlhost::kUsage, stdout);
        return qlhost::kExitOk;
    }
    const std::string library = LibraryPath(arguments.library);
    switch (arguments.command)
    {
    case qlhost::Arguments::Command::Serve:
        return qlhost::RunServe(arguments.serve, library);
    case qlhost::Arguments::Command::Send:
        return qlhost::RunSend(arguments.send, library);
    default:
        return qlhost::RunDiscover(arguments.discover, library);
    }
}
