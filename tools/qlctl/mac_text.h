// The text form of a MAC address: six two-digit hexadecimal octets, first octet first.
#pragma once

#include "platform/win/win_types.h"

#include <string>

namespace qlctl
{
// "aa:bb:cc:dd:ee:ff" of a MAC number (first octet in bits 40-47).
std::string FormatMac(QWORD mac);
// Octets separated by ':' or '-' (one kind throughout), either case; false for anything else.
bool ParseMac(const std::string& text, QWORD& mac);
} // namespace qlctl
