// RAII owner of one LibTomMath integer. The digits are wiped before they are freed, since most
// of the integers here are secrets or derived from them.
#pragma once

#include "platform/srp/srp_result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <tommath.h>

namespace srp
{
// Maps a LibTomMath error onto the library's results.
inline SrpResult FromMpError(mp_err error) noexcept
{
    if (error == MP_OKAY)
        return SrpResult::Ok;
    return error == MP_MEM ? SrpResult::OutOfMemory : SrpResult::BadValue;
}

class CBigInt
{
public:
    CBigInt() noexcept;
    ~CBigInt();
    CBigInt(const CBigInt&) = delete;
    CBigInt& operator=(const CBigInt&) = delete;

    // False when the first allocation failed; the integer must not be used then.
    bool IsValid() const noexcept { return m_valid; }
    mp_int* Get() noexcept { return &m_value; }
    const mp_int* Get() const noexcept { return &m_value; }

    bool IsZero() const noexcept { return mp_iszero(&m_value) == MP_YES; }
    // Length of the minimal big-endian form; zero has none.
    std::size_t ByteSize() const noexcept { return mp_ubin_size(&m_value); }

    SrpResult SetBytes(std::span<const uint8_t> bigEndian) noexcept;
    SrpResult SetHex(const char* hex) noexcept;
    void SetU32(uint32_t value) noexcept { mp_set_u32(&m_value, value); }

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

    // Zeroes every allocated digit; the integer reads as 0 afterwards.
    void Wipe() noexcept;

private:
    mp_int m_value{};
    bool m_valid = false;
};
} // namespace srp
