// What the client and the server sessions hold alike: the group, the user's inputs, the
// secret forced by tests and the session key, with the steps that only store or hand them out.
// Each side checks its own state before calling in.
#pragma once

#include "platform/srp/secret_bytes.h"
#include "platform/srp/srp_group_cache.h"
#include "platform/srp/srp_math.h"

#include <cstddef>
#include <cstdint>
#include <openssl/types.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace srp
{
struct SSessionInputs
{
    SharedGroupNumbers group;        // never null once the session is made
    OSSL_LIB_CTX* library = nullptr; // where the random secrets come from; null: OpenSSL's default
    std::string user;
    SecretBytes password;
    bool hasPassword = false;
    std::vector<uint8_t> salt;
    bool hasSalt = false;
    SecretBytes forcedSecret;
    SecretBytes key;

    // Takes the group's shared numbers; the session is not usable unless this succeeds.
    SrpResult Begin(std::size_t groupIndex, OSSL_LIB_CTX* libraryContext) noexcept;
    SrpResult SetUser(std::string_view name) noexcept;
    SrpResult SetPassword(std::string_view text) noexcept;
    SrpResult SetSalt(std::span<const uint8_t> bytes) noexcept;
    // BadValue for an empty secret.
    SrpResult SetForcedSecret(std::span<const uint8_t> secret) noexcept;
    SrpResult CopyKey(std::vector<uint8_t>& out) const noexcept;
    // The secrets both sides drop when a step fails.
    void WipeSecrets() noexcept;
};

// Runs one exchange step: the session moves to next when it succeeds and fails (its secrets
// wiped) when it does not.
template <class State, class Step, class Body>
SrpResult RunStep(State& state, Step next, Body&& body) noexcept
{
    const SrpResult result = Guarded(body);
    if (result != SrpResult::Ok)
        state.Fail();
    else
        state.step = next;
    return result;
}
} // namespace srp
