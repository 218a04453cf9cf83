#include "ql/handshake_admission.h"

#include <algorithm>
#include <map>

namespace rv::ql
{
CHandshakeAdmission::CHandshakeAdmission(DWORD socketLimit, DWORD perAddress, DWORD total)
    : m_perAddress(perAddress != 0 ? perAddress : kPerAddress),
      m_total(total != 0 ? total : std::min<DWORD>(kMostPending, std::max<DWORD>(socketLimit / 4, 1)))
{
}

CHandshakeAdmission::CDecision CHandshakeAdmission::Decide(const std::vector<CPendingHandshake>& pending,
                                                           uint32_t address) const
{
    CDecision decision;
    DWORD own = 0;
    for (const CPendingHandshake& handshake : pending)
        if (handshake.address == address)
            ++own;
    if (own >= m_perAddress)
    {
        decision.refusal = ERefusal::AddressLimit;
        return decision;
    }
    if (pending.size() < m_total)
        return decision;

    // The address that holds the most, and its oldest handshake; of two that hold as many,
    // the one whose oldest handshake is older.
    struct CHeld
    {
        DWORD count = 0;
        const CPendingHandshake* oldest = nullptr;
    };
    std::map<uint32_t, CHeld> held;
    for (const CPendingHandshake& handshake : pending)
    {
        CHeld& entry = held[handshake.address];
        ++entry.count;
        if (entry.oldest == nullptr || handshake.since < entry.oldest->since)
            entry.oldest = &handshake;
    }
    const CHeld* most = nullptr;
    for (const auto& [heldAddress, entry] : held)
        if (most == nullptr || entry.count > most->count ||
            (entry.count == most->count && entry.oldest->since < most->oldest->since))
            most = &entry;
    // After the exchange the newcomer's address holds own + 1 and the other count - 1: only
    // a real difference justifies ending a handshake that is under way.
    if (most != nullptr && most->count > own + 1)
    {
        decision.evict = most->oldest->key;
        return decision;
    }
    decision.refusal = ERefusal::PendingLimit;
    return decision;
}
} // namespace rv::ql
