// Helpers over the network-driver services: load them, list the local adapters by their
// identifiers, and read an adapter's identifier.
#pragma once

#include "qlmod/smart_ptr.h"
#include "qlmod/brxneti.h"

#include <cstring>
#include <map>

namespace rv::utils
{
struct GuidLess
{
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// The local adapters by identifier; a later adapter with the same identifier replaces the earlier.
using AdapterMap = std::map<GUID, SmartPtr<IAdapter>, GuidLess>;

// The services object, initialised for the component, with one reference in *out.
HRESULT LoadPLDServices(IBrxNetServices** out);
// S_FALSE with an empty map when the machine has no adapter; on failure the map is empty.
HRESULT LoadAdapters(IBrxNetServices* pServices, AdapterMap& map);
// The adapter's identifier (its string property 2) as a GUID.
HRESULT AdapterToGUID(IAdapter* pAdapter, GUID* out);
} // namespace rv::utils
