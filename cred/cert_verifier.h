// What the TLS set-up hands to the certificate-verification callback as its argument: the
// connection context, which checks the peer's one certificate against the trust list.
#pragma once

#include <openssl/x509.h>

namespace rsabsafe_lib::sslc_lib
{
class ICertVerifier
{
public:
    virtual bool VerifyCert(X509* certificate) = 0;

protected:
    ~ICertVerifier() = default;
};
} // namespace rsabsafe_lib::sslc_lib
