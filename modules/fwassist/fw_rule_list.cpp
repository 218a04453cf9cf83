/*
 * Hands out enumerators over a working copy and inserts rules at a given place.
 */
#include "modules/fwassist/fw_rule_list.h"

#include "modules/brxneti/new_object.h"
#include "modules/fwassist/fw_enumerators.h"

namespace fwassist
{
FWRESULT CFwRuleList::Enum(IFwRuleEnum** enumerator)
{
    if (enumerator == nullptr)
        return FW_E_INVALIDARG;
    *enumerator = nullptr;
    try
    {
        return brxneti::NewObject<CFwRuleEnum>(enumerator, m_rules.Snapshot());
    }
    catch (const std::bad_alloc&)
    {
        return FW_E_OUTOFMEMORY;
    }
}

FWRESULT CFwRuleList::InsertBefore(IFwRule* before, IFwRule* rule)
{
    // Append passes a null position to the same Insert, so a null here is refused instead of
    // becoming an append.
    if (before == nullptr)
        return FW_E_INVALIDARG;
    return m_rules.Insert(before, rule);
}
} // namespace fwassist
