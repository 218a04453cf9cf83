// The enumerators of an item list and of a rule list: each goes over a snapshot of the list
// taken when it was made, and is used by one caller at a time.
#pragma once

#include "core/object_impl.h"
#include "qlmod/fwassist.h"
#include "qlmod/smart_ptr.h"

#include <vector>

namespace fwassist
{
template <class TEnum, class TElement> class CFwEnum final : public rv::CObjectImpl<rv::CObjectBase, TEnum>
{
public:
    explicit CFwEnum(std::vector<rv::SmartPtr<TElement>> elements) : m_elements(std::move(elements)) {}

    FWRESULT Count(DWORD* count) override
    {
        if (count == nullptr)
            return FW_E_INVALIDARG;
        *count = static_cast<DWORD>(m_elements.size());
        return FW_S_OK;
    }

    FWRESULT Next(TElement** element) override
    {
        if (element == nullptr)
            return FW_E_INVALIDARG;
        *element = nullptr;
        if (m_next >= m_elements.size())
            return FW_S_NO_MORE;
        *element = m_elements[m_next++].Get();
        (*element)->AddRef();
        return FW_S_OK;
    }

private:
    const std::vector<rv::SmartPtr<TElement>> m_elements;
    size_t m_next = 0;
};

using CFwItemEnum = CFwEnum<IFwItemEnum, IFwItem>;
using CFwRuleEnum = CFwEnum<IFwRuleEnum, IFwRule>;
} // namespace fwassist
