// The numbered properties of a rule or an item: each holds a 32-bit or a 64-bit value.
#pragma once

#include "qlmod/fwassist.h"

#include <map>

namespace fwassist
{
struct CFwProperty
{
    QWORD value = 0;
    bool wide = false; // set through the 64-bit call

    bool operator==(const CFwProperty&) const = default;
};

class CFwProperties
{
public:
    FWRESULT Get(DWORD property, DWORD* value) const;
    FWRESULT Get64(DWORD property, QWORD* value) const;
    FWRESULT Set(DWORD property, DWORD value);
    FWRESULT Set64(DWORD property, QWORD value);

    const std::map<DWORD, CFwProperty>& All() const { return m_values; }
    // For the rule file's reader.
    FWRESULT Put(DWORD property, CFwProperty value);

    bool operator==(const CFwProperties&) const = default;

private:
    std::map<DWORD, CFwProperty> m_values;
};
} // namespace fwassist
