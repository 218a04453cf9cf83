/*
 * Loads zbSet.dll through the base loader, then has it create the settings manager; *out is null
 * whenever loading fails.
 */
#include "core/zb_settings_loader.h"

namespace rv::core
{
BRXRESULT ZbSettingsLoader::CreateZbSettingsManager(IZbSettingsManager** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    *out = nullptr;
    const BRXRESULT r = LoadFromCommonDirectory(L"zbSet.dll");
    if (BRX_FAILED(r))
        return r;
    return CreateObject(zbSet::CLSID_ZbSettingsManager, IZbSettingsManager::IID,
                        reinterpret_cast<void**>(out));
}
} // namespace rv::core
