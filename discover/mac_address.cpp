#include "discover/mac_address.h"

namespace rv::discover
{
namespace
{
// The octets that the canonical form reverses; a longer field keeps its extra bytes in place.
constexpr DWORD kMacOctets = 6;
} // namespace

QWORD MacFromFieldBytes(const BYTE* bytes, DWORD size)
{
    BYTE buffer[kMaxMacFieldSize] = {};
    for (DWORD i = 0; i < size && i < kMaxMacFieldSize; ++i)
        buffer[i] = bytes[i];
    for (DWORD i = 0; i < kMacOctets / 2; ++i)
    {
        const BYTE low = buffer[i];
        buffer[i] = buffer[kMacOctets - 1 - i];
        buffer[kMacOctets - 1 - i] = low;
    }
    QWORD value = 0;
    for (DWORD i = kMaxMacFieldSize; i-- > 0;)
        value = (value << 8) | buffer[i];
    return value;
}

void MacImageToFieldBytes(QWORD image, DWORD size, BYTE* out)
{
    for (DWORD i = 0; i < size && i < kMaxMacFieldSize; ++i)
        out[i] = static_cast<BYTE>(image >> (8 * i));
}

QWORD MacImageFromFieldBytes(const BYTE* bytes, DWORD size)
{
    QWORD image = 0;
    for (DWORD i = 0; i < size && i < kMaxMacFieldSize; ++i)
        image |= static_cast<QWORD>(bytes[i]) << (8 * i);
    return image;
}
} // namespace rv::discover
