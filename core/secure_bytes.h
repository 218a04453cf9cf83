// A byte buffer for plaintext secrets: its storage is wiped whenever it is given back,
// on every path (destruction, reallocation, shrink), not only when the owner remembers.
#pragma once

#include "platform/win/win_types.h"
#include "platform/zblib/wiping_allocator.h"

namespace rv
{
using CSecureBytes = zbLib::CWipedBytes;
} // namespace rv
