// Memory objects: a resizable block of bytes behind an interface.
#pragma once

#include "qlmod/object_model.h"

namespace zbLib
{
struct IMemory : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("31324564-3B13-4533-8999-33990688F5A9");
    using Base = IBrxBase;

    virtual DWORD GetSize() = 0; // slot 3
    // The bytes, or NULL while the size is 0. Valid until the next SetSize.
    virtual BYTE* GetData() = 0; // slot 4
    // Keeps the bytes that fit; new bytes are 0. False when memory runs out (nothing changes).
    virtual bool SetSize(DWORD size) = 0; // slot 5
};

// A new memory object of size bytes, all 0 (one reference in *out).
BRXRESULT CreateMemory(DWORD size, IMemory** out);
// A new memory object holding a copy of size bytes at data (data may be NULL when size is 0).
BRXRESULT CreateMemory(const void* data, DWORD size, IMemory** out);
// Replaces the content of memory with a copy of size bytes at data.
bool AssignMemory(IMemory* memory, const void* data, DWORD size);
// Same size and same bytes; two NULL objects are equal.
bool MemoryEquals(IMemory* a, IMemory* b);
} // namespace zbLib
