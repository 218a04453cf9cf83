#include "core/module_state.h"

#include <dlfcn.h>

namespace rv::core
{
HMODULE ModuleHandleOf(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0)
        return nullptr;
    return info.dli_fbase;
}
} // namespace rv::core
