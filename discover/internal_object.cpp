#include "discover/internal_object.h"

namespace rv::discover
{
BRXRESULT CInternalObject::QueryInterface(REFIID /*iid*/, void** ppv)
{
    if (ppv == nullptr)
        return BRX_E_INVALIDARG;
    *ppv = nullptr;
    return BRX_E_NOINTERFACE;
}
} // namespace rv::discover
