#include "platform/srp/srp_server.h"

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
enum class EStep
{
    Ready,      // group chosen
    PublicSent, // v and B computed
    Verified,
    Failed
};
} // namespace

struct CSrpServer::SState : SSessionInputs
{
    CBigInt v{kSecret};
    CBigInt b{kSecret};
    CBigInt B;
    EStep step = EStep::Ready;

    void Fail() noexcept
    {
        step = EStep::Failed;
        WipeSecrets();
        v.Wipe();
        b.Wipe();
    }

    SrpResult MakePublic(std::vector<uint8_t>& out)
    {
        CBigInt x(kSecret);
        QLSRP_TRY(Allocated(x));
        QLSRP_TRY(ComputeX(salt, user, password, x));
        Wipe(password);
        QLSRP_TRY(ComputeVerifier(*group, x, v));
        QLSRP_TRY(ChooseSecret(library, forcedSecret, b));
        QLSRP_TRY(ComputeServerPublic(*group, v, b, B));
        return B.ToBytes(out);
    }

    SrpResult Verify(std::span<const uint8_t> bytesA, std::span<const uint8_t> M1, std::vector<uint8_t>& M2)
    {
        CBigInt A;
        CBigInt u;
        CBigInt S(kSecret);
        QLSRP_TRY(Allocated(A, u, S));
        QLSRP_TRY(A.SetBytes(bytesA));
        QLSRP_TRY(CheckPeerPublic(*group, A));
        QLSRP_TRY(ComputeU(*group, A, B, u));
        if (u.IsZero())
            return SrpResult::BadValue;
        QLSRP_TRY(ComputeServerPremaster(*group, A, v, u, b, S));
        v.Wipe();
        b.Wipe();
        QLSRP_TRY(ComputeSessionKey(S, key));

        std::vector<uint8_t> expected;
        QLSRP_TRY(ComputeClientProof(*group, user, salt, A, B, key, expected));
        if (M1.size() != expected.size() || CRYPTO_memcmp(M1.data(), expected.data(), expected.size()) != 0)
            return SrpResult::ProofFailed;
        return ComputeServerProof(A, M1, key, M2);
    }
};

CSrpServer::CSrpServer() noexcept = default;
CSrpServer::~CSrpServer() = default;
CSrpServer::CSrpServer(CSrpServer&& other) noexcept = default;
CSrpServer& CSrpServer::operator=(CSrpServer&& other) noexcept = default;

SrpResult CSrpServer::Init(std::size_t groupIndex, OSSL_LIB_CTX* library) noexcept
{
    if (m_state)
        return SrpResult::BadState;
    return Guarded(
        [&]
        {
            auto state = std::make_unique<SState>();
            QLSRP_TRY(Allocated(state->v, state->b, state->B));
            QLSRP_TRY(state->Begin(groupIndex, library));
            m_state = std::move(state);
            return SrpResult::Ok;
        });
}

SrpResult CSrpServer::SetUser(std::string_view user) noexcept
{
    if (!m_state || m_state->step != EStep::Ready)
        return SrpResult::BadState;
    return m_state->SetUser(user);
}

SrpResult CSrpServer::SetPassword(std::string_view password) noexcept
{
    if (!m_state || m_state->step != EStep::Ready)
        return SrpResult::BadState;
    return m_state->SetPassword(password);
}

SrpResult CSrpServer::SetSalt(std::span<const uint8_t> salt) noexcept
{
    if (!m_state || m_state->step != EStep::Ready)
        return SrpResult::BadState;
    return m_state->SetSalt(salt);
}

SrpResult CSrpServer::GenerateSalt(std::size_t size, std::vector<uint8_t>& salt) noexcept
{
    if (!m_state || m_state->step != EStep::Ready)
        return SrpResult::BadState;
    if (size == 0)
        return SrpResult::BadValue;
    return Guarded(
        [&]
        {
            SecretBytes random;
            QLSRP_TRY(RandomBytes(m_state->library, size, random));
            std::vector<uint8_t> fresh(random.begin(), random.end());
            std::vector<uint8_t> copy = fresh;
            m_state->salt.swap(fresh);
            m_state->hasSalt = true;
            salt.swap(copy);
            return SrpResult::Ok;
        });
}

SrpResult CSrpServer::SetSecretForTesting(std::span<const uint8_t> b) noexcept
{
    if (!m_state || m_state->step != EStep::Ready)
        return SrpResult::BadState;
    return m_state->SetForcedSecret(b);
}

SrpResult CSrpServer::ComputeB(std::vector<uint8_t>& B) noexcept
{
    if (!m_state || m_state->step != EStep::Ready || !m_state->hasPassword || !m_state->hasSalt)
        return SrpResult::BadState;
    return RunStep(*m_state, EStep::PublicSent, [&] { return m_state->MakePublic(B); });
}

SrpResult CSrpServer::VerifyClientProof(std::span<const uint8_t> A, std::span<const uint8_t> M1,
                                        std::vector<uint8_t>& M2) noexcept
{
    if (!m_state || m_state->step != EStep::PublicSent)
        return SrpResult::BadState;
    return RunStep(*m_state, EStep::Verified, [&] { return m_state->Verify(A, M1, M2); });
}

SrpResult CSrpServer::GetKey(std::vector<uint8_t>& key) const noexcept
{
    if (!m_state || m_state->step != EStep::Verified)
        return SrpResult::BadState;
    return m_state->CopyKey(key);
}
} // namespace srp
