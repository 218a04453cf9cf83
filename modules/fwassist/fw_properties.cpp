#include "modules/fwassist/fw_properties.h"

#include <new>

namespace fwassist
{
FWRESULT CFwProperties::Get(DWORD property, DWORD* value) const
{
    if (value == nullptr)
        return FW_E_INVALIDARG;
    const auto it = m_values.find(property);
    if (it == m_values.end())
        return FW_E_NOT_FOUND;
    // A 64-bit value is never handed out cut short.
    if (it->second.wide && it->second.value > 0xFFFFFFFFu)
        return FW_E_INVALIDARG;
    *value = static_cast<DWORD>(it->second.value);
    return FW_S_OK;
}

FWRESULT CFwProperties::Get64(DWORD property, QWORD* value) const
{
    if (value == nullptr)
        return FW_E_INVALIDARG;
    const auto it = m_values.find(property);
    if (it == m_values.end())
        return FW_E_NOT_FOUND;
    *value = it->second.value;
    return FW_S_OK;
}

FWRESULT CFwProperties::Set(DWORD property, DWORD value)
{
    return Put(property, CFwProperty{value, false});
}

FWRESULT CFwProperties::Set64(DWORD property, QWORD value)
{
    return Put(property, CFwProperty{value, true});
}

FWRESULT CFwProperties::Put(DWORD property, CFwProperty value)
{
    try
    {
        m_values[property] = value;
        return FW_S_OK;
    }
    catch (const std::bad_alloc&)
    {
        return FW_E_OUTOFMEMORY;
    }
}
} // namespace fwassist
