// The text form of a MAC address: six two-digit hexadecimal octets, first octet first, as
// the host programs show and read them.
#pragma once

#include "qlmod/types.h"

#include <string>

namespace qltools
{
// "aa:bb:cc:dd:ee:ff" of a MAC number (first octet in bits 40-47).
std::string FormatMac(QWORD mac);
// Octets separated by ':' or '-' (one kind throughout), either case; false for anything else.
bool ParseMac(const std::string& text, QWORD& mac);
} // namespace qltools
