#include "tools/qlctl/store_check.h"

#include "core/trusted_interface_loader.h"
#include "platform/zblib/install_dir.h"
#include "qlmod/class_ids.h"
#include "qlmod/credential_manager.h"
#include "qlmod/initial_setup.h"
#include "qlmod/state_errors.h"
#include "tools/common/code_words.h"
#include "tools/qlctl/failure_line.h"

#include <cstdio>
#include <string>

namespace qlctl
{
HRESULT CheckForLostStore()
{
    // The component's objects go before the loader that holds its code.
    rv::core::TrustedInterfaceLoader loader;
    const std::wstring path = zbLib::JoinPath(zbLib::LibraryDirectory(), L"libqlmod.so");
    if (BRX_FAILED(loader.Load(path.c_str())))
        return S_OK; // the command itself says why when it needs the component
    rv::SmartPtr<rv::ql::cred::ICredentialManager> credentials;
    if (BRX_FAILED(loader.CreateObject(qlmod::CLSID_CredentialManager, rv::ql::cred::ICredentialManager::IID,
                                       credentials.GetVoidAddressOf())) ||
        !credentials)
        return S_OK;
    const HRESULT loaded = credentials->Load();
    if (loaded != qlmod::HRESULT_STORE_LOST)
        return loaded;
    std::fprintf(stderr, "qlctl: warning: %s\n",
                 qltools::CodeWords(static_cast<DWORD>(qlmod::HRESULT_STORE_LOST)).c_str());
    // The initial setup makes the rules anew for the trust list that is left, which is empty.
    rv::SmartPtr<rv::discover::IInitialSetupTask> setup;
    const BRXRESULT r = loader.CreateObject(qlmod::CLSID_InitialSetupTask,
                                            rv::discover::IInitialSetupTask::IID, setup.GetVoidAddressOf());
    if (BRX_FAILED(r) || !setup)
    {
        SayFailure("the firewall rules could not be made anew", r);
        return loaded;
    }
    const HRESULT hr = setup->Run();
    if (FAILED(hr))
        SayFailure("the firewall rules could not be made anew", static_cast<DWORD>(hr));
    return loaded;
}
} // namespace qlctl
