// The SRP-6a formulas, shared by the client and the server sessions.
//
// Byte forms, written down here and nowhere else. H is SHA-1, | concatenation, and a digest enters
// a hash as its 20 raw bytes and becomes a number by reading it big-endian.
//   bytes(n)  minimal big-endian bytes of n: no leading zero byte, and no bytes at all for 0
//   PAD(n)    n left-padded with zero bytes to the byte length of N
//   I         user name bytes, may be empty;  P  password bytes (UTF-8);  s  salt, raw bytes
//
//   x  = H(s | H(I | ":" | P))            v = g^x mod N
//   k  = H(bytes(N) | PAD(g))             u = H(PAD(A) | PAD(B))
//   A  = g^a mod N                        B = (k*v + g^b) mod N        a, b: 256 random bits
//   client S = (B - k*g^x)^(a + u*x) mod N, with B - k*g^x reduced into [0, N)
//   server S = (A * v^u)^b mod N
//   K  = SHA_Interleave(bytes(S)), 40 bytes (RFC 2945): drop the first byte if bytes(S) has odd
//        length, hash the even-indexed and the odd-indexed bytes apart, interleave the digests
//   M1 = H(H(bytes(N)) XOR H(bytes(g)) | H(I) | s | bytes(A) | bytes(B) | K)
//   M2 = H(bytes(A) | M1 | K)
//
// A peer's A or B must lie in [1, N): a value that is 0 mod N fixes S to 0 whatever the password,
// and a value of N or more is not one an honest peer computes. A zero u is refused as well: it takes
// v^u out of the server's S, so that a client holding a stolen v but not the password would pass.
// All of these are BadValue.
//
// Every exponentiation runs in constant time (BN_mod_exp_mont_consttime), and so do the products
// and sums that touch a secret: k*v is one Montgomery multiplication by k in Montgomery form, and
// B - k*g^x is taken as B + (N - k*g^x) with a constant-time modular addition.
#pragma once

#include "platform/srp/big_int.h"
#include "platform/srp/secret_bytes.h"
#include "platform/srp/srp_result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <openssl/types.h>
#include <span>
#include <string_view>
#include <vector>

// Returns from the calling function unless expr gives SrpResult::Ok.
#define QLSRP_TRY(expr)                                                                                      \
    do                                                                                                       \
    {                                                                                                        \
        if (::srp::SrpResult qlsrpResult_ = (expr); qlsrpResult_ != ::srp::SrpResult::Ok)                    \
            return qlsrpResult_;                                                                             \
    } while (0)

namespace srp
{
constexpr std::size_t kDigestSize = 20; // SHA-1
constexpr std::size_t kKeySize = 40;    // K
constexpr std::size_t kSecretSize = 32; // a and b

using Digest = std::array<uint8_t, kDigestSize>;

// Runs body, turning an allocation failure into OutOfMemory so that nothing throws out of the API.
template <class Body> SrpResult Guarded(Body&& body) noexcept
{
    try
    {
        return body();
    }
    catch (const std::bad_alloc&)
    {
        return SrpResult::OutOfMemory;
    }
}

// OutOfMemory unless every integer got its first allocation.
template <class... Ints> SrpResult Allocated(const Ints&... ints) noexcept
{
    return (ints.IsValid() && ...) ? SrpResult::Ok : SrpResult::OutOfMemory;
}

inline std::span<const uint8_t> AsBytes(std::string_view text) noexcept
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// N, g and k of one group, in the form the formulas use. Read-only once loaded, so that sessions
// on several threads can share one.
struct SGroupNumbers
{
    std::size_t index = 0;
    std::size_t modulusBytes = 0; // the width of PAD
    CBigInt N;
    CBigInt g;
    CBigInt k;
    CBigInt kMont; // k * R mod N, R the Montgomery radix of N
    MontContext mont;
};

SrpResult LoadGroupNumbers(std::size_t index, SGroupNumbers& group) noexcept;

// OutOfMemory also stands for a failure inside OpenSSL's digest code.
SrpResult Sha1(std::initializer_list<std::span<const uint8_t>> parts,
               std::span<uint8_t, kDigestSize> out) noexcept;

// size bytes from the public generator of the library context (null: OpenSSL's default one), for
// values that are sent, such as the salt; OutOfMemory when it fails.
SrpResult RandomBytes(OSSL_LIB_CTX* library, std::size_t size, SecretBytes& out) noexcept;

// The secret exponent a or b: forced when a test has set one (forced is wiped then), else
// kSecretSize bytes from the private generator of the library context.
SrpResult ChooseSecret(OSSL_LIB_CTX* library, SecretBytes& forced, CBigInt& secret) noexcept;

SrpResult ComputeX(std::span<const uint8_t> salt, std::string_view user, std::span<const uint8_t> password,
                   CBigInt& x) noexcept;
SrpResult ComputeVerifier(const SGroupNumbers& group, const CBigInt& x, CBigInt& v) noexcept;
SrpResult ComputeU(const SGroupNumbers& group, const CBigInt& A, const CBigInt& B, CBigInt& u) noexcept;

// BadValue unless 0 < value < N.
SrpResult CheckPeerPublic(const SGroupNumbers& group, const CBigInt& value) noexcept;

SrpResult ComputeClientPublic(const SGroupNumbers& group, const CBigInt& a, CBigInt& A) noexcept;
SrpResult ComputeServerPublic(const SGroupNumbers& group, const CBigInt& v, const CBigInt& b,
                              CBigInt& B) noexcept;
SrpResult ComputeClientPremaster(const SGroupNumbers& group, const CBigInt& B, const CBigInt& x,
                                 const CBigInt& a, const CBigInt& u, CBigInt& S) noexcept;
SrpResult ComputeServerPremaster(const SGroupNumbers& group, const CBigInt& A, const CBigInt& v,
                                 const CBigInt& u, const CBigInt& b, CBigInt& S) noexcept;

// SHA_Interleave of the given big-endian bytes; leading zero bytes are skipped first.
SrpResult InterleaveHash(std::span<const uint8_t> bigEndian, SecretBytes& key) noexcept;
SrpResult ComputeSessionKey(const CBigInt& S, SecretBytes& key) noexcept;

SrpResult ComputeClientProof(const SGroupNumbers& group, std::string_view user, std::span<const uint8_t> salt,
                             const CBigInt& A, const CBigInt& B, std::span<const uint8_t> key,
                             std::vector<uint8_t>& M1) noexcept;
SrpResult ComputeServerProof(const CBigInt& A, std::span<const uint8_t> M1, std::span<const uint8_t> key,
                             std::vector<uint8_t>& M2) noexcept;
} // namespace srp
