// The discovery settings as their readers see them: the defaults of every id (one table, so
// that the object that persists the settings writes the same defaults the readers apply), the
// persisted rows and the options rows, and the rules that turn unsafe or unusable stored
// values into working ones.
#pragma once

#include "platform/win/win_errors.h"
#include "qlmod/discovery.h"
#include "qlmod/kvc.h"

namespace rv::discover
{
// Where the persisted rows live in the settings manager.
constexpr const wchar_t* kDMSettingsPath = L"Ravexa\\Quillon\\Authorization";

// Value types of the rows.
constexpr DWORD kDMSettingTypeDword = 0;
constexpr DWORD kDMSettingTypeString = 1;

// Defaults that the readers apply to the host's values.
constexpr DWORD kDefaultTimeout = 1800;
constexpr bool kDefaultBroadcastAdvertise = false;
constexpr bool kDefaultBindSenderIP = true;
constexpr bool kDefaultIgnoreOwnPackets = true;

// Defaults of the persisted rows.
constexpr DWORD kDefaultReadBuffer = 512;
constexpr DWORD kDefaultSocketReadableTimeout = 1000;
constexpr DWORD kDefaultMaxQueueLength = 2048;
constexpr DWORD kDefaultSaltSize = 10;
constexpr DWORD kDefaultCheckSameSubnet = 1;
constexpr DWORD kDefaultBadPacketsThreshold = 100;
constexpr DWORD kDefaultFailedAuthorizeLeeway = 50;
constexpr DWORD kDefaultAdvertiseFrequency = 5;
constexpr DWORD kDefaultSRPIndex = 4;
constexpr DWORD kDefaultThrottleThreshold = 20;
constexpr DWORD kDefaultThrottleDuration = 1;

// One value persisted under kDMSettingsPath, named as it is stored.
struct DMPersistedSetting
{
    DMSettings id;
    DWORD type;
    const wchar_t* name;
    DWORD defaultValue;
};

inline constexpr DMPersistedSetting kDMPersistedSettings[] = {
    {eDMSettings_ReadBuffer, kDMSettingTypeDword, L"ReadBuffer", kDefaultReadBuffer},
    {eDMSettings_SocketReadableTimeout, kDMSettingTypeDword, L"SocketReadableTimeout",
     kDefaultSocketReadableTimeout},
    {eDMSettings_MaxQueueLength, kDMSettingTypeDword, L"MaxQueueLength", kDefaultMaxQueueLength},
    {eDMSettings_SaltSize, kDMSettingTypeDword, L"SaltSize", kDefaultSaltSize},
    {eDMSettings_CheckSameSubnet, kDMSettingTypeDword, L"CheckSameSubnet", kDefaultCheckSameSubnet},
    {eDMSettings_BadPacketsThreshold, kDMSettingTypeDword, L"BadPacketsThreshold",
     kDefaultBadPacketsThreshold},
    {eDMSettings_FailedAuthorizeLeeway, kDMSettingTypeDword, L"FailedAuthorizeLeeway",
     kDefaultFailedAuthorizeLeeway},
    {eDMSettings_AdvertiseFrequency, kDMSettingTypeDword, L"AdvertiseFrequency", kDefaultAdvertiseFrequency},
    {eDMSettings_SRPIndex, kDMSettingTypeDword, L"SRPIndex", kDefaultSRPIndex},
    {eDMSettings_ThrottleThreshold, kDMSettingTypeDword, L"ThrottleThreshold", kDefaultThrottleThreshold},
    {eDMSettings_ThrottleDuration, kDMSettingTypeDword, L"ThrottleDuration", kDefaultThrottleDuration},
};

// One value taken from the product's options object when the host passed none.
struct DMOptionsSetting
{
    DMSettings id;
    DWORD type;
    DWORD optionsKey;
};

inline constexpr DMOptionsSetting kDMOptionsSettings[] = {
    {eDMSettings_ListenPort, kDMSettingTypeDword, 0},
    {eDMSettings_EncryptedPassword, kDMSettingTypeString, 1},
};

// Groups below this index are small enough for a discrete-logarithm computation, after which
// the password falls to offline guessing; they are raised to it. Indexes above the last group
// are refused.
constexpr DWORD kMinSRPIndex = kDefaultSRPIndex;
constexpr DWORD kMaxSRPIndex = 12;

// The default of a DWORD or bool id (a bool as 0 or 1); false for an id without one.
bool DMSettingDefault(DWORD id, DWORD* pValue);
// The value under the id, else its default (0 for an id without one).
DWORD DMSettingDword(zbLib::KVC* pSettings, DWORD id);
bool DMSettingBool(zbLib::KVC* pSettings, DWORD id);

// Rewrites the values that cannot be used as they stand: AdvertiseFrequency 0 becomes its
// default, an SRPIndex below kMinSRPIndex becomes kMinSRPIndex (with a warning). An SRPIndex
// above kMaxSRPIndex is refused with HRESULT_SRP_UNKNOWN_GROUP's code (0x80070585).
HRESULT ApplyDMSettingRules(zbLib::KVC* pSettings);

// The largest datagram of a pairing in the settings' SRP group and salt size: a smaller read
// buffer would drop the peer's Challenge or Response.
DWORD LargestPairingDatagram(zbLib::KVC* pSettings);
} // namespace rv::discover
