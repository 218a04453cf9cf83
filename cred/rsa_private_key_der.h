// The DER of an RSA private key, read and written here rather than by the toolkit's encoders
// and decoders: those pass the key through buffers of their own that they free without
// wiping. Only the one form the component makes is accepted, in canonical DER:
//
//     PrivateKeyInfo ::= SEQUENCE { INTEGER 0, SEQUENCE { rsaEncryption, NULL }, OCTET STRING }
//     RSAPrivateKey  ::= SEQUENCE { INTEGER 0, n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p }
//
// Every length and every integer in its shortest form, nothing before, after or inside that
// the structure does not name (no attributes, no further primes). A strict read is as good
// as re-encoding the key and comparing, without making that second copy of it.
#pragma once

#include "core/secure_bytes.h"

#include <span>

namespace rsabsafe_lib::crypto_lib
{
// The numbers of an RSA private key as big-endian magnitudes (no leading zero bytes), viewing
// the bytes they were read from or will be written from.
struct SRsaPrivateNumbers
{
    std::span<const BYTE> n, e, d, p, q, dp, dq, qinv;
};

// Reads exactly der as a PrivateKeyInfo; rsaPrivateKey views the RSAPrivateKey inside it.
bool ReadPrivateKeyInfo(std::span<const BYTE> der, SRsaPrivateNumbers& numbers,
                        std::span<const BYTE>& rsaPrivateKey);
// Reads exactly der as an RSAPrivateKey.
bool ReadRsaPrivateKey(std::span<const BYTE> der, SRsaPrivateNumbers& numbers);

// The PrivateKeyInfo of numbers, in out (which wipes its storage when it goes). out is
// sized once, so that no partial copy is left behind by growth.
bool WritePrivateKeyInfo(const SRsaPrivateNumbers& numbers, rv::CSecureBytes& out);

// Whether the numbers are one consistent key: n = pq, d mod (p-1) and d mod (q-1) as given,
// both inverses of e, and q^-1 mod p as given. The arithmetic runs on the toolkit's secure
// big numbers, which are wiped when they are freed.
bool AreConsistent(const SRsaPrivateNumbers& numbers);
} // namespace rsabsafe_lib::crypto_lib
