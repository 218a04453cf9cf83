#include "cred/session_object_cache.h"

#include "core/secure_bytes.h"
#include "cred/toolkit_library.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>

namespace rsabsafe_lib::sslc_lib
{
namespace
{
struct CRemembered
{
    rv::CSecureBytes der; // holds the master secret too

    SSL_SESSION* session = nullptr;
};

class CSessions
{
public:
    ~CSessions() { Clear(); }

    void Remember(const BYTE* der, size_t size, SSL_SESSION* copy)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Forget(der, size);
        if (m_entries.size() >= CSessionObjectCache::kCapacity)
        {
            SSL_SESSION_free(m_entries.front().session);
            m_entries.pop_front();
        }
        m_entries.push_back(CRemembered{rv::CSecureBytes(der, der + size), copy});
    }

    SSL_SESSION* Find(const BYTE* der, size_t size)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (CRemembered& entry : m_entries)
        {
            if (entry.der.size() == size && std::memcmp(entry.der.data(), der, size) == 0)
            {
                // Each connection gets a copy of its own: a connection may change its session
                // (a renewed ticket), and another may be using the same one at that moment.
                return SSL_SESSION_dup(entry.session);
            }
        }
        return nullptr;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (CRemembered& entry : m_entries)
            SSL_SESSION_free(entry.session);
        m_entries.clear();
    }

private:
    void Forget(const BYTE* der, size_t size)
    {
        const auto found =
            std::find_if(m_entries.begin(), m_entries.end(),
                         [&](const CRemembered& entry) {
                             return entry.der.size() == size && std::memcmp(entry.der.data(), der, size) == 0;
                         });
        if (found != m_entries.end())
        {
            SSL_SESSION_free(found->session);
            m_entries.erase(found);
        }
    }

    std::mutex m_lock;
    std::deque<CRemembered> m_entries;
};

CSessions& Sessions()
{
    // The library context is made first, so that it is freed after the certificates of the
    // sessions kept here.
    ToolkitLibraryContext();
    static CSessions sessions;
    return sessions;
}
} // namespace

void CSessionObjectCache::Remember(const BYTE* der, size_t size, SSL_SESSION* session)
{
    if (der == nullptr || size == 0 || session == nullptr)
        return;
    // A copy of its own: the connection's session belongs to its TLS context's cache, which
    // marks it unusable when the context goes.
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (copy == nullptr)
    {
        ERR_clear_error();
        return;
    }
    Sessions().Remember(der, size, copy);
}

SSL_SESSION* CSessionObjectCache::Get(const BYTE* der, size_t size)
{
    if (der == nullptr || size == 0 || size > static_cast<size_t>(LONG_MAX))
        return nullptr;
    if (SSL_SESSION* remembered = Sessions().Find(der, size))
        return remembered;
    const unsigned char* in = der;
    return d2i_SSL_SESSION(nullptr, &in, static_cast<long>(size));
}

void CSessionObjectCache::Clear()
{
    Sessions().Clear();
}
} // namespace rsabsafe_lib::sslc_lib
