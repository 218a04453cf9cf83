/*
 * Runs the client half of the exchange as a state machine that moves one way. ComputeA turns a
 * secret a into A; ComputeProof turns the server's B into S, the session key and M1, and also
 * works out the M2 it expects back. VerifyServerProof compares against that value, and only then
 * does GetKey give the key out. All of it lives in one SState, whose step is checked at each entry
 * before anything is changed.
 */
#include "platform/srp/srp_client.h"

#include "platform/srp/big_int.h"
#include "platform/srp/secret_bytes.h"
#include "platform/srp/srp_math.h"
#include "platform/srp/srp_session.h"

#include <openssl/crypto.h>
#include <string>

namespace srp
{
namespace
{
// No method leads out of Verified or Failed, so a finished session cannot be started again.
enum class EStep
{
    Ready,      // group chosen
    PublicSent, // A computed
    ProofSent,  // M1 computed, M2 expected
    Verified,
    Failed
};
} // namespace

struct CSrpClient::SState : SSessionInputs
{
    CBigInt a{kSecret};
    CBigInt A;
    // Computed in Prove, while A, M1 and the key are at hand, and kept for VerifyServerProof.
    SecretBytes expectedM2;
    EStep step = EStep::Ready;

    // A depends on the group and a alone, so the user, password and salt may still change after it
    // has been sent.
    bool CanSet() const noexcept { return step == EStep::Ready || step == EStep::PublicSent; }

    void Fail() noexcept
    {
        step = EStep::Failed;
        WipeSecrets();
        Wipe(expectedM2);
        a.Wipe();
    }

    SrpResult MakePublic(std::vector<uint8_t>& out)
    {
        QLSRP_TRY(ChooseSecret(library, forcedSecret, a));
        QLSRP_TRY(ComputeClientPublic(*group, a, A));
        return A.ToBytes(out);
    }

    SrpResult Prove(std::span<const uint8_t> bytesB, std::vector<uint8_t>& M1)
    {
        CBigInt B;
        CBigInt u;
        CBigInt x(kSecret);
        CBigInt S(kSecret);
        QLSRP_TRY(Allocated(B, u, x, S));
        QLSRP_TRY(B.SetBytes(bytesB));
        // Comes before the premaster, whose modular addition needs a B that is already below N.
        QLSRP_TRY(CheckPeerPublic(*group, B));
        QLSRP_TRY(ComputeU(*group, A, B, u));
        // With u = 0 the exponent a + u*x would be just a, and the password would drop out of it.
        if (u.IsZero())
            return SrpResult::BadValue;
        QLSRP_TRY(ComputeX(salt, user, password, x));
        // From here x stands in for the password. Each secret is wiped once its last use is past,
        // as a is below.
        Wipe(password);
        QLSRP_TRY(ComputeClientPremaster(*group, B, x, a, u, S));
        a.Wipe();
        QLSRP_TRY(ComputeSessionKey(S, key));
        std::vector<uint8_t> proof;
        QLSRP_TRY(ComputeClientProof(*group, user, salt, A, B, key, proof));
        std::vector<uint8_t> serverProof;
        QLSRP_TRY(ComputeServerProof(A, proof, key, serverProof));
        expectedM2.assign(serverProof.begin(), serverProof.end());
        // Handed over last, so a failure on the way leaves the caller's vector as it was.
        M1.swap(proof);
        return SrpResult::Ok;
    }
};

CSrpClient::CSrpClient() noexcept = default;
CSrpClient::~CSrpClient() = default;
CSrpClient::CSrpClient(CSrpClient&& other) noexcept = default;
CSrpClient& CSrpClient::operator=(CSrpClient&& other) noexcept = default;

SrpResult CSrpClient::Init(std::size_t groupIndex, OSSL_LIB_CTX* library) noexcept
{
    // A failed session still has its state, so it is refused here too.
    if (m_state)
        return SrpResult::BadState;
    return Guarded(
        [&]
        {
            // Built on the side and stored only when complete; after a failed Init m_state is
            // still null and Init can be tried again.
            auto state = std::make_unique<SState>();
            QLSRP_TRY(Allocated(state->a, state->A));
            QLSRP_TRY(state->Begin(groupIndex, library));
            m_state = std::move(state);
            return SrpResult::Ok;
        });
}

SrpResult CSrpClient::SetUser(std::string_view user) noexcept
{
    if (!m_state || !m_state->CanSet())
        return SrpResult::BadState;
    return m_state->SetUser(user);
}

SrpResult CSrpClient::SetPassword(std::string_view password) noexcept
{
    if (!m_state || !m_state->CanSet())
        return SrpResult::BadState;
    return m_state->SetPassword(password);
}

SrpResult CSrpClient::SetSalt(std::span<const uint8_t> salt) noexcept
{
    if (!m_state || !m_state->CanSet())
        return SrpResult::BadState;
    return m_state->SetSalt(salt);
}

SrpResult CSrpClient::SetSecretForTesting(std::span<const uint8_t> a) noexcept
{
    if (!m_state || m_state->step != EStep::Ready)
        return SrpResult::BadState;
    return m_state->SetForcedSecret(a);
}

SrpResult CSrpClient::ComputeA(std::vector<uint8_t>& A) noexcept
{
    if (!m_state || m_state->step != EStep::Ready)
        return SrpResult::BadState;
    return RunStep(*m_state, EStep::PublicSent, [&] { return m_state->MakePublic(A); });
}

SrpResult CSrpClient::ComputeProof(std::span<const uint8_t> B, std::vector<uint8_t>& M1) noexcept
{
    if (!m_state || m_state->step != EStep::PublicSent || !m_state->hasPassword || !m_state->hasSalt)
        return SrpResult::BadState;
    return RunStep(*m_state, EStep::ProofSent, [&] { return m_state->Prove(B, M1); });
}

SrpResult CSrpClient::VerifyServerProof(std::span<const uint8_t> M2) noexcept
{
    if (!m_state || m_state->step != EStep::ProofSent)
        return SrpResult::BadState;
    const SecretBytes& expected = m_state->expectedM2;
    // The length is compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // sides. Its running time does not depend on where the bytes differ.
    if (M2.size() != expected.size() || CRYPTO_memcmp(M2.data(), expected.data(), expected.size()) != 0)
    {
        // One wrong proof ends the session, so M2 cannot be tried twice against the same exchange.
        m_state->Fail();
        return SrpResult::ProofFailed;
    }
    Wipe(m_state->expectedM2);
    m_state->step = EStep::Verified;
    return SrpResult::Ok;
}

SrpResult CSrpClient::GetKey(std::vector<uint8_t>& key) const noexcept
{
    if (!m_state || m_state->step != EStep::Verified)
        return SrpResult::BadState;
    return m_state->CopyKey(key);
}
} // namespace srp
