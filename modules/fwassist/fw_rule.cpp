/*
 * Implements the parts of a rule that create objects or hand them out. GetList goes through List,
 * which makes a missing list on first use, while the two text getters build a new string object
 * per call.
 */
#include "modules/fwassist/fw_rule.h"

#include "modules/brxneti/new_object.h"
#include "platform/zblib/string_object.h"

#include <new>

namespace fwassist
{
CFwItemList* CFwRule::List(DWORD listNumber)
{
    try
    {
        rv::SmartPtr<CFwItemList>& slot = m_lists[listNumber];
        if (!slot)
        {
            IFwItemList* made = nullptr;
            if (BRX_FAILED(brxneti::NewObject<CFwItemList>(&made)))
            {
                // The subscript has already put an empty slot into the map. Left there, Lists()
                // would show a null list, which the rule encoder dereferences.
                m_lists.erase(listNumber);
                return nullptr;
            }
            slot.Attach(static_cast<CFwItemList*>(made));
        }
        return slot.Get();
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

FWRESULT CFwRule::GetList(DWORD listNumber, IFwItemList** list)
{
    if (list == nullptr)
        return FW_E_INVALIDARG;
    *list = nullptr;
    CFwItemList* held = List(listNumber);
    if (held == nullptr)
        return FW_E_OUTOFMEMORY;
    // The caller gets a reference of its own; the map keeps the one it holds.
    held->AddRef();
    *list = held;
    return FW_S_OK;
}

FWRESULT CFwRule::GetName(zbLib::IString** name)
{
    if (name == nullptr)
        return FW_E_INVALIDARG;
    return zbLib::CreateString(m_name.c_str(), name);
}

FWRESULT CFwRule::GetIdentifier(zbLib::IString** identifier)
{
    if (identifier == nullptr)
        return FW_E_INVALIDARG;
    return zbLib::CreateString(m_identifier.c_str(), identifier);
}

FWRESULT CFwRule::IsHidden(BOOL* hidden)
{
    if (hidden == nullptr)
        return FW_E_INVALIDARG;
    *hidden = m_hidden ? TRUE : FALSE;
    return FW_S_OK;
}
} // namespace fwassist
