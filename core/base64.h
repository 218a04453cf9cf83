// Standard base64 (A-Z, a-z, 0-9, +, /, padding =).
#pragma once

#include "platform/win/win_types.h"

#include <string>

namespace rv::utils
{
// The lenient decoder: characters outside the alphabet (line breaks, spaces, anything
// else) are skipped, and decoding stops at a NUL or after length characters. Padding ends
// the data; only padding and skipped characters may follow it. *outLength is the room in
// out on entry and the decoded size on return. False for NULL text or out, for too little
// room, for a lone trailing character, and for data after padding.
bool Base64Decode(const char* text, size_t length, BYTE* out, size_t* outLength);

// Room enough for decoding length characters.
constexpr size_t Base64DecodedSizeBound(size_t length)
{
    return length / 4 * 3 + 3;
}

std::string Base64Encode(const BYTE* data, size_t size);
} // namespace rv::utils
