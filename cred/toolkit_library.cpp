#include "cred/toolkit_library.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>

namespace rsabsafe_lib
{
namespace
{
// The secure heap: private key numbers made or checked here live in locked pages that are
// left out of core dumps and wiped when freed. Sizes are powers of two, as the toolkit needs.
constexpr size_t kSecureHeapSize = size_t{1} << 20;
constexpr size_t kSecureHeapMinimum = 32;

class CToolkitLibrary
{
public:
    CToolkitLibrary()
    {
        // OpenSSL registers its own exit-time clean-up here, before this object is
        // complete, so that this object is destroyed first.
        OPENSSL_init_crypto(0, nullptr);
        std::scoped_lock guard(m_lock);
        Make();
    }
    ~CToolkitLibrary() { Free(); }
    CToolkitLibrary(const CToolkitLibrary&) = delete;
    CToolkitLibrary& operator=(const CToolkitLibrary&) = delete;

    OSSL_LIB_CTX* Get()
    {
        std::scoped_lock guard(m_lock);
        if (m_context == nullptr)
            Make();
        return m_context;
    }

private:
    void Make()
    {
        // Set up once, and only when the host has not set one up itself: a process has one.
        if (!m_ownSecureHeap && CRYPTO_secure_malloc_initialized() == 0)
            m_ownSecureHeap = CRYPTO_secure_malloc_init(kSecureHeapSize, kSecureHeapMinimum) != 0;
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        if (context == nullptr)
            return;
        OSSL_PROVIDER* defaultProvider = OSSL_PROVIDER_load(context, "default");
        OSSL_PROVIDER* legacyProvider = OSSL_PROVIDER_load(context, "legacy");
        if (defaultProvider == nullptr || legacyProvider == nullptr)
        {
            if (legacyProvider != nullptr)
                OSSL_PROVIDER_unload(legacyProvider);
            if (defaultProvider != nullptr)
                OSSL_PROVIDER_unload(defaultProvider);
            OSSL_LIB_CTX_free(context);
            return;
        }
        m_context = context;
        m_default = defaultProvider;
        m_legacy = legacyProvider;
    }

    void Free()
    {
        if (m_context != nullptr)
        {
            OSSL_PROVIDER_unload(m_legacy);
            OSSL_PROVIDER_unload(m_default);
            OSSL_LIB_CTX_free(m_context);
            m_context = nullptr;
        }
        // The toolkit refuses while anything still lives in the heap; it then stays.
        if (m_ownSecureHeap && CRYPTO_secure_malloc_done() != 0)
            m_ownSecureHeap = false;
    }

    std::mutex m_lock;
    OSSL_LIB_CTX* m_context = nullptr;
    OSSL_PROVIDER* m_default = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
    bool m_ownSecureHeap = false;
};
} // namespace

OSSL_LIB_CTX* ToolkitLibraryContext()
{
    static CToolkitLibrary library;
    return library.Get();
}

long TakeToolkitError()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    return static_cast<long>(code);
}
} // namespace rsabsafe_lib
