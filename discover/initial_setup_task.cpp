#include "discover/initial_setup_task.h"

#include "config/configuration_key.h"
#include "config/configuration_manager.h"
#include "core/kvc_access.h"
#include "core/module_objects.h"
#include "core/result_convert.h"
#include "core/trace.h"
#include "core/trusted_interface_loader.h"
#include "core/utils.h"
#include "core/zbcatch.h"
#include "cred/credential_key.h"
#include "cred/credential_manager.h"
#include "cred/store_interfaces.h"
#include "discover/gatekeeper.h"
#include "discover/trust_store.h"
#include "platform/win/sync_handles.h"
#include "qlmod/rvcore.h"
#include "qlmod/state_errors.h"
#include "qlmod/trust_store.h"

namespace rv::discover
{
namespace
{
// The kind of error information a failed setup reports.
constexpr DWORD kSetupErrorKind = 2;

} // namespace

CInitialSetupTask::~CInitialSetupTask()
{
    m_pCallback.SmartPtrRelease();
    m_pCredentialManager.SmartPtrRelease();
    m_pConfigurationManager.SmartPtrRelease();
    m_pGatekeeper.SmartPtrRelease();
}

HRESULT CInitialSetupTask::InitQLMembers()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pConfigurationManager)
    {
        rv::ql::CConfigurationManager* manager = rv::ql::CConfigurationManager::TryInstance();
        if (manager == nullptr)
        {
            TraceError(L"Failed to get Configuration Manager instance");
            return E_OUTOFMEMORY;
        }
        m_pConfigurationManager.Attach(manager);
    }
    if (!m_pCredentialManager)
    {
        rv::ql::cred::CCredentialManager* manager = rv::ql::cred::CCredentialManager::TryInstance();
        if (manager == nullptr)
        {
            TraceError(L"Failed to get Credential Manager instance");
            return E_OUTOFMEMORY;
        }
        m_pCredentialManager.Attach(manager);
    }
    return S_OK;
}

HRESULT CInitialSetupTask::InitGatekeeper()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (!m_pGatekeeper)
    {
        CGatekeeper* gatekeeper = CGatekeeper::TryInstance();
        if (gatekeeper == nullptr)
        {
            TraceError(L"Failed to get Gatekeeper instance");
            return E_OUTOFMEMORY;
        }
        m_pGatekeeper.Attach(gatekeeper);
    }
    return S_OK;
}

HRESULT CInitialSetupTask::IsSetup(bool* pConfigured, bool* pGatekeeperSet)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    *pConfigured = false;
    *pGatekeeperSet = false;
    HRESULT hr = InitQLMembers();
    if (FAILED(hr))
    {
        TraceError(L"Failed to init config/cred managers: %08X", hr);
        return hr;
    }
    const HRESULT configurations = m_pConfigurationManager->LoadConfiguration(rv::ql::eConfig_All);
    if (FAILED(configurations))
        TraceInfo(L"Configuration doesn't exist");
    else if (FAILED(m_pCredentialManager->Load()))
        TraceInfo(L"Credentials don't exist");
    else
        *pConfigured = true;
    // A lost store took the trust list with it: the rules are made anew for the one left.
    const bool storeLost = configurations == rv::ql::HRESULT_CONFIG_NOT_STORED &&
                           m_pCredentialManager->Load() == qlmod::HRESULT_STORE_LOST;

    hr = InitGatekeeper();
    if (FAILED(hr))
    {
        TraceError(L"Failed to init gatekeeper: %08X", hr);
        return hr;
    }
    hr = m_pGatekeeper->IsSetup(pGatekeeperSet);
    if (FAILED(hr))
    {
        TraceError(L"Failed to check if gatekeeper is setup: %08X", hr);
        return hr;
    }
    if (storeLost && *pGatekeeperSet)
    {
        TraceWarning(L"The firewall rules belong to a lost trust list: they are made anew");
        *pGatekeeperSet = false;
    }
    return S_OK;
}

HRESULT CInitialSetupTask::ReadComponentPort(DWORD* pPort)
{
    *pPort = kDefaultComponentPort;
    // The options object goes before the loader that holds its code.
    rv::core::TrustedInterfaceLoader loader;
    SmartPtr<IOptions> options;
    BRXRESULT r = rv::core::CreateQuillonOptionsObject(loader, options.GetAddressOf());
    if (BRX_FAILED(r) || !options)
    {
        TraceError(L"Failed to create QL obj: %08X", r);
        return BRX_FAILED(r) ? rv::utils::BrxresultToHresult(r) : E_FAIL;
    }
    SmartPtr<zbLib::KVC> values;
    r = options->GetOptions(values.GetAddressOf());
    if (BRX_FAILED(r) || !values)
    {
        TraceError(L"Failed to get QL options: %08X", r);
        return BRX_FAILED(r) ? rv::utils::BrxresultToHresult(r) : E_OUTOFMEMORY;
    }
    if (!KvcGetDword(values.Get(), rvcore::OPTION_PORT, pPort))
        TraceWarning(L"Failed to retrieve QL port, using default [%lu]", kDefaultComponentPort);
    return S_OK;
}

HRESULT CInitialSetupTask::ReadTrustedMacs(std::vector<QWORD>& macs)
{
    macs.clear();
    SmartPtr<IBrxBase> base;
    HRESULT hr = m_pCredentialManager->GetStore(rv::ql::cred::eStore_AuthTrust, base.GetAddressOf());
    SmartPtr<rv::ql::cred::IAuthTrustStore> store;
    if (SUCCEEDED(hr) && BRX_FAILED(store.QueryFrom(base.Get())))
        hr = E_NOINTERFACE;
    SmartPtr<zbLib::IVC> entries;
    if (SUCCEEDED(hr))
        hr = store->GetAll(entries.GetAddressOf());
    if (FAILED(hr) || !entries)
    {
        TraceError(L"Failed to read the trust list: %08X", hr);
        return FAILED(hr) ? hr : E_POINTER;
    }
    ZBTRY
    {
        for (DWORD index = 0; index < entries->GetCount(); ++index)
        {
            SmartPtr<zbLib::KVC> entry;
            QWORD mac = 0;
            if (entries->GetObjectAs(index, zbLib::KVC::IID, entry.GetVoidAddressOf()) &&
                KvcGetQword(entry.Get(), rv::ql::eTrustEntry_MAC, &mac))
                macs.push_back(mac);
        }
        return S_OK;
    }
    ZBCATCH
    return E_OUTOFMEMORY;
}

HRESULT CInitialSetupTask::MatchAllowRule()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    HRESULT hr = InitQLMembers();
    if (SUCCEEDED(hr))
        hr = InitGatekeeper();
    if (FAILED(hr))
        return hr;
    std::vector<QWORD> trusted;
    hr = ReadTrustedMacs(trusted);
    if (FAILED(hr))
        return hr;
    std::vector<QWORD> added;
    std::vector<QWORD> removed;
    hr = m_pGatekeeper->SetEntries(trusted, added, removed);
    if (FAILED(hr))
    {
        TraceError(L"Failed to bring the gatekeeper's allow rule in line with the trust list: %08X", hr);
        return hr;
    }
    for (QWORD mac : removed)
        TraceWarning(
            L"MAC [%I64X] was let in by the firewall but is not trusted: taken out of the allow rule", mac);
    for (QWORD mac : added)
        TraceWarning(L"MAC [%I64X] is trusted but was not let in by the firewall: put into the allow rule",
                     mac);
    return S_OK;
}

void CInitialSetupTask::FinishPendingTrustChange()
{
    SmartPtr<rv::ql::CTrustStore> facade;
    facade.Attach(rv::ql::CTrustStore::TryInstance());
    if (!facade)
    {
        TraceWarning(L"Failed to get the trust store to finish a pending change");
        return;
    }
    const HRESULT hr = facade->FinishPendingChange();
    if (FAILED(hr))
        TraceWarning(L"Failed to finish a pending trust change: %08X", hr);
}

HRESULT CInitialSetupTask::PerformSetup(bool createConfiguration, bool setUpGatekeeper)
{
    TraceInfo(L"createConfiguration: %d setUpGatekeeper: %d", static_cast<int>(createConfiguration),
              static_cast<int>(setUpGatekeeper));
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    HRESULT hr = S_OK;
    if (createConfiguration)
    {
        hr = InitQLMembers();
        if (FAILED(hr))
        {
            TraceError(L"Failed to init config/cred managers: %08X", hr);
            return hr;
        }
        SmartPtr<rv::ql::IConfiguration> defaults;
        hr = m_pConfigurationManager->CreateConfiguration(rv::ql::eConfig_Default, defaults.GetAddressOf());
        if (FAILED(hr))
        {
            TraceError(L"Failed to Load ConfigManager: %08X", hr);
            return hr;
        }
        SmartPtr<rv::ql::cred::ICredential> credential;
        hr = m_pCredentialManager->CreateCredential(credential.GetAddressOf());
        if (FAILED(hr))
        {
            TraceError(L"Failed to create credential: %08X", hr);
            return hr;
        }
    }
    if (setUpGatekeeper)
    {
        DWORD port = kDefaultComponentPort;
        hr = ReadComponentPort(&port);
        if (FAILED(hr))
            return hr;
        hr = InitQLMembers();
        if (SUCCEEDED(hr))
            hr = InitGatekeeper();
        if (FAILED(hr))
            return hr;
        // Read before the rules change: a trust list that cannot be read must not leave the
        // firewall without the machines it names.
        std::vector<QWORD> trusted;
        hr = ReadTrustedMacs(trusted);
        if (FAILED(hr))
            return hr;
        hr = m_pGatekeeper->Reset(port);
        if (FAILED(hr))
        {
            TraceError(L"Failed to set up initial gatekeeper firewall rules: %08X", hr);
            return hr;
        }
        // The trusted machines come back into the new rules with MatchAllowRule.
    }
    TraceInfo(L"PerformSetup completed");
    return S_OK;
}

void CInitialSetupTask::Execute(HANDLE hEvent)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    bool configured = false;
    bool gatekeeperSet = false;
    HRESULT hr = IsSetup(&configured, &gatekeeperSet);
    if (FAILED(hr))
    {
        TraceError(L"Failed to check if machine info and gatekeeper are setup: %08X", hr);
    }
    else
    {
        hr = PerformSetup(!configured, !gatekeeperSet);
        if (SUCCEEDED(hr))
        {
            FinishPendingTrustChange();
            hr = MatchAllowRule();
            if (SUCCEEDED(hr))
                return;
        }
        TraceError(L"Failed to perform Initial Setup: %08X", hr);
    }

    if (hEvent != nullptr)
        ::SetEvent(hEvent);
    else
        m_result = hr;
    if (m_pCallback)
    {
        SmartPtr<zbLib::KVC> errorInfo;
        rv::utils::FillErrorInfo(static_cast<DWORD>(E_FAIL), static_cast<DWORD>(HRESULT_SETUP_FAILED),
                                 nullptr, nullptr, false, kSetupErrorKind, errorInfo.GetAddressOf());
        m_pCallback->OnError(errorInfo.Get());
    }
}

HRESULT CInitialSetupTask::Run()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_result = S_OK;
    Execute(nullptr);
    return m_result;
}

HRESULT CInitialSetupTask::Initialize(rv::ql::IConfigurationManager* pConfigurationManager,
                                      rv::ql::cred::ICredentialManager* pCredentialManager,
                                      IDiscoveryCallback* pCallback)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_pConfigurationManager.SmartPtrAssign(pConfigurationManager);
    m_pCredentialManager.SmartPtrAssign(pCredentialManager);
    m_pCallback.SmartPtrAssign(pCallback);
    return S_OK;
}

HRESULT CInitialSetupTask::CacheMachineInformation(zbLib::KVC* pServerSettings)
{
    if (pServerSettings == nullptr)
    {
        TraceError(L"pServerSettings: %p", static_cast<void*>(pServerSettings));
        return E_INVALIDARG;
    }
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    HRESULT hr = InitQLMembers();
    if (FAILED(hr))
    {
        TraceError(L"Failed to init QL members: %08X", hr);
        return hr;
    }
    hr = m_pConfigurationManager->LoadConfiguration(rv::ql::eConfig_All);
    if (FAILED(hr))
    {
        TraceError(L"Failed to load all configurations: %08X", hr);
        return hr;
    }
    hr = m_pCredentialManager->Load();
    if (FAILED(hr))
    {
        TraceError(L"Failed to load ConfigManager: %08X", hr);
        return hr;
    }
    SmartPtr<rv::ql::cred::ICredential> credential;
    hr = m_pCredentialManager->GetCredential(credential.GetAddressOf());
    if (FAILED(hr) || !credential)
    {
        TraceError(L"Failed to get credential: %08X", hr);
        return FAILED(hr) ? hr : E_FAIL;
    }
    SmartPtr<zbLib::KVC> data;
    hr = credential->GetData(data.GetAddressOf());
    if (FAILED(hr) || !data)
    {
        TraceError(L"Failed to get Credential data: %08X", hr);
        return FAILED(hr) ? hr : E_FAIL;
    }
    SmartPtr<zbLib::IMemory> machineId;
    SmartPtr<zbLib::IMemory> certHash;
    if (!KvcGetMemory(data.Get(), rv::ql::cred::eCred_MachineID, machineId.GetAddressOf()))
    {
        TraceError(L"Failed to retrieve Machine ID from auth store");
        return E_FAIL;
    }
    if (!KvcGetMemory(data.Get(), rv::ql::cred::eCred_CertHash, certHash.GetAddressOf()))
    {
        TraceError(L"Failed to retrieve cert hash from auth store");
        return E_FAIL;
    }
    if (!pServerSettings->SetObject(eDMSettings_LocalMachineID, machineId.Get()))
    {
        TraceError(L"Failed to set Machine ID");
        return E_FAIL;
    }
    if (!pServerSettings->SetObject(eDMSettings_LocalCertHash, certHash.Get()))
    {
        TraceError(L"Failed to set Cert Hash");
        return E_FAIL;
    }
    return S_OK;
}
} // namespace rv::discover
