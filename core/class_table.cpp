#include "core/class_table.h"

#include <cstring>

namespace rv::core
{
BRXRESULT GetFactoryFromTable(std::span<const ClassRow> table, REFCLSID clsid, void** ppFactory)
{
    if (ppFactory == nullptr)
        return BRX_E_INVALIDARG;
    for (const ClassRow& row : table)
    {
        if (std::memcmp(&row.clsid, &clsid, sizeof(GUID)) != 0)
            continue;
        if (row.createFactory == nullptr)
            return BRX_E_INVALIDARG;
        return row.createFactory(ppFactory);
    }
    return BRX_E_INVALIDARG;
}
} // namespace rv::core
