// A working copy of the system rule list, in the order the rules apply. It belongs to the
// caller that asked for it until the firewall object commits it.
#pragma once

#include "core/object_impl.h"
#include "modules/fwassist/fw_ordered.h"
#include "modules/fwassist/fw_rule.h"

namespace fwassist
{
class CFwRuleList final : public rv::CObjectImpl<rv::CObjectBase, IFwRuleList>
{
public:
    // The commit the copy was taken from (0: none yet).
    explicit CFwRuleList(QWORD generation = 0) : m_generation(generation) {}

    FWRESULT Enum(IFwRuleEnum** enumerator) override;
    FWRESULT InsertBefore(IFwRule* before, IFwRule* rule) override;
    FWRESULT Append(IFwRule* rule) override { return m_rules.Insert(nullptr, rule); }
    FWRESULT Remove(IFwRule* rule) override { return m_rules.Remove(rule); }

    CFwOrdered<CFwRule, IFwRule>& Rules() { return m_rules; }
    const CFwOrdered<CFwRule, IFwRule>& Rules() const { return m_rules; }
    QWORD Generation() const { return m_generation; }
    void SetGeneration(QWORD generation) { m_generation = generation; }

private:
    CFwOrdered<CFwRule, IFwRule> m_rules;
    QWORD m_generation;
};
} // namespace fwassist
