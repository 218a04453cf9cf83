// Outcome of every operation of the SRP library; nothing in it throws.
#pragma once

namespace srp
{
enum class SrpResult
{
    Ok,
    UnknownGroup, // group index outside the table
    BadValue,     // a peer value (A, B) or a derived u that must be refused, or a malformed input
    ProofFailed,  // the peer's proof does not match: wrong password or a tampered exchange
    OutOfMemory,
    BadState // call out of order, or on a session that has already failed
};

const char* ToString(SrpResult result) noexcept;
} // namespace srp
