// libqlmod.so is built from the module entry library; this unit makes sure its exports
// are linked in even though nothing inside the module calls them.
#include "qlmod/object_model.h"

extern "C" DWORD GetObjectCount();
extern "C" BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory);

namespace
{
[[maybe_unused]] __attribute__((used)) const void* const kExports[] = {
    reinterpret_cast<const void*>(&GetObjectCount), reinterpret_cast<const void*>(&GetFactory)};
} // namespace
