/*
 * Keeps one process-wide state, the TLS library context and an array of critical sections, and
 * serves the toolkit's callbacks from it. Initialize fills the state and Cleanup empties it, both
 * holding arrayLock exclusively, while Lock_CB and the getters read it under a shared hold.
 * Certificate checking does not touch that state: SSLCTXAppVerify_CB takes the peer's certificates
 * out of the store context, and VerifyPresented puts a single one to the connection's
 * ICertVerifier.
 */
#include "cred/globals.h"

#include "core/zbcatch.h"
#include "cred/sslc_lib.h"
#include "platform/zblib/critical_section.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <memory>
#include <shared_mutex>
#include <vector>

namespace rsabsafe_lib::sslc_lib
{
namespace
{
struct CGlobalState
{
    // Guards the array itself against Initialize and Cleanup; the toolkit's locks are
    // taken and left outside it.
    std::shared_mutex arrayLock;
    int lockCount = 0;
    std::vector<std::unique_ptr<zbLib::CCriticalSection>> locks;
    CLibraryContext libraryContext;
};

// Made on first use and destroyed at unload, freeing what Cleanup left behind.
CGlobalState& State()
{
    static CGlobalState state;
    return state;
}
} // namespace

bool CGlobals::Initialize(DWORD id)
{
    CGlobalState& state = State();
    bool ok = false;
    {
        std::unique_lock guard(state.arrayLock);
        // A filled array stands for a finished set-up, so the id of a second call is ignored, even
        // a different one.
        if (!state.locks.empty())
            return true; // already set up; a second call changes nothing
        do
        {
            if (!state.libraryContext.Initialize(id))
            {
                TraceError(L"Failed to initialize the SSL Library context");
                break;
            }
            state.lockCount = CRYPTO_num_locks();
            // OpenSSL 3 defines CRYPTO_num_locks() as 1, so the array then holds one lock and
            // Lock_CB takes n = 0 only. Zero is refused because an empty array reads as not
            // initialized.
            if (state.lockCount <= 0)
            {
                TraceError(L"No of locks is invalid: %d", state.lockCount);
                break;
            }
            ZBTRY
            {
                state.locks.reserve(static_cast<size_t>(state.lockCount));
                for (int i = 0; i < state.lockCount; ++i)
                    state.locks.push_back(std::make_unique<zbLib::CCriticalSection>());
            }
            ZBCATCH
            if (ZBCAUGHT())
            {
                TraceError(L"Caught Memory exception");
                break;
            }
            // The thread-identity and locking callbacks: OpenSSL 3 takes none (see globals.h).
            OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
            static_cast<void>(TLS_client_method());
            static_cast<void>(TLS_server_method());
            ok = true;
        } while (false);
    }
    // Cleanup takes arrayLock itself, and one thread must not lock a std::shared_mutex twice, so
    // it runs only after the scope above has let go.
    if (!ok)
        Cleanup();
    return ok;
}

void CGlobals::Cleanup()
{
    CGlobalState& state = State();
    std::unique_lock guard(state.arrayLock);
    state.locks.clear();
    state.lockCount = 0;
    state.libraryContext.Destroy();
}

void CGlobals::Lock_CB(int mode, int n, const char*, int)
{
    CGlobalState& state = State();
    zbLib::CCriticalSection* lock = nullptr;
    {
        std::shared_lock guard(state.arrayLock);
        if (state.locks.empty())
        {
            TraceError(L"No locks have been created");
            return;
        }
        if (n < 0 || n >= state.lockCount || static_cast<size_t>(n) >= state.locks.size())
        {
            TraceError(L"Lock ID passed is out of defined range: %d", n);
            return;
        }
        lock = state.locks[static_cast<size_t>(n)].get();
    }
    // Entered with arrayLock already released, since a thread waiting here would otherwise hold up
    // Initialize and Cleanup. The lock must still exist when it is left, so Cleanup may not run
    // before then.
    if ((mode & CRYPTO_LOCK) != 0)
        lock->Enter();
    else
        lock->Leave();
}

int CGlobals::SSLCTXAppVerify_CB(X509_STORE_CTX* store, void* argument)
{
    if (store == nullptr)
        return 0;
    // The chain as the peer sent it, its own certificate first.
    STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    // Without a list from the peer, the store's own certificate counts as the only one. A list of
    // two, such as a leaf and its issuer, gives count 2 and is rejected whatever the leaf is.
    int count = presented != nullptr ? sk_X509_num(presented) : (leaf != nullptr ? 1 : 0);
    X509* first = presented != nullptr && count > 0 ? sk_X509_value(presented, 0) : leaf;
    int error = X509_V_ERR_APPLICATION_VERIFICATION;
    const int result = VerifyPresented(&first, count, static_cast<ICertVerifier*>(argument), &error);
    X509_STORE_CTX_set_error(store, error);
    return result;
}

int CGlobals::VerifyPresented(X509* const* certificates, int count, ICertVerifier* argument, int* error)
{
    int ignored = 0;
    if (error == nullptr)
        error = &ignored;
    *error = X509_V_ERR_APPLICATION_VERIFICATION;
    // Tested before certificates[0] is read, since a count of 0 promises no element. *error
    // already holds the failure code, so the early returns need not set it.
    if (count != 1)
    {
        TraceError(L"Number of certificates for verification is invalid: %d", count);
        return 0;
    }
    if (certificates == nullptr || certificates[0] == nullptr || argument == nullptr)
        return 0;
    if (!argument->VerifyCert(certificates[0]))
        return 0;
    *error = X509_V_OK;
    return 1;
}

void CGlobals::InfoCallback(const SSL*, int, int, void*) {}

void CGlobals::CtxInfoCallback(const SSL* connection, int where, int ret)
{
    InfoCallback(connection, where, ret, nullptr);
}

OSSL_LIB_CTX* CGlobals::LibraryContext()
{
    CGlobalState& state = State();
    std::shared_lock guard(state.arrayLock);
    return state.libraryContext.WrapperGetHandle();
}

int CGlobals::LockCount()
{
    CGlobalState& state = State();
    std::shared_lock guard(state.arrayLock);
    return state.lockCount;
}
} // namespace rsabsafe_lib::sslc_lib
