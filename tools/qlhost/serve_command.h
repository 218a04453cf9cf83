// qlhost serve: listens on every IPv4 address of one adapter for trusted machines and
// answers their requests until interrupted (SIGINT, SIGTERM).
#pragma once

#include "host_arguments.h"
#include "host_setup.h"

namespace qlhost
{
// The signals must be blocked in every thread before this is called (see main).
int RunServe(const ServeOptions& options, const std::string& libraryPath);
} // namespace qlhost
