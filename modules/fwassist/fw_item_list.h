// One item list of a rule, in order.
#pragma once

#include "core/object_impl.h"
#include "modules/fwassist/fw_item.h"
#include "modules/fwassist/fw_ordered.h"

namespace fwassist
{
class CFwItemList final : public rv::CObjectImpl<rv::CObjectBase, IFwItemList>
{
public:
    FWRESULT CreateItem(IFwItem** item) override;
    FWRESULT InsertBefore(IFwItem* before, IFwItem* item) override;
    FWRESULT Append(IFwItem* item) override { return m_items.Insert(nullptr, item); }
    FWRESULT Remove(IFwItem* item) override { return m_items.Remove(item); }
    FWRESULT Enum(IFwItemEnum** enumerator) override;

    CFwOrdered<CFwItem, IFwItem>& Items() { return m_items; }
    const CFwOrdered<CFwItem, IFwItem>& Items() const { return m_items; }

private:
    CFwOrdered<CFwItem, IFwItem> m_items;
};
} // namespace fwassist
