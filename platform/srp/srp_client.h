// Client side of one SRP-6a exchange (formulas and byte forms in srp_math.h).
//
//   Init(group); SetUser; SetPassword; ComputeA -> send A
//   SetSalt(s from the server); ComputeProof(B from the server) -> send M1
//   VerifyServerProof(M2 from the server); GetKey
//
// A session is used once. When a step fails with BadValue, ProofFailed or OutOfMemory its secrets
// are wiped and every later call gives BadState; a call out of order gives BadState and changes
// nothing.
#pragma once

#include "platform/srp/srp_result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <openssl/types.h>
#include <span>
#include <string_view>
#include <vector>

namespace srp
{
class CSrpClient
{
public:
    CSrpClient() noexcept;
    ~CSrpClient();
    CSrpClient(CSrpClient&& other) noexcept;
    CSrpClient& operator=(CSrpClient&& other) noexcept;

    // First call, once. UnknownGroup for an index outside the group table. The secret exponent
    // comes from the private random generator of library (null: OpenSSL's default context).
    SrpResult Init(std::size_t groupIndex, OSSL_LIB_CTX* library = nullptr) noexcept;

    // Allowed until ComputeProof. The user name may be empty; the password is UTF-8.
    SrpResult SetUser(std::string_view user) noexcept;
    SrpResult SetPassword(std::string_view password) noexcept;
    SrpResult SetSalt(std::span<const uint8_t> salt) noexcept;

    // A = g^a mod N for a fresh random a, big-endian.
    SrpResult ComputeA(std::vector<uint8_t>& A) noexcept;
    // Takes the server's B and gives M1. Needs ComputeA, the password and the salt first.
    // BadValue when B is 0 mod N or not below N, or when u comes out 0.
    SrpResult ComputeProof(std::span<const uint8_t> B, std::vector<uint8_t>& M1) noexcept;
    // ProofFailed when M2 is not the one the server must send for this exchange.
    SrpResult VerifyServerProof(std::span<const uint8_t> M2) noexcept;

    // The 40-byte session key K, once the server's proof has verified.
    SrpResult GetKey(std::vector<uint8_t>& key) const noexcept;

    // Tests only: ComputeA uses this a (big-endian) instead of a random one. Before ComputeA.
    SrpResult SetSecretForTesting(std::span<const uint8_t> a) noexcept;

private:
    struct SState;
    std::unique_ptr<SState> m_state;
};
} // namespace srp
