#include "core/module_helper_object.h"

#include "core/module_statics.h"

#include <atomic>

namespace rv::core
{
namespace
{
std::atomic<zbLib::IModuleHelper*> g_moduleHelper{nullptr};
} // namespace

zbLib::IModuleHelper* GetModuleHelperObject()
{
    zbLib::IModuleHelper* helper = g_moduleHelper.load(std::memory_order_acquire);
    if (helper != nullptr)
        return helper;
    zbLib::CScopedLock guard(ModuleHelperLock(), INFINITE, 0);
    helper = g_moduleHelper.load(std::memory_order_acquire);
    if (helper != nullptr)
        return helper;
    if (BRX_FAILED(CreateModuleHelper(&helper)) || helper == nullptr)
        return nullptr;
    g_moduleHelper.store(helper, std::memory_order_release);
    // The lock is gone by the time the hook runs at unload, so the hook takes none.
    ModuleHelperRelease().Set(
        []
        {
            if (zbLib::IModuleHelper* old = g_moduleHelper.exchange(nullptr, std::memory_order_acq_rel))
                old->Release();
        });
    return helper;
}
} // namespace rv::core
