#include "discover/fw_assist_loader.h"

namespace rv::discover
{
BRXRESULT FwAssistLoader::Load(const wchar_t* moduleFileName)
{
    return LoadFromInstallDirectory(L"Firewall", moduleFileName);
}

BRXRESULT FwAssistLoader::CreateFwAssist(IFwAssist** ppFwAssist)
{
    if (ppFwAssist == nullptr)
        return BRX_E_INVALIDARG;
    *ppFwAssist = nullptr;
    if (!IsLoaded())
    {
        const BRXRESULT r = Load(L"FwAssist.dll");
        if (BRX_FAILED(r))
            return r;
    }
    return CreateObject(fwassist::CLSID_FwAssist, IFwAssist::IID, reinterpret_cast<void**>(ppFwAssist));
}
} // namespace rv::discover
