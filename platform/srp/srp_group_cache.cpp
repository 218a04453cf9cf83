/*
 * Keeps one slot per group, filled on first request under a mutex, and hands out shared pointers
 * to the contents. A failed load leaves the slot empty, so the next request tries again.
 */
#include "platform/srp/srp_group_cache.h"

#include "platform/srp/srp_group.h"

#include <array>
#include <mutex>
#include <openssl/crypto.h>

namespace srp
{
namespace
{
class CGroupCache
{
public:
    CGroupCache()
    {
        // OpenSSL registers its own exit-time clean-up here, before this object is complete,
        // so that this object is destroyed first.
        OPENSSL_init_crypto(0, nullptr);
    }

    SrpResult Get(std::size_t index, SharedGroupNumbers& out)
    {
        std::scoped_lock guard(m_lock);
        SharedGroupNumbers& slot = m_groups[index];
        if (!slot)
        {
            auto loaded = std::make_shared<SGroupNumbers>();
            // Runs under the lock, so threads that ask for the same new group load it once;
            // requests for other groups wait meanwhile.
            QLSRP_TRY(LoadGroupNumbers(index, *loaded));
            slot = std::move(loaded);
        }
        out = slot;
        return SrpResult::Ok;
    }

    void Release() noexcept
    {
        // Outlives the inner block, so the numbers are freed after the lock has been released.
        std::array<SharedGroupNumbers, kGroupCount> dropped;
        {
            std::scoped_lock guard(m_lock);
            dropped.swap(m_groups);
        }
    }

private:
    std::mutex m_lock;
    std::array<SharedGroupNumbers, kGroupCount> m_groups;
};

CGroupCache& Cache()
{
    static CGroupCache cache;
    return cache;
}
} // namespace

SrpResult GetSharedGroupNumbers(std::size_t index, SharedGroupNumbers& out) noexcept
{
    if (index >= kGroupCount)
        return SrpResult::UnknownGroup;
    return Guarded([&] { return Cache().Get(index, out); });
}

void ReleaseSharedGroupNumbers() noexcept
{
    Cache().Release();
}
} // namespace srp
