// The numbers of the stored configurations. Each lives in the settings sub-key named by
// its number in decimal under kConfigurationBasePath.
#pragma once

#include "platform/win/win_errors.h"
#include "platform/win/win_types.h"

namespace rv::ql
{
enum ConfigurationKey : DWORD
{
    eConfig_Invalid = 0,
    eConfig_Default = 1,       // the default communication parameters
    eConfig_Credential = 2,    // the machine credential
    eConfig_AuthWhiteList = 3, // the paired machines (KVC key 3 holds the entry list)
    eConfig_SessionCache = 4,  // the TLS session cache (KVC key 4 holds the entry list)
    eConfig_All = 255,         // LoadConfiguration only: every stored configuration
};

constexpr const wchar_t* kConfigurationBasePath = L"Ravexa\\Quillon\\Configuration";
// The one value a configuration's sub-key holds: the serialised collection.
constexpr const wchar_t* kConfigurationDataValue = L"Data";

// Nothing is stored for the key: the only answer after which a caller may create it afresh.
constexpr HRESULT HRESULT_CONFIG_NOT_STORED = HRESULT_FROM_WIN32(ERROR_NOT_FOUND); // 0x80070490
// The key is stored but its value does not load (ERROR_FILE_CORRUPT): it must not be replaced.
constexpr HRESULT HRESULT_CONFIG_DAMAGED = HRESULT_FROM_WIN32(1392); // 0x80070570

// A key that names a configuration: anything but 0 and eConfig_All.
constexpr bool IsConfigurationKey(DWORD key)
{
    return key != eConfig_Invalid && key != eConfig_All;
}

// The key of a sub-key name written the way configurations are stored: plain decimal
// without sign, spaces or leading zeros, naming a configuration. False for any other name.
bool ParseConfigurationName(const wchar_t* name, DWORD* key);
} // namespace rv::ql
