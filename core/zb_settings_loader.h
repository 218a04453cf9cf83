// The trusted loader of the settings manager (zbSet.dll, from the library's directory).
// The manager must be released before the loader goes, since the loader unloads its code.
#pragma once

#include "core/trusted_interface_loader.h"
#include "qlmod/zb_settings.h"

namespace rv::core
{
class ZbSettingsLoader : public TrustedInterfaceLoader
{
public:
    ZbSettingsLoader() = default;

    BRXRESULT CreateZbSettingsManager(IZbSettingsManager** out);
};
} // namespace rv::core
