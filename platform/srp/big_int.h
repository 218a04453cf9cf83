// RAII owner of one OpenSSL big number. Every number is freed with BN_clear_free, since most of
// the numbers here are secrets or derived from them; a secret one also comes from the secure
// heap (when the host has set one up) and carries BN_FLG_CONSTTIME.
#pragma once

#include "platform/srp/srp_result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <openssl/bn.h>
#include <span>

namespace srp
{
struct SSecret
{
};
inline constexpr SSecret kSecret{};

class CBigInt
{
public:
    CBigInt() noexcept;
    explicit CBigInt(SSecret) noexcept;
    ~CBigInt();
    CBigInt(const CBigInt&) = delete;
    CBigInt& operator=(const CBigInt&) = delete;

    // False when the allocation failed; the number must not be used then.
    bool IsValid() const noexcept { return m_value != nullptr; }
    BIGNUM* Get() noexcept { return m_value; }
    const BIGNUM* Get() const noexcept { return m_value; }

    bool IsZero() const noexcept { return BN_is_zero(m_value) == 1; }
    // Length of the minimal big-endian form; zero has none.
    std::size_t ByteSize() const noexcept { return static_cast<std::size_t>(BN_num_bytes(m_value)); }

    // Keeps OpenSSL on its constant-time paths wherever this number goes.
    void MarkSecret() noexcept { BN_set_flags(m_value, BN_FLG_CONSTTIME); }

    SrpResult SetBytes(std::span<const uint8_t> bigEndian) noexcept;
    SrpResult SetHex(const char* hex) noexcept;
    SrpResult SetU32(uint32_t value) noexcept;

    // Writes the big-endian form into out, left-padded with zeros to out.size().
    // BadValue when the value needs more bytes than that.
    SrpResult WritePadded(std::span<uint8_t> out) const noexcept;

    // The big-endian form in a fresh vector, minimal when padTo is 0.
    template <class Bytes> SrpResult ToBytes(Bytes& out, std::size_t padTo = 0) const noexcept
    {
        std::size_t size = ByteSize();
        if (padTo != 0 && size > padTo)
            return SrpResult::BadValue;
        try
        {
            Bytes bytes(padTo != 0 ? padTo : size);
            SrpResult result = WritePadded(bytes);
            if (result == SrpResult::Ok)
                out.swap(bytes);
            return result;
        }
        catch (...)
        {
            return SrpResult::OutOfMemory;
        }
    }

    // Zeroes every allocated word; the number reads as 0 afterwards.
    void Wipe() noexcept;

private:
    BIGNUM* m_value = nullptr;
};

struct SBnContextFree
{
    void operator()(BN_CTX* context) const noexcept { BN_CTX_free(context); }
};
using BnContext = std::unique_ptr<BN_CTX, SBnContextFree>;

// Scratch space for arithmetic on secrets: its numbers come from the secure heap and are wiped
// when it is freed. Null when it cannot be allocated.
inline BnContext NewSecretContext() noexcept
{
    return BnContext(BN_CTX_secure_new());
}

struct SMontContextFree
{
    void operator()(BN_MONT_CTX* context) const noexcept { BN_MONT_CTX_free(context); }
};
using MontContext = std::unique_ptr<BN_MONT_CTX, SMontContextFree>;
} // namespace srp
