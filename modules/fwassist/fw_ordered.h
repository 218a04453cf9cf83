// The ordered members of a rule list or an item list. Only objects of this module are taken
// (anything else could not be written to the rule file), and each at most once.
#pragma once

#include "qlmod/fwassist.h"
#include "qlmod/smart_ptr.h"

#include <algorithm>
#include <new>
#include <vector>

namespace fwassist
{
template <class TObject, class TInterface> class CFwOrdered
{
public:
    using Members = std::vector<rv::SmartPtr<TObject>>;

    const Members& All() const { return m_members; }

    // Before NULL appends.
    FWRESULT Insert(TInterface* before, TInterface* member)
    {
        if (member == nullptr)
            return FW_E_INVALIDARG;
        auto at = m_members.end();
        if (before != nullptr)
        {
            at = Find(before);
            if (at == m_members.end())
                return FW_E_NOT_FOUND;
        }
        auto* own = dynamic_cast<TObject*>(member);
        if (own == nullptr || Find(member) != m_members.end())
            return FW_E_INVALIDARG;
        try
        {
            m_members.insert(at, rv::SmartPtr<TObject>(own));
            return FW_S_OK;
        }
        catch (const std::bad_alloc&)
        {
            return FW_E_OUTOFMEMORY;
        }
    }

    FWRESULT Remove(TInterface* member)
    {
        if (member == nullptr)
            return FW_E_INVALIDARG;
        const auto at = Find(member);
        if (at == m_members.end())
            return FW_E_NOT_FOUND;
        m_members.erase(at);
        return FW_S_OK;
    }

    // For the rule file's reader: takes a member made by this module.
    FWRESULT Add(TObject* member) { return Insert(nullptr, member); }

    // The members as their interface, for an enumerator; throws std::bad_alloc.
    std::vector<rv::SmartPtr<TInterface>> Snapshot() const
    {
        std::vector<rv::SmartPtr<TInterface>> snapshot;
        snapshot.reserve(m_members.size());
        for (const auto& held : m_members)
            snapshot.emplace_back(held.Get());
        return snapshot;
    }

private:
    typename Members::iterator Find(const TInterface* member)
    {
        return std::find_if(m_members.begin(), m_members.end(),
                            [member](const rv::SmartPtr<TObject>& held)
                            { return static_cast<const TInterface*>(held.Get()) == member; });
    }

    Members m_members;
};
} // namespace fwassist
