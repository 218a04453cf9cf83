/*
 * Creates, converts and clears one OpenSSL number and turns OpenSSL's return values into SrpResult
 * codes. The constructors cannot report a failed allocation, so IsValid has to be checked before
 * the number is used. Bytes are big-endian both ways, and WritePadded puts back the leading zeros
 * that a number does not keep.
 */
#include "platform/srp/big_int.h"

#include <climits>

namespace srp
{
CBigInt::CBigInt() noexcept : m_value(BN_new()) {}

CBigInt::CBigInt(SSecret) noexcept : m_value(BN_secure_new())
{
    if (m_value != nullptr)
        MarkSecret();
}

CBigInt::~CBigInt()
{
    BN_clear_free(m_value);
}

SrpResult CBigInt::SetBytes(std::span<const uint8_t> bigEndian) noexcept
{
    if (bigEndian.size() > INT_MAX)
        return SrpResult::BadValue;
    if (bigEndian.empty())
    {
        BN_zero(m_value);
        return SrpResult::Ok;
    }
    if (BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), m_value) == nullptr)
        return SrpResult::OutOfMemory;
    return SrpResult::Ok;
}

SrpResult CBigInt::SetHex(const char* hex) noexcept
{
    if (hex == nullptr || *hex == '\0')
        return SrpResult::BadValue;
    // Gives the number of digits it read, 0 when it could not allocate.
    const int digits = BN_hex2bn(&m_value, hex);
    if (digits == 0)
        return SrpResult::OutOfMemory;
    // Refuses trailing text: "12G4" reads 2 digits and hex[2] is 'G'. The number already holds
    // 0x12 by then.
    return hex[digits] == '\0' ? SrpResult::Ok : SrpResult::BadValue;
}

SrpResult CBigInt::SetU32(uint32_t value) noexcept
{
    return BN_set_word(m_value, value) == 1 ? SrpResult::Ok : SrpResult::OutOfMemory;
}

SrpResult CBigInt::WritePadded(std::span<uint8_t> out) const noexcept
{
    if (out.size() > INT_MAX || ByteSize() > out.size())
        return SrpResult::BadValue;
    // Only zero gets this far with an empty span, as it has no bytes to write.
    if (out.empty())
        return SrpResult::Ok;
    if (BN_bn2binpad(m_value, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
        return SrpResult::BadValue;
    return SrpResult::Ok;
}

void CBigInt::Wipe() noexcept
{
    BN_clear(m_value);
}
} // namespace srp
