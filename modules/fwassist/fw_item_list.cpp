#include "modules/fwassist/fw_item_list.h"

#include "modules/brxneti/new_object.h"
#include "modules/fwassist/fw_enumerators.h"

namespace fwassist
{
FWRESULT CFwItemList::CreateItem(IFwItem** item)
{
    return brxneti::NewObject<CFwItem>(item);
}

FWRESULT CFwItemList::InsertBefore(IFwItem* before, IFwItem* item)
{
    if (before == nullptr)
        return FW_E_INVALIDARG;
    return m_items.Insert(before, item);
}

FWRESULT CFwItemList::Enum(IFwItemEnum** enumerator)
{
    if (enumerator == nullptr)
        return FW_E_INVALIDARG;
    *enumerator = nullptr;
    try
    {
        return brxneti::NewObject<CFwItemEnum>(enumerator, m_items.Snapshot());
    }
    catch (const std::bad_alloc&)
    {
        return FW_E_OUTOFMEMORY;
    }
}
} // namespace fwassist
