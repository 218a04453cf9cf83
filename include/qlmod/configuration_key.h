// The numbers of the stored configurations that IConfigurationManager takes, and the
// results by which it tells a configuration that is not stored from one that is damaged.
#pragma once

#include "qlmod/result_codes.h"

namespace rv::ql
{
enum ConfigurationKey : DWORD
{
    eConfig_Invalid = 0,
    eConfig_Default = 1,       // the default communication parameters (qlmod/default_parameter.h)
    eConfig_Credential = 2,    // the machine credential (qlmod/credential_key.h)
    eConfig_AuthWhiteList = 3, // the paired machines (KVC key 3 holds the entry list)
    eConfig_SessionCache = 4,  // the TLS session cache (KVC key 4 holds the entry list)
    eConfig_All = 255,         // LoadConfiguration only: every stored configuration
};

// Nothing is stored for the key: the only answer after which a caller may create it afresh.
constexpr HRESULT HRESULT_CONFIG_NOT_STORED = HRESULT_FROM_WIN32(ERROR_NOT_FOUND); // 0x80070490
// The key is stored but its value does not load (ERROR_FILE_CORRUPT): it must not be replaced.
constexpr HRESULT HRESULT_CONFIG_DAMAGED = HRESULT_FROM_WIN32(1392); // 0x80070570
} // namespace rv::ql
