// A module that exports GetFactory but not GetObjectCount.
#include "qlmod/object_model.h"

extern "C" __attribute__((visibility("default"))) BRXRESULT GetFactory(REFCLSID, void** ppFactory)
{
    if (ppFactory != nullptr)
        *ppFactory = nullptr;
    return BRX_E_INVALIDARG;
}
