// The component's one module helper, made on first use and released when the module unloads.
#pragma once

#include "core/module_helper.h"

namespace rv::core
{
// Not AddRef'd; valid until the module unloads. NULL when it could not be made.
zbLib::IModuleHelper* GetModuleHelperObject();
} // namespace rv::core
