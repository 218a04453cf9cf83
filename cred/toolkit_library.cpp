#include "cred/toolkit_library.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <map>
#include <mutex>
#include <string>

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

    // The digest of that name, fetched once: a fetch per digest costs a search of the
    // context's method store.
    const EVP_MD* Digest(const char* name)
    {
        std::scoped_lock guard(m_lock);
        if (m_context == nullptr)
            Make();
        if (m_context == nullptr || name == nullptr)
            return nullptr;
        const auto found = m_digests.find(name);
        if (found != m_digests.end())
            return found->second;
        EVP_MD* md = EVP_MD_fetch(m_context, name, nullptr);
        if (md != nullptr)
            m_digests.emplace(name, md);
        return md;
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
        for (auto& [name, md] : m_digests)
            EVP_MD_free(md);
        m_digests.clear();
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
    std::map<std::string, EVP_MD*> m_digests;
    bool m_ownSecureHeap = false;
};

CToolkitLibrary& Library()
{
    static CToolkitLibrary library;
    return library;
}
} // namespace

OSSL_LIB_CTX* ToolkitLibraryContext()
{
    return Library().Get();
}

const EVP_MD* ToolkitDigest(const char* name)
{
    return Library().Digest(name);
}

long TakeToolkitError()
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    return static_cast<long>(code);
}
} // namespace rsabsafe_lib
