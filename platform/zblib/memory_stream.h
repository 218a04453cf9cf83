// Memory streams: a byte buffer with a position, read and written like a file.
#pragma once

#include "qlmod/object_model.h"

namespace zbLib
{
struct MemoryStream : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("46AD46DE-38B4-4FAE-92A0-EFF17CCA0622");
    using Base = IBrxBase;

    // Writes at the position and moves past what was written; the stream grows as needed.
    virtual bool Write(const void* data, DWORD size) = 0; // slot 3
    // Reads up to size bytes from the position; gives how many were read.
    virtual DWORD Read(void* out, DWORD size) = 0; // slot 4
    virtual DWORD GetPosition() = 0;               // slot 5
    // Any position up to the length; false beyond it.
    virtual bool SetPosition(DWORD position) = 0; // slot 6
    // The whole content, or NULL while the stream is empty.
    virtual const BYTE* GetBuffer() = 0; // slot 7
    virtual DWORD GetLength() = 0;       // slot 8
    // Truncates or extends (with 0); the position is kept within the new length.
    virtual bool SetLength(DWORD length) = 0; // slot 9
    // Reads the caller's bytes in place (no copy) from position 0, until DetachBuffer; a
    // write first copies them, so the caller's bytes never change.
    virtual bool AttachBuffer(const BYTE* data, DWORD size) = 0; // slot 10
    // Lets go of attached bytes; the stream is then empty.
    virtual void DetachBuffer() = 0; // slot 11
};

// A new, empty memory stream (one reference in *out).
BRXRESULT CreateMemoryStream(MemoryStream** out);
} // namespace zbLib
