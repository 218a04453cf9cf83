// Server side of one SRP-6a exchange (formulas and byte forms in srp_math.h).
//
//   Init(group); SetUser; SetPassword; GenerateSalt or SetSalt; ComputeB -> send s and B
//   VerifyClientProof(A and M1 from the client) -> send M2; GetKey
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
class CSrpServer
{
public:
    CSrpServer() noexcept;
    ~CSrpServer();
    CSrpServer(CSrpServer&& other) noexcept;
    CSrpServer& operator=(CSrpServer&& other) noexcept;

    // First call, once. UnknownGroup for an index outside the group table. The secret exponent
    // comes from the private random generator of library (null: OpenSSL's default context).
    SrpResult Init(std::size_t groupIndex, OSSL_LIB_CTX* library = nullptr) noexcept;

    // Allowed until ComputeB. The user name may be empty; the password is UTF-8.
    SrpResult SetUser(std::string_view user) noexcept;
    SrpResult SetPassword(std::string_view password) noexcept;
    SrpResult SetSalt(std::span<const uint8_t> salt) noexcept;
    // A fresh random salt of size bytes (at least one), kept and returned.
    SrpResult GenerateSalt(std::size_t size, std::vector<uint8_t>& salt) noexcept;

    // Derives v from the password and gives B = (k*v + g^b) mod N for a fresh random b.
    // Needs the password and the salt first; the password is wiped once v is known.
    SrpResult ComputeB(std::vector<uint8_t>& B) noexcept;
    // Takes the client's A and M1; gives M2 when M1 verifies, ProofFailed when it does not.
    // BadValue when A is 0 mod N (empty included) or not below N, or when u comes out 0.
    SrpResult VerifyClientProof(std::span<const uint8_t> A, std::span<const uint8_t> M1,
                                std::vector<uint8_t>& M2) noexcept;

    // The 40-byte session key K, once the client's proof has verified.
    SrpResult GetKey(std::vector<uint8_t>& key) const noexcept;

    // Tests only: ComputeB uses this b (big-endian) instead of a random one. Before ComputeB.
    SrpResult SetSecretForTesting(std::span<const uint8_t> b) noexcept;

private:
    struct SState;
    std::unique_ptr<SState> m_state;
};
} // namespace srp
