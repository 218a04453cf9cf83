// The discover-mode server's client map: one client entry (a locked key-value collection) per
// sender address, held for one run of discovery.
#pragma once

#include "core/sync_key_value_collection.h"
#include "discover/internal_object.h"
#include "discover/sync_map.h"

#include <string>

namespace rv::discover
{
class CClientMap final : public CInternalObject, public CSyncMap<std::wstring, CSyncKeyValueCollection*>
{
public:
    // The map holds a reference to each entry, and gives them up when it goes.
    ~CClientMap() override { RemoveAll(true); }
};

// Releases what *ppKvc held and makes a new, empty locked collection there (one reference),
// owned by owner when one is given. False when it cannot be made.
bool CreateSyncKVC(CSyncKeyValueCollection** ppKvc, IObjectOwner* owner);
} // namespace rv::discover
