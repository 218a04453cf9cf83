#include "platform/srp/big_int.h"

#include <cstring>
#include <openssl/crypto.h>

namespace srp
{
namespace
{
// Room for a product of two values of the largest group, so that the arithmetic rarely has to
// grow a secret: a reallocation would leave the old digits behind unwiped.
constexpr int kInitialDigits = (2 * 8192 + 64) / MP_DIGIT_BIT + 2;
} // namespace

CBigInt::CBigInt() noexcept
{
    m_valid = mp_init_size(&m_value, kInitialDigits) == MP_OKAY;
    if (!m_valid)
        m_value = mp_int{};
}

CBigInt::~CBigInt()
{
    if (m_valid)
    {
        Wipe();
        mp_clear(&m_value);
    }
}

SrpResult CBigInt::SetBytes(std::span<const uint8_t> bigEndian) noexcept
{
    if (bigEndian.empty())
    {
        mp_zero(&m_value);
        return SrpResult::Ok;
    }
    return FromMpError(mp_from_ubin(&m_value, bigEndian.data(), bigEndian.size()));
}

SrpResult CBigInt::SetHex(const char* hex) noexcept
{
    return FromMpError(mp_read_radix(&m_value, hex, 16));
}

SrpResult CBigInt::WritePadded(std::span<uint8_t> out) const noexcept
{
    std::size_t size = ByteSize();
    if (size > out.size())
        return SrpResult::BadValue;
    std::size_t lead = out.size() - size;
    if (lead != 0)
        std::memset(out.data(), 0, lead);
    if (size == 0)
        return SrpResult::Ok;
    std::size_t written = 0;
    return FromMpError(mp_to_ubin(&m_value, out.data() + lead, size, &written));
}

void CBigInt::Wipe() noexcept
{
    if (m_value.dp != nullptr)
        OPENSSL_cleanse(m_value.dp, sizeof(mp_digit) * static_cast<std::size_t>(m_value.alloc));
    m_value.used = 0;
    m_value.sign = MP_ZPOS;
}
} // namespace srp
