// Reads the network password: from the terminal without echo (asked twice), or, when
// standard input is not a terminal, its first line. Never from the command line or the
// environment.
#pragma once

#include "core/secure_bytes.h"

#include <string>

namespace qlctl
{
// The password's bytes (UTF-8, without the line end) in out, whose storage is wiped when it
// goes. False with a message for the user when nothing usable was read.
bool ReadNetworkPassword(rv::CSecureBytes& out, std::string& error);
} // namespace qlctl
