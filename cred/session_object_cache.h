// Client TLS sessions kept decoded beside their stored bytes: decoding a stored session (the
// peer's certificate and its public key inside it) was a large part of a client's TLS set-up.
// A session is remembered as a copy of its own when it is stored, and handed out again, as a
// further copy, only for exactly the bytes it was stored as; any other bytes are decoded. The
// copies hold a session's master secret, as the store's entries do; a freed session wipes it.
#pragma once

#include "platform/win/win_types.h"

#include <openssl/ssl.h>

#include <cstddef>

namespace rsabsafe_lib::sslc_lib
{
class CSessionObjectCache
{
public:
    // The sessions remembered at most; the oldest goes first.
    static constexpr size_t kCapacity = 8;

    // Keeps a copy of session under der, its encoding, replacing what der had.
    static void Remember(const BYTE* der, size_t size, SSL_SESSION* session);
    // A session of the caller's own (SSL_SESSION_free it) that der encodes: a copy of the
    // remembered one, else the decoded bytes; NULL when they are no session.
    static SSL_SESSION* Get(const BYTE* der, size_t size);
    // Forgets every remembered session.
    static void Clear();
};
} // namespace rsabsafe_lib::sslc_lib
