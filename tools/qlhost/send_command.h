// qlhost send: connects to a trusted machine's qlhost serve, sends one request and writes the
// answer, or sends several asynchronously and writes the answers as they come. SIGINT and
// SIGTERM shut the connection layer down, which ends a wait at once.
#pragma once

#include "host_arguments.h"
#include "host_setup.h"

namespace qlhost
{
// The signals must be blocked in every thread before this is called (see main).
int RunSend(const SendOptions& options, const std::string& libraryPath);
} // namespace qlhost
