#include "cred/certificate_cache.h"

#include "cred/toolkit_library.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

namespace rsabsafe_lib::sslc_lib
{
namespace
{
struct CEntry
{
    CEntry() = default;
    ~CEntry() { X509_free(certificate); }
    CEntry(const CEntry&) = delete;
    CEntry& operator=(const CEntry&) = delete;

    std::mutex lock;
    std::vector<BYTE> der;
    X509* certificate = nullptr;
};

CEntry& Entry()
{
    // The library context is made first, so that it is freed after the certificate made in it.
    ToolkitLibraryContext();
    static CEntry entry;
    return entry;
}
} // namespace

X509* CCertificateCache::Get(const BYTE* der, size_t size)
{
    if (der == nullptr || size == 0 || size > static_cast<size_t>(LONG_MAX))
        return nullptr;
    CEntry& entry = Entry();
    OSSL_LIB_CTX* library = ToolkitLibraryContext();
    if (library == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(entry.lock);
    if (entry.certificate != nullptr && entry.der.size() == size &&
        std::memcmp(entry.der.data(), der, size) == 0)
    {
        X509_up_ref(entry.certificate);
        return entry.certificate;
    }
    X509* decoded = X509_new_ex(library, nullptr);
    const unsigned char* in = der;
    if (decoded == nullptr || d2i_X509(&decoded, &in, static_cast<long>(size)) == nullptr)
    {
        X509_free(decoded);
        return nullptr;
    }
    std::vector<BYTE> bytes(der, der + size);
    X509_free(entry.certificate);
    entry.certificate = decoded;
    entry.der.swap(bytes);
    X509_up_ref(decoded);
    return decoded;
}
} // namespace rsabsafe_lib::sslc_lib
