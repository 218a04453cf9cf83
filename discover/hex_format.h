// Text forms of raw bytes for the packet dumps.
#pragma once

#include "platform/win/win_types.h"

#include <string>

namespace rv::discover
{
// Replaces out with upper-case hexadecimal pairs, "-" between them when separate is true
// (00-1A-2B-3C-4D-5E); NULL or no bytes give an empty text.
void FormatHexBytes(const BYTE* pBytes, DWORD cb, std::wstring& out, bool separate);

// The braced registry form of a GUID whose 16 bytes are in its in-memory layout.
std::wstring FormatGuidBytes(const BYTE (&bytes)[16]);
} // namespace rv::discover
