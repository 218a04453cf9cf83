// Process-wide set-up of the TLS toolkit: its library context, the lock array and locking
// callback, and the callbacks that the TLS set-up installs on contexts and connections.
//
// OpenSSL 3 locks for itself and takes no locking or thread-identity callbacks; the lock
// array is still made with the number of locks the toolkit names (CRYPTO_num_locks), and
// Lock_CB serves it, so that code written against the callback contract keeps working.
#pragma once

#include "cred/cert_verifier.h"
#include "platform/win/win_types.h"

#include <openssl/ssl.h>

namespace rsabsafe_lib::sslc_lib
{
class CGlobals
{
public:
    CGlobals() = delete;

    // Once before any TLS context is made; false (after Cleanup) when a step fails.
    static bool Initialize(DWORD id);
    // After the last TLS context and connection are gone; Initialize may run again.
    static void Cleanup();

    // The locking callback: bit 0 of mode set enters lock n, clear leaves it.
    static void Lock_CB(int mode, int n, const char* file, int line);

    // The application certificate-verification callback of every TLS context
    // (SSL_CTX_set_cert_verify_callback); argument is the connection's ICertVerifier.
    static int SSLCTXAppVerify_CB(X509_STORE_CTX* store, void* argument);
    // Its decision, given the certificates the peer presented: 1 accepts, 0 rejects;
    // *error is 0 on acceptance and X509_V_ERR_APPLICATION_VERIFICATION (50) otherwise.
    static int VerifyPresented(X509* const* certificates, int count, ICertVerifier* argument, int* error);

    // Info callbacks of connections and contexts: they have no effect.
    static void InfoCallback(const SSL* connection, int where, int ret, void* argument);
    static void CtxInfoCallback(const SSL* connection, int where, int ret);

    // The TLS library context while initialized, else NULL.
    static OSSL_LIB_CTX* LibraryContext();
    // The number of locks in the array (0 when not initialized).
    static int LockCount();
};
} // namespace rsabsafe_lib::sslc_lib
