/*
 * Makes the locked collections that serve as client entries.
 */
#include "discover/client_map.h"

namespace rv::discover
{
bool CreateSyncKVC(CSyncKeyValueCollection** ppKvc, IObjectOwner* owner)
{
    if (ppKvc == nullptr)
        return false;
    // The pointer must therefore be NULL or counted on entry. After a failed creation it is NULL.
    if (*ppKvc != nullptr)
    {
        (*ppKvc)->Release();
        *ppKvc = nullptr;
    }
    SmartPtr<zbLib::KVC> created;
    if (BRX_FAILED(CSyncKeyValueCollection::CreateInstance(created.GetAddressOf())) || !created)
        return false;
    auto* kvc = static_cast<CSyncKeyValueCollection*>(created.Detach());
    if (owner != nullptr)
        kvc->SetOwnerAndNotify(owner);
    *ppKvc = kvc;
    return true;
}
} // namespace rv::discover
