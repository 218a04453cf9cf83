#include "cred/toolkit_library.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>

namespace rsabsafe_lib
{
namespace
{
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
        if (m_context == nullptr)
            return;
        OSSL_PROVIDER_unload(m_legacy);
        OSSL_PROVIDER_unload(m_default);
        OSSL_LIB_CTX_free(m_context);
        m_context = nullptr;
    }

    std::mutex m_lock;
    OSSL_LIB_CTX* m_context = nullptr;
    OSSL_PROVIDER* m_default = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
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
