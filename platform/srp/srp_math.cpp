#include "platform/srp/srp_math.h"

#include "platform/srp/srp_group.h"

#include <climits>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace srp
{
namespace
{
// A digest of secret material, wiped when it leaves scope.
struct SSecretDigest
{
    Digest bytes{};
    ~SSecretDigest() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

SrpResult HashToInt(std::initializer_list<std::span<const uint8_t>> parts, CBigInt& out) noexcept
{
    SSecretDigest digest;
    QLSRP_TRY(Sha1(parts, digest.bytes));
    return out.SetBytes(digest.bytes);
}

SrpResult Mp(mp_err error) noexcept
{
    return FromMpError(error);
}
} // namespace

SrpResult LoadGroupNumbers(std::size_t index, SGroupNumbers& group) noexcept
{
    return Guarded(
        [&]
        {
            SrpGroup entry;
            QLSRP_TRY(GetGroup(index, entry));
            QLSRP_TRY(Allocated(group.N, group.g, group.k));
            QLSRP_TRY(group.N.SetBytes(entry.modulus));
            group.g.SetU32(entry.generator);
            group.index = entry.index;
            group.modulusBytes = entry.modulus.size();

            std::vector<uint8_t> paddedG;
            QLSRP_TRY(group.g.ToBytes(paddedG, group.modulusBytes));
            return HashToInt({entry.modulus, paddedG}, group.k);
        });
}

SrpResult Sha1(std::initializer_list<std::span<const uint8_t>> parts,
               std::span<uint8_t, kDigestSize> out) noexcept
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1)
        return SrpResult::OutOfMemory;
    for (std::span<const uint8_t> part : parts)
    {
        if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1)
            return SrpResult::OutOfMemory;
    }
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), out.data(), &size) != 1 || size != kDigestSize)
        return SrpResult::OutOfMemory;
    return SrpResult::Ok;
}

SrpResult RandomBytes(std::size_t size, SecretBytes& out) noexcept
{
    if (size > INT_MAX)
        return SrpResult::BadValue;
    return Guarded(
        [&]
        {
            SecretBytes bytes(size);
            if (RAND_bytes(bytes.data(), static_cast<int>(size)) != 1)
                return SrpResult::OutOfMemory;
            out.swap(bytes);
            return SrpResult::Ok;
        });
}

SrpResult ChooseSecret(SecretBytes& forced, CBigInt& secret) noexcept
{
    SecretBytes bytes;
    if (forced.empty())
        QLSRP_TRY(RandomBytes(kSecretSize, bytes));
    else
        bytes.swap(forced);
    return secret.SetBytes(bytes);
}

SrpResult ComputeX(std::span<const uint8_t> salt, std::string_view user, std::span<const uint8_t> password,
                   CBigInt& x) noexcept
{
    static constexpr uint8_t kColon[] = {':'};
    SSecretDigest inner;
    QLSRP_TRY(Sha1({AsBytes(user), kColon, password}, inner.bytes));
    return HashToInt({salt, inner.bytes}, x);
}

SrpResult ComputeVerifier(const SGroupNumbers& group, const CBigInt& x, CBigInt& v) noexcept
{
    return Mp(mp_exptmod(group.g.Get(), x.Get(), group.N.Get(), v.Get()));
}

SrpResult ComputeU(const SGroupNumbers& group, const CBigInt& A, const CBigInt& B, CBigInt& u) noexcept
{
    return Guarded(
        [&]
        {
            std::vector<uint8_t> paddedA;
            std::vector<uint8_t> paddedB;
            QLSRP_TRY(A.ToBytes(paddedA, group.modulusBytes));
            QLSRP_TRY(B.ToBytes(paddedB, group.modulusBytes));
            return HashToInt({paddedA, paddedB}, u);
        });
}

SrpResult CheckPeerPublic(const SGroupNumbers& group, const CBigInt& value) noexcept
{
    // Below N the value is its own residue, so the zero test covers every multiple of N.
    if (mp_cmp(value.Get(), group.N.Get()) != MP_LT || value.IsZero())
        return SrpResult::BadValue;
    return SrpResult::Ok;
}

SrpResult ComputeClientPublic(const SGroupNumbers& group, const CBigInt& a, CBigInt& A) noexcept
{
    return Mp(mp_exptmod(group.g.Get(), a.Get(), group.N.Get(), A.Get()));
}

SrpResult ComputeServerPublic(const SGroupNumbers& group, const CBigInt& v, const CBigInt& b,
                              CBigInt& B) noexcept
{
    CBigInt kv;
    CBigInt gb;
    QLSRP_TRY(Allocated(kv, gb));
    QLSRP_TRY(Mp(mp_mulmod(group.k.Get(), v.Get(), group.N.Get(), kv.Get())));
    QLSRP_TRY(Mp(mp_exptmod(group.g.Get(), b.Get(), group.N.Get(), gb.Get())));
    return Mp(mp_addmod(kv.Get(), gb.Get(), group.N.Get(), B.Get()));
}

SrpResult ComputeClientPremaster(const SGroupNumbers& group, const CBigInt& B, const CBigInt& x,
                                 const CBigInt& a, const CBigInt& u, CBigInt& S) noexcept
{
    CBigInt kv;
    CBigInt base;
    CBigInt exponent;
    QLSRP_TRY(Allocated(kv, base, exponent));
    QLSRP_TRY(ComputeVerifier(group, x, kv));
    QLSRP_TRY(Mp(mp_mulmod(group.k.Get(), kv.Get(), group.N.Get(), kv.Get())));
    // mp_submod leaves the difference in [0, N).
    QLSRP_TRY(Mp(mp_submod(B.Get(), kv.Get(), group.N.Get(), base.Get())));
    QLSRP_TRY(Mp(mp_mul(u.Get(), x.Get(), exponent.Get())));
    QLSRP_TRY(Mp(mp_add(exponent.Get(), a.Get(), exponent.Get())));
    return Mp(mp_exptmod(base.Get(), exponent.Get(), group.N.Get(), S.Get()));
}

SrpResult ComputeServerPremaster(const SGroupNumbers& group, const CBigInt& A, const CBigInt& v,
                                 const CBigInt& u, const CBigInt& b, CBigInt& S) noexcept
{
    CBigInt base;
    QLSRP_TRY(Allocated(base));
    QLSRP_TRY(Mp(mp_exptmod(v.Get(), u.Get(), group.N.Get(), base.Get())));
    QLSRP_TRY(Mp(mp_mulmod(A.Get(), base.Get(), group.N.Get(), base.Get())));
    return Mp(mp_exptmod(base.Get(), b.Get(), group.N.Get(), S.Get()));
}

SrpResult InterleaveHash(std::span<const uint8_t> bigEndian, SecretBytes& key) noexcept
{
    return Guarded(
        [&]
        {
            std::size_t first = 0;
            while (first < bigEndian.size() && bigEndian[first] == 0)
                ++first;
            if ((bigEndian.size() - first) % 2 != 0)
                ++first;
            std::span<const uint8_t> rest = bigEndian.subspan(first);

            std::size_t half = rest.size() / 2;
            SecretBytes even(half);
            SecretBytes odd(half);
            for (std::size_t i = 0; i < half; ++i)
            {
                even[i] = rest[2 * i];
                odd[i] = rest[2 * i + 1];
            }
            SSecretDigest evenDigest;
            SSecretDigest oddDigest;
            QLSRP_TRY(Sha1({even}, evenDigest.bytes));
            QLSRP_TRY(Sha1({odd}, oddDigest.bytes));

            SecretBytes interleaved(kKeySize);
            for (std::size_t i = 0; i < kDigestSize; ++i)
            {
                interleaved[2 * i] = evenDigest.bytes[i];
                interleaved[2 * i + 1] = oddDigest.bytes[i];
            }
            key.swap(interleaved);
            return SrpResult::Ok;
        });
}

SrpResult ComputeSessionKey(const CBigInt& S, SecretBytes& key) noexcept
{
    return Guarded(
        [&]
        {
            SecretBytes bytes;
            QLSRP_TRY(S.ToBytes(bytes));
            return InterleaveHash(bytes, key);
        });
}

SrpResult ComputeClientProof(const SGroupNumbers& group, std::string_view user, std::span<const uint8_t> salt,
                             const CBigInt& A, const CBigInt& B, std::span<const uint8_t> key,
                             std::vector<uint8_t>& M1) noexcept
{
    return Guarded(
        [&]
        {
            std::vector<uint8_t> bytesN;
            std::vector<uint8_t> bytesG;
            std::vector<uint8_t> bytesA;
            std::vector<uint8_t> bytesB;
            QLSRP_TRY(group.N.ToBytes(bytesN));
            QLSRP_TRY(group.g.ToBytes(bytesG));
            QLSRP_TRY(A.ToBytes(bytesA));
            QLSRP_TRY(B.ToBytes(bytesB));

            Digest hashN;
            Digest hashG;
            Digest hashUser;
            QLSRP_TRY(Sha1({bytesN}, hashN));
            QLSRP_TRY(Sha1({bytesG}, hashG));
            QLSRP_TRY(Sha1({AsBytes(user)}, hashUser));
            for (std::size_t i = 0; i < kDigestSize; ++i)
                hashN[i] ^= hashG[i];

            std::vector<uint8_t> proof(kDigestSize);
            QLSRP_TRY(
                Sha1({hashN, hashUser, salt, bytesA, bytesB, key}, std::span<uint8_t, kDigestSize>(proof)));
            M1.swap(proof);
            return SrpResult::Ok;
        });
}

SrpResult ComputeServerProof(const CBigInt& A, std::span<const uint8_t> M1, std::span<const uint8_t> key,
                             std::vector<uint8_t>& M2) noexcept
{
    return Guarded(
        [&]
        {
            std::vector<uint8_t> bytesA;
            QLSRP_TRY(A.ToBytes(bytesA));
            std::vector<uint8_t> proof(kDigestSize);
            QLSRP_TRY(Sha1({bytesA, M1, key}, std::span<uint8_t, kDigestSize>(proof)));
            M2.swap(proof);
            return SrpResult::Ok;
        });
}
} // namespace srp
