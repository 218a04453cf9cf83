// What a configuration that other processes change as well offers beyond IConfiguration: it
// reads again what is stored when the store changed since it last read or wrote it, and it
// changes what is stored inside one write transaction of the settings store, so that a
// change another process made meanwhile is neither missed nor written over.
//
// The configurations of CConfigurationManager answer it; a configuration that does not is
// a snapshot of what was read.
#pragma once

#include "qlmod/object_model.h"

namespace rv::ql
{
struct IStoredConfiguration : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("D2D2441D-6C24-4E4C-AAAF-B3392679763F");
    using Base = IBrxBase;

    // S_FALSE when nothing was committed to the store since the configuration was last read
    // or written (the collection is what is stored), S_OK when it has just been read again,
    // 0x80070490 when it is not stored (the collection is then empty); any other failure
    // leaves the collection as it was, and the next call reads again.
    virtual HRESULT Refresh() = 0; // slot 3
    // A write transaction of the whole settings store for the calling thread: inside it,
    // Refresh reads the latest that is stored, and Save and Remove write; nothing is stored
    // until EndChange(true) commits, and EndChange(false) or a failed write inside undoes it.
    // It holds the store's write lock: no slow work between the two calls.
    virtual HRESULT BeginChange() = 0;          // slot 4
    virtual HRESULT EndChange(bool commit) = 0; // slot 5
    // Removes the configuration from the store and empties its collection.
    virtual HRESULT Remove() = 0; // slot 6
};
} // namespace rv::ql
