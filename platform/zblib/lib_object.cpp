#include "platform/zblib/lib_object.h"

#include <dlfcn.h>

namespace zbLib
{
std::atomic<int32_t>& LibraryObjectCount()
{
    static std::atomic<int32_t> count{0};
    return count;
}

HMODULE LibraryModuleHandle()
{
    static const HMODULE handle = []
    {
        Dl_info info{};
        if (dladdr(reinterpret_cast<const void*>(&LibraryObjectCount), &info) == 0)
            return static_cast<HMODULE>(nullptr);
        return static_cast<HMODULE>(info.dli_fbase);
    }();
    return handle;
}
} // namespace zbLib
