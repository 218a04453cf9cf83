// Holders of the TLS toolkit's objects (OpenSSL's SSL layer): the library context in which
// TLS contexts are made, time objects, TLS contexts and TLS connections.
#pragma once

#include "cred/wrapper.h"
#include "platform/win/win_types.h"

#include <openssl/asn1.h>
#include <openssl/ssl.h>

namespace rsabsafe_lib::sslc_lib
{
namespace detail
{
void FreeLibraryContext(OSSL_LIB_CTX* context);
} // namespace detail

// The TLS library context: the component's library context (see toolkit_library.h).
class CLibraryContext : public CWrapper<OSSL_LIB_CTX, detail::FreeLibraryContext>
{
public:
    // id is offered as information of type 2, which this toolkit does not keep.
    bool Initialize(DWORD id);
};

class CRTime : public CWrapper<ASN1_TIME, ASN1_TIME_free>
{
public:
    bool Initialize();
};

class CSSLContext : public CWrapper<SSL_CTX, SSL_CTX_free>
{
public:
    // A context for method, made in libraryContext (NULL: the component's context).
    bool Initialize(const SSL_METHOD* method, OSSL_LIB_CTX* libraryContext = nullptr);
    // The machine's private key, a PKCS #1 RSAPrivateKey DER, taken by its numbers: the
    // toolkit's own DER decoder would leave copies of the key in freed memory.
    bool UsePrivateKey(const BYTE* rsaPrivateKey, size_t size);
    // The machine's certificate, a DER encoding, decoded once for every context that uses it.
    bool UseCertificate(const BYTE* der, size_t size);
};

class CSSL : public CWrapper<SSL, SSL_free>
{
public:
    bool Initialize(SSL_CTX* context);
};
} // namespace rsabsafe_lib::sslc_lib
