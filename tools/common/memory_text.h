// Text forms of the byte blocks the component hands out: digests in hex, machine identifiers
// as GUIDs.
#pragma once

#include "qlmod/memory.h"

#include <string>

namespace qltools
{
// Lower-case hex of the bytes.
std::string HexBytes(const BYTE* data, size_t size);
std::string MemoryHex(zbLib::IMemory* memory);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of a GUID in memory order.
std::string GuidText(const GUID& guid);
// That form, braces optional, digits of either case; false for anything else.
bool ParseGuid(const std::string& text, GUID& guid);
// A machine identifier is a GUID in memory order; anything else is shown in hex.
std::string MachineIdText(zbLib::IMemory* memory);
} // namespace qltools
