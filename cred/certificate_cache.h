// The machine's certificate, decoded once for all TLS contexts: decoding it (its public key
// above all) cost more than the rest of a context's set-up, and each connection makes a
// context of its own. The entry is found by the certificate's bytes, so a renewed
// certificate is decoded afresh and replaces the old one. A certificate holds no secret.
#pragma once

#include "platform/win/win_types.h"

#include <openssl/x509.h>

#include <cstddef>

namespace rsabsafe_lib::sslc_lib
{
class CCertificateCache
{
public:
    // A new reference (X509_free it) to the certificate that der encodes, decoded in the
    // component's library context; NULL when the bytes are no certificate.
    static X509* Get(const BYTE* der, size_t size);
};
} // namespace rsabsafe_lib::sslc_lib
