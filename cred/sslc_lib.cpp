#include "cred/sslc_lib.h"

#include "core/trace.h"
#include "cred/certificate_cache.h"
#include "cred/crypto_lib.h"
#include "cred/toolkit_library.h"

namespace rsabsafe_lib::sslc_lib
{
namespace detail
{
void FreeLibraryContext(OSSL_LIB_CTX*)
{
    // The process-wide context is freed at unload, not by its holders.
}
} // namespace detail

bool CLibraryContext::Initialize(DWORD id)
{
    Destroy();
    if (WrapperIsValid())
        return false;
    Attach(ToolkitLibraryContext());
    if (!WrapperIsValid())
    {
        TraceError(L"PRODUCT_LIBRARY_NEW Library Context== %ld", TakeToolkitError());
        return false;
    }
    // Information of type 2 is not kept by this toolkit; nothing later reads it.
    static_cast<void>(id);
    return true;
}

bool CRTime::Initialize()
{
    Destroy();
    if (WrapperIsValid())
        return false;
    Attach(ASN1_TIME_new());
    if (!WrapperIsValid())
    {
        TraceError(L"R_time_new == NULL");
        return false;
    }
    return true;
}

bool CSSLContext::Initialize(const SSL_METHOD* method, OSSL_LIB_CTX* libraryContext)
{
    Destroy();
    if (WrapperIsValid())
        return false;
    if (method == nullptr)
    {
        TraceError(L"SSLContext method == NULL");
        return false;
    }
    if (libraryContext == nullptr)
        libraryContext = ToolkitLibraryContext();
    if (libraryContext != nullptr)
        Attach(SSL_CTX_new_ex(libraryContext, nullptr, method));
    if (!WrapperIsValid())
    {
        TraceError(L"SSL_CTX_new m_psslctx == NULL");
        return false;
    }
    return true;
}

bool CSSLContext::UsePrivateKey(const BYTE* rsaPrivateKey, size_t size)
{
    crypto_lib::CBKey key;
    return WrapperIsValid() && key.SetRsaPrivateKey(rsaPrivateKey, size) &&
           SSL_CTX_use_PrivateKey(WrapperGetHandle(), key.WrapperGetHandle()) == 1;
}

bool CSSLContext::UseCertificate(const BYTE* der, size_t size)
{
    if (!WrapperIsValid())
        return false;
    X509* certificate = CCertificateCache::Get(der, size);
    if (certificate == nullptr)
        return false;
    // The context takes its own reference.
    const bool used = SSL_CTX_use_certificate(WrapperGetHandle(), certificate) == 1;
    X509_free(certificate);
    return used;
}

bool CSSL::Initialize(SSL_CTX* context)
{
    Destroy();
    if (WrapperIsValid())
        return false;
    if (context == nullptr)
    {
        TraceError(L"SSL Context == NULL");
        return false;
    }
    Attach(SSL_new(context));
    if (!WrapperIsValid())
    {
        TraceError(L"SSL_new m_pssl == NULL");
        return false;
    }
    return true;
}
} // namespace rsabsafe_lib::sslc_lib
