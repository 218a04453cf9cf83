#include "discover/dm_settings.h"

#include "core/kvc_access.h"
#include "core/trace.h"
#include "discover/packet.h"
#include "discover/srp_impl.h"
#include "platform/srp/srp_group.h"

#include <algorithm>

namespace rv::discover
{
namespace
{
struct DefaultRow
{
    DWORD id;
    DWORD value;
};

// The readers' defaults of the host's values; the persisted rows carry their own.
constexpr DefaultRow kHostDefaults[] = {
    {eDMSettings_Timeout, kDefaultTimeout},
    {eDMSettings_BroadcastAdvertise, kDefaultBroadcastAdvertise ? 1u : 0u},
    {eDMSettings_BindSenderIP, kDefaultBindSenderIP ? 1u : 0u},
    {eDMSettings_IgnoreOwnPackets, kDefaultIgnoreOwnPackets ? 1u : 0u},
};

// The payload of each field beside the group's numbers: two count bytes per field, a SHA-1
// proof, the largest certificate hash (SHA-256), a MAC of up to eight bytes, a machine ID.
constexpr DWORD kFieldCount = 2;
constexpr DWORD kProofSize = 20;
constexpr DWORD kLargestCertHash = 32;
constexpr DWORD kLargestMAC = 8;
constexpr DWORD kMachineIDSize = 16;
} // namespace

bool DMSettingDefault(DWORD id, DWORD* pValue)
{
    if (pValue == nullptr)
        return false;
    for (const DefaultRow& row : kHostDefaults)
        if (row.id == id)
        {
            *pValue = row.value;
            return true;
        }
    for (const DMPersistedSetting& row : kDMPersistedSettings)
        if (row.id == id)
        {
            *pValue = row.defaultValue;
            return true;
        }
    return false;
}

DWORD DMSettingDword(zbLib::KVC* pSettings, DWORD id)
{
    DWORD value = 0;
    DMSettingDefault(id, &value);
    KvcGetDword(pSettings, id, &value);
    return value;
}

bool DMSettingBool(zbLib::KVC* pSettings, DWORD id)
{
    DWORD fallback = 0;
    DMSettingDefault(id, &fallback);
    bool value = fallback != 0;
    KvcGetBool(pSettings, id, &value);
    return value;
}

HRESULT ApplyDMSettingRules(zbLib::KVC* pSettings)
{
    if (pSettings == nullptr)
    {
        TraceError(L"pSettings: %p", pSettings);
        return E_INVALIDARG;
    }
    DWORD frequency = 0;
    // Every reader divides by it or waits it out; 0 is the store's way of saying "unset".
    if (KvcGetDword(pSettings, eDMSettings_AdvertiseFrequency, &frequency) && frequency == 0)
    {
        TraceInfo(L"AdvertiseFrequency 0, using default [%lu]", kDefaultAdvertiseFrequency);
        if (!pSettings->SetDWORD(eDMSettings_AdvertiseFrequency, kDefaultAdvertiseFrequency))
        {
            TraceError(L"Failed to set AdvertiseFrequency");
            return E_OUTOFMEMORY;
        }
    }
    DWORD index = kDefaultSRPIndex;
    if (!KvcGetDword(pSettings, eDMSettings_SRPIndex, &index))
        return S_OK;
    if (index > kMaxSRPIndex)
    {
        TraceError(L"SRPIndex [%lu] names no group (0 to %lu)", index, kMaxSRPIndex);
        return HRESULT_SRP_UNKNOWN_GROUP;
    }
    if (index < kMinSRPIndex)
    {
        TraceWarning(L"SRPIndex [%lu] is a group too small to keep the password safe, using [%lu]", index,
                     kMinSRPIndex);
        if (!pSettings->SetDWORD(eDMSettings_SRPIndex, kMinSRPIndex))
        {
            TraceError(L"Failed to set SRPIndex");
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

DWORD LargestPairingDatagram(zbLib::KVC* pSettings)
{
    DWORD index = DMSettingDword(pSettings, eDMSettings_SRPIndex);
    index = std::clamp(index, kMinSRPIndex, kMaxSRPIndex);
    srp::SrpGroup group;
    if (srp::GetGroup(index, group) != srp::SrpResult::Ok)
        return kMaxPacketLength;
    const QWORD n = static_cast<QWORD>(group.bits + 7) / 8;
    const QWORD salt = DMSettingDword(pSettings, eDMSettings_SaltSize);
    // Challenge: salt and B. Response: A, M1, certificate hash, MAC and machine ID. The other
    // kinds are smaller than the Response.
    const QWORD challenge = kPacketHeaderSize + 2 * kFieldCount + salt + n;
    const QWORD response = kPacketHeaderSize + 5 * kFieldCount + n + kProofSize + kLargestCertHash +
                           kLargestMAC + kMachineIDSize;
    return static_cast<DWORD>(std::min<QWORD>(std::max(challenge, response), kMaxPacketLength));
}
} // namespace rv::discover
