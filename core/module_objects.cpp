#include "core/module_objects.h"

#include "core/brx_net_drv_helper.h"
#include "platform/zblib/install_dir.h"
#include "qlmod/brxneti.h"
#include "qlmod/rvcore.h"

namespace rv::core
{
namespace
{
constexpr DWORD kPathChars = 260;
constexpr DWORD kHelperFlags = zbLib::MODULE_HELPER_KEEP_LOADED | zbLib::MODULE_HELPER_VERIFY_TRUST;

using DirectoryFn = bool (*)(wchar_t* buffer, DWORD* size);

BRXRESULT CreateFromDirectory(DirectoryFn directory, const wchar_t* file, REFCLSID clsid, REFIID iid,
                              DWORD flags, zbLib::IModuleHelper* helper, IBrxBase** out)
{
    wchar_t path[kPathChars + 1] = {};
    DWORD size = sizeof(path);
    if (!directory(path, &size))
        return BRX_E_MODULE_NOT_FOUND;
    if (!zbLib::PathAppendW(path, kPathChars, file))
        return BRX_E_NOT_TRUSTED;
    return CreateModuleObject(path, clsid, iid, flags, helper, out);
}
} // namespace

BRXRESULT CreateModuleObject(const wchar_t* path, REFCLSID clsid, REFIID iid, DWORD flags,
                             zbLib::IModuleHelper* helper, IBrxBase** out)
{
    if (helper == nullptr || path == nullptr || out == nullptr)
        return BRX_E_INVALIDARG;
    if (*out != nullptr)
    {
        (*out)->Release();
        *out = nullptr;
    }
    return helper->CreateObject(path, clsid, iid, flags | kHelperFlags, out);
}

BRXRESULT CreateBrxNetiObject(DWORD flags, zbLib::IModuleHelper* helper, IBrxBase** out)
{
    return CreateFromDirectory(GetNetDrvModulePath, L"BrxNeti.dll", brxneti::CLSID_IPAddress, IIPAddress::IID,
                               flags, helper, out);
}

BRXRESULT CreateRvcoreObject(DWORD flags, zbLib::IModuleHelper* helper, IBrxBase** out)
{
    return CreateFromDirectory(GetRavelinkDirectory, L"rvcore.dll", rvcore::CLSID_NetworkAddress,
                               INetworkAddress::IID, flags, helper, out);
}
BRXRESULT CreateQuillonOptionsObject(InterfaceLoader& loader, IOptions** out)
{
    if (out == nullptr)
        return BRX_E_INVALIDARG;
    *out = nullptr;
    if (!loader.IsLoaded())
    {
        const BRXRESULT r = loader.LoadFromRavelinkDirectory(L"rvcore.dll");
        if (BRX_FAILED(r))
            return r;
    }
    return loader.CreateObject(rvcore::CLSID_Options, IOptions::IID, reinterpret_cast<void**>(out));
}
} // namespace rv::core

namespace rv::utils
{
BRXRESULT GetModuleFilePath(DWORD flags, zbLib::IModuleHelper* helper, IBrxBase** out)
{
    return rv::core::CreateFromDirectory(rv::core::GetNetDrvModulePath, L"BrxNeti.dll",
                                         brxneti::CLSID_BrxNetServices, IBrxNetServices::IID, flags, helper,
                                         out);
}
} // namespace rv::utils
