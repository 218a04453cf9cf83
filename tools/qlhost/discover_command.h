// qlhost discover: the initial setup, then discovery on one adapter until it ends, is
// interrupted (SIGINT, SIGTERM) or the user's time-out passes.
#pragma once

#include "host_arguments.h"
#include "host_setup.h"

namespace qlhost
{
// The signals that end discovery must be blocked in every thread before this is called
// (see main), so that the component's threads never take them.
int RunDiscover(const DiscoverOptions& options, const std::string& libraryPath);
} // namespace qlhost
