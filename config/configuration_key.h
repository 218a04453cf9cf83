// Where the stored configurations live: each in the settings sub-key named by its number
// (qlmod/configuration_key.h) in decimal under kConfigurationBasePath.
#pragma once

#include "platform/win/win_errors.h"
#include "platform/win/win_types.h"
#include "qlmod/configuration_key.h"

namespace rv::ql
{
constexpr const wchar_t* kConfigurationBasePath = L"Ravexa\\Quillon\\Configuration";
// The one value a configuration's sub-key holds: the serialised collection.
constexpr const wchar_t* kConfigurationDataValue = L"Data";

// A key that names a configuration: anything but 0 and eConfig_All.
constexpr bool IsConfigurationKey(DWORD key)
{
    return key != eConfig_Invalid && key != eConfig_All;
}

// The key of a sub-key name written the way configurations are stored: plain decimal
// without sign, spaces or leading zeros, naming a configuration. False for any other name.
bool ParseConfigurationName(const wchar_t* name, DWORD* key);
} // namespace rv::ql
