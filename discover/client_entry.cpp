#include "discover/client_entry.h"

#include "core/kvc_access.h"

namespace rv::discover
{
DWORD BanSeconds(DWORD earlierBans)
{
    DWORD seconds = kFirstBanSeconds;
    for (DWORD i = 0; i < earlierBans && seconds < kLongestBanSeconds; ++i)
        seconds *= 2;
    return seconds < kLongestBanSeconds ? seconds : kLongestBanSeconds;
}

bool BanClient(zbLib::KVC* pEntry, QWORD nowMs)
{
    if (pEntry == nullptr)
        return false;
    DWORD bans = 0;
    KvcGetDword(pEntry, eClientEntry_Bans, &bans);
    // The end is there before the flag, so that whoever sees the flag sees its end.
    return pEntry->SetQword(eClientEntry_BanEnd, nowMs + static_cast<QWORD>(BanSeconds(bans)) * 1000) &&
           pEntry->SetDWORD(eClientEntry_Bans, bans + 1) && pEntry->SetBool(eClientEntry_Banned, true);
}

bool CheckBan(zbLib::KVC* pEntry, QWORD nowMs, bool* pbBanned, bool* pbLifted)
{
    *pbBanned = true;
    *pbLifted = false;
    bool banned = false;
    KvcGetBool(pEntry, eClientEntry_Banned, &banned);
    if (!banned)
    {
        *pbBanned = false;
        return true;
    }
    QWORD end = 0;
    if (!KvcGetQword(pEntry, eClientEntry_BanEnd, &end))
        return BanClient(pEntry, nowMs);
    if (nowMs < end)
        return true;
    // The counts go first, so that whoever sees the ban gone sees them afresh.
    if (!pEntry->SetDWORD(eClientEntry_ThrottleCount, 0) || !pEntry->SetDWORD(eClientEntry_BadPackets, 0) ||
        !pEntry->SetDWORD(eClientEntry_FailedAuth, 0))
        return false;
    pEntry->Remove(eClientEntry_ThrottleStart);
    pEntry->Remove(eClientEntry_BanEnd);
    if (!pEntry->SetBool(eClientEntry_Banned, false))
        return false;
    *pbBanned = false;
    *pbLifted = true;
    return true;
}
} // namespace rv::discover
