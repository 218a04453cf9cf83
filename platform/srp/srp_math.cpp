/*
 * Does the SRP-6a arithmetic and hashing for both sides of an exchange. LoadGroupNumbers prepares
 * N, g, k and the Montgomery data that the later functions read. An exchange then goes from the
 * public values through CheckPeerPublic and u to the premaster S, the session key and the two
 * proofs. The functions keep no state between calls and expect numbers that are already allocated
 * and, for peer values, checked. Inputs to k and u are padded to the length of N, while the proofs
 * hash minimal forms.
 */
#include "platform/srp/srp_math.h"

#include "platform/srp/srp_group.h"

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

// Reads the digest as a big-endian number, so k, u and x are all below 2^160. The digest is wiped
// each time because x passes through here, although k and u are not secret.
SrpResult HashToInt(std::initializer_list<std::span<const uint8_t>> parts, CBigInt& out) noexcept
{
    SSecretDigest digest;
    QLSRP_TRY(Sha1(parts, digest.bytes));
    return out.SetBytes(digest.bytes);
}

// Every failure of OpenSSL's arithmetic on valid operands is an allocation failure.
SrpResult Bn(int status) noexcept
{
    return status == 1 ? SrpResult::Ok : SrpResult::OutOfMemory;
}

// base^exponent mod N in constant time, on the group's Montgomery context.
SrpResult ExpModN(const SGroupNumbers& group, const CBigInt& base, const CBigInt& exponent, CBigInt& out,
                  BN_CTX* context) noexcept
{
    return Bn(BN_mod_exp_mont_consttime(out.Get(), base.Get(), exponent.Get(), group.N.Get(), context,
                                        group.mont.get()));
}

// k*value mod N for value in [0, N): one Montgomery multiplication, no division on the value.
SrpResult TimesK(const SGroupNumbers& group, const CBigInt& value, CBigInt& out, BN_CTX* context) noexcept
{
    // The multiplication yields a*b/R mod N, and kMont is k*R mod N, so R cancels out. For N = 5,
    // R = 8, k = 3 and value = 4, kMont is 4 and 1/R is 2: 4*4*2 = 32 gives 2, the same as 3*4 =
    // 12 mod 5.
    return Bn(BN_mod_mul_montgomery(out.Get(), group.kMont.Get(), value.Get(), group.mont.get(), context));
}
} // namespace

SrpResult LoadGroupNumbers(std::size_t index, SGroupNumbers& group) noexcept
{
    return Guarded(
        [&]
        {
            SrpGroup entry;
            QLSRP_TRY(GetGroup(index, entry));
            QLSRP_TRY(Allocated(group.N, group.g, group.k, group.kMont));
            QLSRP_TRY(group.N.SetBytes(entry.modulus));
            QLSRP_TRY(group.g.SetU32(entry.generator));
            group.index = entry.index;
            group.modulusBytes = entry.modulus.size();

            // k = SHA1(N | padded g). With a 128-byte N, a g of 2 goes in as 127 zero bytes and
            // 02; hashing the single byte would give another k and break agreement with the peer.
            std::vector<uint8_t> paddedG;
            QLSRP_TRY(group.g.ToBytes(paddedG, group.modulusBytes));
            QLSRP_TRY(HashToInt({entry.modulus, paddedG}, group.k));

            // N, g and k are public, so an ordinary context serves here. The functions that handle
            // secrets take theirs from NewSecretContext.
            BnContext context(BN_CTX_new());
            MontContext mont(BN_MONT_CTX_new());
            if (!context || !mont)
                return SrpResult::OutOfMemory;
            QLSRP_TRY(Bn(BN_MONT_CTX_set(mont.get(), group.N.Get(), context.get())));
            QLSRP_TRY(Bn(BN_to_montgomery(group.kMont.Get(), group.k.Get(), mont.get(), context.get())));
            group.mont = std::move(mont);
            return SrpResult::Ok;
        });
}

// Hashes the parts as if they were joined, with no separator or length between them: {"ab", "c"}
// and {"a", "bc"} give the same digest. An empty part adds nothing. Any failure of the digest
// calls is reported as OutOfMemory.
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

SrpResult RandomBytes(OSSL_LIB_CTX* library, std::size_t size, SecretBytes& out) noexcept
{
    return Guarded(
        [&]
        {
            SecretBytes bytes(size);
            // Uses the public generator, whereas ChooseSecret uses the private one, so bytes that
            // may be sent openly and secret exponents come from separate generators.
            if (RAND_bytes_ex(library, bytes.data(), size, 0) != 1)
                return SrpResult::OutOfMemory;
            out.swap(bytes);
            return SrpResult::Ok;
        });
}

SrpResult ChooseSecret(OSSL_LIB_CTX* library, SecretBytes& forced, CBigInt& secret) noexcept
{
    return Guarded(
        [&]
        {
            SecretBytes bytes;
            if (forced.empty())
            {
                SecretBytes random(kSecretSize);
                if (RAND_priv_bytes_ex(library, random.data(), random.size(), 0) != 1)
                    return SrpResult::OutOfMemory;
                bytes.swap(random);
            }
            else
            {
                // The swap also empties forced, so a forced secret serves for one call and is
                // wiped together with bytes.
                bytes.swap(forced);
            }
            QLSRP_TRY(secret.SetBytes(bytes));
            secret.MarkSecret();
            return SrpResult::Ok;
        });
}

// x = SHA1(salt | SHA1(user ":" password)), where the inner digest goes in as 20 raw bytes, not as
// hex text. User "al" with password "pw" hashes "al:pw"; an empty user still leaves the colon. Any
// change here would make x disagree with verifiers already made.
SrpResult ComputeX(std::span<const uint8_t> salt, std::string_view user, std::span<const uint8_t> password,
                   CBigInt& x) noexcept
{
    static constexpr uint8_t kColon[] = {':'};
    SSecretDigest inner;
    QLSRP_TRY(Sha1({AsBytes(user), kColon, password}, inner.bytes));
    QLSRP_TRY(HashToInt({salt, inner.bytes}, x));
    x.MarkSecret();
    return SrpResult::Ok;
}

// v = g^x mod N. It fits a later login only if x came from the same salt, user and password.
SrpResult ComputeVerifier(const SGroupNumbers& group, const CBigInt& x, CBigInt& v) noexcept
{
    BnContext context = NewSecretContext();
    if (!context)
        return SrpResult::OutOfMemory;
    QLSRP_TRY(ExpModN(group, group.g, x, v, context.get()));
    v.MarkSecret();
    return SrpResult::Ok;
}

// u = SHA1(padded A | padded B). With a 128-byte N, an A of 127 bytes goes in as 00 and its 127
// bytes, so 256 bytes are hashed in every case. The peer has to pad the same way, or the two sides
// get different u. A value longer than N gives BadValue.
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

// BN_ucmp compares magnitudes and ignores the sign, which is why a negative value needs a test of
// its own.
SrpResult CheckPeerPublic(const SGroupNumbers& group, const CBigInt& value) noexcept
{
    // Below N the value is its own residue, so the zero test covers every multiple of N.
    if (BN_is_negative(value.Get()) || BN_ucmp(value.Get(), group.N.Get()) >= 0 || value.IsZero())
        return SrpResult::BadValue;
    return SrpResult::Ok;
}

// A is sent openly and is not marked secret; the context is a secret one because a passes through
// it.
SrpResult ComputeClientPublic(const SGroupNumbers& group, const CBigInt& a, CBigInt& A) noexcept
{
    BnContext context = NewSecretContext();
    if (!context)
        return SrpResult::OutOfMemory;
    return ExpModN(group, group.g, a, A, context.get());
}

// B = k*v + g^b mod N. v must be below N, as TimesK requires.
SrpResult ComputeServerPublic(const SGroupNumbers& group, const CBigInt& v, const CBigInt& b,
                              CBigInt& B) noexcept
{
    BnContext context = NewSecretContext();
    CBigInt kv(kSecret);
    CBigInt gb(kSecret);
    QLSRP_TRY(Allocated(kv, gb));
    if (!context)
        return SrpResult::OutOfMemory;
    QLSRP_TRY(TimesK(group, v, kv, context.get()));
    QLSRP_TRY(ExpModN(group, group.g, b, gb, context.get()));
    // Subtracts N at most once, which is enough because both terms are already below N: for N =
    // 23, 15 + 20 = 35 gives 12.
    return Bn(BN_mod_add_quick(B.Get(), kv.Get(), gb.Get(), group.N.Get()));
}

// S = (B - k*g^x)^(a + u*x) mod N. With the right password k*g^x equals the server's k*v, which
// leaves g^b as the base. A wrong password raises no error here; it gives another S, and the
// difference shows when the proofs are compared.
SrpResult ComputeClientPremaster(const SGroupNumbers& group, const CBigInt& B, const CBigInt& x,
                                 const CBigInt& a, const CBigInt& u, CBigInt& S) noexcept
{
    BnContext context = NewSecretContext();
    CBigInt gx(kSecret);
    CBigInt kgx(kSecret);
    CBigInt minusKgx(kSecret);
    CBigInt base(kSecret);
    CBigInt exponent(kSecret);
    QLSRP_TRY(Allocated(gx, kgx, minusKgx, base, exponent));
    if (!context)
        return SrpResult::OutOfMemory;
    QLSRP_TRY(ExpModN(group, group.g, x, gx, context.get()));
    QLSRP_TRY(TimesK(group, gx, kgx, context.get()));
    // N - k*g^x lies in (0, N], and B in [0, N): one conditional subtraction in the addition
    // brings the sum into [0, N).
    QLSRP_TRY(Bn(BN_usub(minusKgx.Get(), group.N.Get(), kgx.Get())));
    QLSRP_TRY(Bn(BN_mod_add_quick(base.Get(), B.Get(), minusKgx.Get(), group.N.Get())));
    // The exponent is left unreduced. Reducing it mod N would change the result, since powers of g
    // repeat with the order of g, which divides N - 1 for a prime N.
    QLSRP_TRY(Bn(BN_mul(exponent.Get(), u.Get(), x.Get(), context.get())));
    QLSRP_TRY(Bn(BN_add(exponent.Get(), exponent.Get(), a.Get())));
    QLSRP_TRY(ExpModN(group, base, exponent, S, context.get()));
    S.MarkSecret();
    return SrpResult::Ok;
}

// S = (A * v^u)^b mod N, equal to the client's S because both are g^(b*(a + u*x)). For N = 23, g =
// 5, a = 6, b = 3, x = 4 and u = 2: A = 8, v = 4, the base is 8*16 mod 23 = 13 and 13^3 gives 12;
// the client has 10^14, which is also 12.
SrpResult ComputeServerPremaster(const SGroupNumbers& group, const CBigInt& A, const CBigInt& v,
                                 const CBigInt& u, const CBigInt& b, CBigInt& S) noexcept
{
    BnContext context = NewSecretContext();
    CBigInt vu(kSecret);
    CBigInt montA;
    CBigInt base(kSecret);
    QLSRP_TRY(Allocated(vu, montA, base));
    if (!context)
        return SrpResult::OutOfMemory;
    QLSRP_TRY(ExpModN(group, v, u, vu, context.get()));
    // A in Montgomery form times v^u in the ordinary one gives A*v^u in the ordinary one.
    QLSRP_TRY(Bn(BN_to_montgomery(montA.Get(), A.Get(), group.mont.get(), context.get())));
    QLSRP_TRY(Bn(BN_mod_mul_montgomery(base.Get(), montA.Get(), vu.Get(), group.mont.get(), context.get())));
    QLSRP_TRY(ExpModN(group, base, b, S, context.get()));
    S.MarkSecret();
    return SrpResult::Ok;
}

SrpResult InterleaveHash(std::span<const uint8_t> bigEndian, SecretBytes& key) noexcept
{
    return Guarded(
        [&]
        {
            // Leading zeros go first, and then one more byte if the rest is odd, so that both
            // halves are equally long. 00 00 07 08 09 becomes 07 08 09 and then 08 09, giving even
            // = 08 and odd = 09. The parity has to be taken after the zeros are gone. Input that
            // is empty or all zeros leaves two empty halves, which are still hashed.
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

            // The digests alternate byte by byte, even first, and fill 2 * 20 = 40 bytes; kKeySize
            // has to be twice kDigestSize for this.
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
            // The minimal form is enough, as InterleaveHash would drop leading zeros anyway.
            QLSRP_TRY(S.ToBytes(bytes));
            return InterleaveHash(bytes, key);
        });
}

// M1 = SHA1((SHA1(N) xor SHA1(g)) | SHA1(user) | salt | A | B | key). Both sides must hash the
// same parts in the same order.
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
            // No padding here, not even for g, unlike in k and u. Padding it would change SHA1(g)
            // and with it the proof.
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

// M2 = SHA1(A | M1 | key), with A in minimal form. The client calls this as well, to know which
// answer to expect, so M1 must be the very bytes that were exchanged.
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
