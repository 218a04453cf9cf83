#include "discover/network_discovery.h"

#include "core/adapter_utils.h"
#include "core/kvc_access.h"
#include "core/module_objects.h"
#include "core/result_convert.h"
#include "core/trace.h"
#include "core/utils.h"
#include "core/zbcatch.h"
#include "discover/dm_settings.h"
#include "discover/mac_address.h"
#include "platform/zblib/string_object.h"
#include "qlmod/cloneable.h"

#include <string>

namespace rv::discover
{
namespace
{
bool PldFailed(brxneti::PLDResult r)
{
    return (r & 0x80000000u) != 0;
}
} // namespace

CNetworkDiscovery::CNetworkDiscovery() = default;

CNetworkDiscovery::~CNetworkDiscovery()
{
    Stop();
    m_pSettingsManager.SmartPtrRelease();
    m_settingsLoader.Unload();
    m_pOptions.SmartPtrRelease();
    m_optionsLoader.Unload();
    m_pSettings.SmartPtrRelease();
    m_pServerSeen.store(nullptr, std::memory_order_release);
    m_pServer.SmartPtrRelease();
}

bool CNetworkDiscovery::InDiscoveryCallback() const
{
    CDiscoverModeServer* server = m_pServerSeen.load(std::memory_order_acquire);
    return server != nullptr && server->IsDiscoveryThread();
}

HRESULT CNetworkDiscovery::StartFromCallback()
{
    // The run whose callback this is has not ended yet: a new one cannot start from within it.
    if (m_pServerSeen.load(std::memory_order_acquire)->IsStarted())
    {
        TraceInfo(L"Discover Mode server already started");
        return S_OK;
    }
    TraceError(L"Start called from a discovery callback while discovery ends");
    return HRESULT_SERVER_TERMINATING;
}

HRESULT CNetworkDiscovery::Start(IAdapter* pAdapter, zbLib::KVC* pParams, IDiscoveryCallback* pCallback)
{
    if (InDiscoveryCallback())
        return StartFromCallback();
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    TraceInfo(L"Request for Quillon Discovery to Start received.  this: %p", this);
    if (pAdapter == nullptr || pParams == nullptr)
    {
        TraceError(L"pAdapter: %p pParams: %p", pAdapter, pParams);
        return E_INVALIDARG;
    }
    HRESULT hr = InitDiscoverModeServer();
    if (FAILED(hr))
        return hr;
    if (m_pServer->IsStarted())
    {
        TraceInfo(L"Discover Mode server already started");
        return S_OK;
    }
    SmartPtr<IIPAddress> bindIP;
    hr = GetBindIP(pAdapter, bindIP.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get IPv4 address from adapter: %08X", hr);
        return hr;
    }
    hr = CloneParameters(pParams);
    if (FAILED(hr))
        return hr;
    hr = AddAdapterSettings(pAdapter);
    if (FAILED(hr))
        return hr;
    hr = AddInternalSettings(m_pSettings.Get(), false);
    if (FAILED(hr))
    {
        TraceError(L"Failed to AddInternalSettings: %08X", hr);
        return hr;
    }
    return InitializeAndStartServer(bindIP.Get(), pCallback);
}

HRESULT CNetworkDiscovery::Start(IIPAddress* pBindIP, zbLib::KVC* pParams, IDiscoveryCallback* pCallback)
{
    if (InDiscoveryCallback())
        return StartFromCallback();
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    TraceInfo(L"Request for Quillon Discovery to Start received");
    if (pParams == nullptr)
    {
        TraceError(L"pParams is NULL");
        return E_INVALIDARG;
    }
    HRESULT hr = InitDiscoverModeServer();
    if (FAILED(hr))
        return hr;
    if (m_pServer->IsStarted())
    {
        TraceInfo(L"Discover Mode server already started");
        return S_OK;
    }
    hr = AddInternalSettings(pParams, true);
    if (FAILED(hr))
    {
        TraceError(L"Failed to AddInternalSettings: %08X", hr);
        return hr;
    }
    return InitializeAndStartServer(pBindIP, pCallback);
}

HRESULT CNetworkDiscovery::Stop()
{
    // From a callback the server only asks its reader to end; the lock is not taken, since a
    // host thread may hold it while it waits for this callback's run to end.
    if (InDiscoveryCallback())
        return m_pServerSeen.load(std::memory_order_acquire)->Stop();
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    TraceInfo(L"Request for Quillon Discovery to Stop received");
    if (!m_pServer)
        return S_OK;
    return m_pServer->Stop();
}

HRESULT CNetworkDiscovery::InitDiscoverModeServer()
{
    if (m_pServer)
        return S_OK;
    if (FAILED(CreateInternalObject(m_pServer.GetAddressOf())) || !m_pServer)
    {
        TraceError(L"Failed to alloc DiscoverModeServer");
        return E_OUTOFMEMORY;
    }
    m_pServerSeen.store(m_pServer.Get(), std::memory_order_release);
    return S_OK;
}

HRESULT CNetworkDiscovery::AddAdapterSettings(IAdapter* pAdapter)
{
    BYTE mac[kMaxMacFieldSize] = {};
    DWORD cbMac = sizeof(mac);
    const brxneti::PLDResult r = pAdapter->GetBinaryProperty(brxneti::PLD_PROP_PHYSICAL_ADDRESS, mac, &cbMac);
    if (PldFailed(r) || cbMac > sizeof(mac))
    {
        const HRESULT hr = PldFailed(r) ? rv::utils::PLDResultToHresult(r) : E_FAIL;
        TraceError(L"Failed to get MAC address from adapter: %08X", hr);
        return hr;
    }
    if (!m_pSettings->SetQword(eDMSettings_LocalMAC, MacImageFromFieldBytes(mac, cbMac)))
    {
        TraceError(L"Failed to set MAC address to local settings");
        return E_OUTOFMEMORY;
    }
    if (!m_pSettings->SetDWORD(eDMSettings_LocalMACSize, cbMac))
    {
        TraceError(L"Failed to set MAC address size to local settings");
        return E_OUTOFMEMORY;
    }
    SmartPtr<zbLib::IVC> addresses;
    HRESULT hr = GetLocalIPList(addresses.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get Local IP list: %08X", hr);
        return hr;
    }
    if (!m_pSettings->SetObject(eDMSettings_LocalIPList, addresses.Get()))
    {
        TraceError(L"Failed to store local IP list");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CNetworkDiscovery::InitializeAndStartServer(IIPAddress* pBindIP, IDiscoveryCallback* pCallback)
{
    HRESULT hr = m_pServer->Initialize(m_pSettings.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to init server: %08X", hr);
        return hr;
    }
    // A start that fails here leaves the server as if it had never been initialised, so that
    // the next start runs with the settings it prepares.
    hr = m_pServer->Start(pBindIP, pCallback);
    if (FAILED(hr))
    {
        TraceError(L"Failed to start server: %08X", hr);
        return hr;
    }
    return S_OK;
}

HRESULT CNetworkDiscovery::CloneParameters(zbLib::KVC* pParams)
{
    SmartPtr<zbLib::ICloneable> cloneable;
    SmartPtr<IBrxBase> copy;
    if (BRX_FAILED(cloneable.QueryFrom(pParams)) || !cloneable ||
        BRX_FAILED(cloneable->Clone(copy.GetAddressOf())) || !copy)
    {
        TraceError(L"Failed to Clone settings");
        return E_FAIL;
    }
    if (BRX_FAILED(m_pSettings.QueryFrom(copy.Get())) || !m_pSettings)
    {
        TraceError(L"Failed to QI KVC");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CNetworkDiscovery::AddInternalSettings(zbLib::KVC* pParams, bool bClone)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (bClone)
    {
        const HRESULT hr = CloneParameters(pParams);
        if (FAILED(hr))
            return hr;
    }
    if (!m_pSettings)
    {
        TraceError(L"m_pSettings is NULL");
        return E_FAIL;
    }
    HRESULT hr = GetSettings(m_pSettings.Get());
    if (FAILED(hr))
    {
        TraceInfo(L"Failed to GetSettings: %08X", hr);
        TraceInfo(L"Attempting to create default key values...");
        hr = CreateDefaultSettings();
        if (FAILED(hr))
            TraceError(L"Failed to create default settings: %08X", hr);
        else
        {
            hr = GetSettings(m_pSettings.Get());
            if (FAILED(hr))
                TraceError(L"Failed to correctly read settings after recreation.  Exiting...: %08X", hr);
        }
    }
    // A new manager for each pass, so that a pass sees what other processes committed.
    m_pSettingsManager.SmartPtrRelease();
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CNetworkDiscovery::GetSettings(zbLib::KVC* pSettings)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (pSettings == nullptr)
    {
        TraceError(L"ppSettings is NULL");
        return E_INVALIDARG;
    }
    HRESULT hr = InitSettingsManager();
    if (FAILED(hr))
    {
        TraceError(L"Failed to init zbSettings Manager: %08X", hr);
        return hr;
    }
    SmartPtr<IZbSettings> settings;
    BRXRESULT r = m_pSettingsManager->Get(kDMSettingsPath, settings.GetAddressOf());
    if (BRX_FAILED(r) || !settings)
    {
        hr = rv::utils::BrxresultToHresult(BRX_FAILED(r) ? r : BRX_E_FAIL);
        TraceError(L"Failed to get key [%ls]: %08X", kDMSettingsPath, hr);
        return hr;
    }
    for (const DMPersistedSetting& row : kDMPersistedSettings)
    {
        DWORD value = 0;
        r = settings->GetDword(row.name, &value);
        if (BRX_FAILED(r))
        {
            TraceWarning(L"Failed to get key [%ls]", row.name);
            return rv::utils::BrxresultToHresult(r);
        }
        // The stored value replaces whatever the host passed under the id.
        if (!pSettings->SetDWORD(row.id, value))
            TraceWarning(L"Failed to store key [%ls] value [%lu]", row.name, value);
    }
    hr = GetQuillonSettings(pSettings);
    if (FAILED(hr))
    {
        TraceError(L"Failed to get Quillon Settings: %08X", hr);
        return hr;
    }
    return S_OK;
}

HRESULT CNetworkDiscovery::CreateDefaultSettings()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    HRESULT hr = InitSettingsManager();
    if (FAILED(hr))
    {
        TraceError(L"Failed to init zbSettings Manager: %08X", hr);
        return hr;
    }
    SmartPtr<IZbSettings> settings;
    BRXRESULT r = m_pSettingsManager->Get(kDMSettingsPath, settings.GetAddressOf());
    if (BRX_FAILED(r) || !settings)
        r = m_pSettingsManager->Create(kDMSettingsPath, settings.GetAddressOf());
    if (BRX_FAILED(r) || !settings)
    {
        hr = rv::utils::BrxresultToHresult(BRX_FAILED(r) ? r : BRX_E_FAIL);
        TraceError(L"Failed to create settings root [%ls]: %08X", kDMSettingsPath, hr);
        return hr;
    }
    for (const DMPersistedSetting& row : kDMPersistedSettings)
    {
        DWORD stored = 0;
        if (BRX_SUCCEEDED(settings->GetDword(row.name, &stored)))
        {
            TraceInfo(L"zbSettings key [%ls] already exists with value [%lu].  Not overriding.", row.name,
                      stored);
            continue;
        }
        r = settings->PutDword(row.name, row.defaultValue);
        if (BRX_FAILED(r))
        {
            hr = rv::utils::BrxresultToHresult(r);
            TraceError(L"Failed to write zbSettings key [%ls], value [%lu]: %08X", row.name, row.defaultValue,
                       hr);
            m_pSettingsManager->Discard(settings.Get());
            return hr;
        }
    }
    SmartPtr<IZbSettingsManager2> manager2;
    if (BRX_SUCCEEDED(manager2.QueryFrom(m_pSettingsManager.Get())) && manager2)
        r = manager2->PutEx(settings.Get(), zbSet::ZBSET_FLAG_DEFAULT);
    else
        r = m_pSettingsManager->Put(settings.Get());
    if (BRX_FAILED(r))
    {
        TraceError(L"Failed to commit settings: %08X", r);
        return rv::utils::BrxresultToHresult(r);
    }
    return S_OK;
}

HRESULT CNetworkDiscovery::GetQuillonSettings(zbLib::KVC* pSettings)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (pSettings == nullptr)
    {
        TraceError(L"pSettings is NULL");
        return E_INVALIDARG;
    }
    HRESULT hr = InitQuillonObject();
    if (FAILED(hr))
    {
        TraceError(L"Failed to Init Quillon obj: %08X", hr);
        return hr;
    }
    SmartPtr<zbLib::KVC> options;
    const BRXRESULT r = m_pOptions->GetOptions(options.GetAddressOf());
    if (BRX_FAILED(r) || !options)
    {
        hr = rv::utils::BrxresultToHresult(BRX_FAILED(r) ? r : BRX_E_FAIL);
        TraceError(L"Failed to get Quillon Options: %08X", hr);
        return hr;
    }

    // The port: required from one side or the other.
    DWORD port = 0;
    if (!KvcGetDword(options.Get(), rvcore::OPTION_PORT, &port))
    {
        TraceWarning(L"Failed to get QuillonSettings DWORD key [%lu]", rvcore::OPTION_PORT);
        return E_FAIL;
    }
    if (pSettings->Exists(eDMSettings_ListenPort))
        TraceWarning(L"DMSettings [%lu] (DWORD) already exists.  Not overwriting with Quillon Setting",
                     static_cast<DWORD>(eDMSettings_ListenPort));
    else if (!pSettings->SetDWORD(eDMSettings_ListenPort, port))
        TraceError(L"Failed to write to DMSettings DWORD key [%lu] value [%lu]",
                   static_cast<DWORD>(eDMSettings_ListenPort), port);

    // The protected password: without it only a host-given password can pair.
    SmartPtr<zbLib::IString> password;
    if (!KvcGetString(options.Get(), rvcore::OPTION_NETWORK_PASSWORD, password.GetAddressOf()))
        TraceWarning(L"Failed to get QuillonSettings String key [%lu]", rvcore::OPTION_NETWORK_PASSWORD);
    else if (pSettings->Exists(eDMSettings_EncryptedPassword))
        TraceWarning(L"DMSettings [%lu] (string) already exists.  Not overwriting with Quillon Setting",
                     static_cast<DWORD>(eDMSettings_EncryptedPassword));
    else if (!pSettings->SetObject(eDMSettings_EncryptedPassword, password.Get()))
        // The protected text itself stays out of the trace.
        TraceError(L"Failed to write to DMSettings String key [%lu] value [%ls]",
                   static_cast<DWORD>(eDMSettings_EncryptedPassword), L"<protected>");
    return S_OK;
}

HRESULT CNetworkDiscovery::InitSettingsManager()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (m_pSettingsManager)
        return S_OK;
    const BRXRESULT r = m_settingsLoader.CreateZbSettingsManager(m_pSettingsManager.GetAddressOf());
    if (BRX_FAILED(r) || !m_pSettingsManager)
    {
        m_pSettingsManager.SmartPtrRelease();
        const HRESULT hr = rv::utils::BrxresultToHresult(BRX_FAILED(r) ? r : BRX_E_FAIL);
        TraceError(L"Failed to create zbSettingsManager: %08X", hr);
        return hr;
    }
    return S_OK;
}

HRESULT CNetworkDiscovery::InitQuillonObject()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (m_pOptions)
        return S_OK;
    const BRXRESULT r = rv::core::CreateQuillonOptionsObject(m_optionsLoader, m_pOptions.GetAddressOf());
    if (BRX_FAILED(r) || !m_pOptions)
    {
        m_pOptions.SmartPtrRelease();
        const HRESULT hr = rv::utils::BrxresultToHresult(BRX_FAILED(r) ? r : BRX_E_FAIL);
        TraceError(L"Failed to create quillon object: %08X", hr);
        return hr;
    }
    return S_OK;
}

HRESULT CNetworkDiscovery::GetBindIP(IAdapter* pAdapter, IIPAddress** ppBindIP)
{
    if (ppBindIP == nullptr)
    {
        TraceError(L"ppBindIP: %p", ppBindIP);
        return E_INVALIDARG;
    }
    if (pAdapter == nullptr)
    {
        TraceError(L"pAdapter is NULL");
        return E_INVALIDARG;
    }
    SmartPtr<IIPAddressEnum> addresses;
    brxneti::PLDResult r = pAdapter->GetIPAddressEnumerator(addresses.GetAddressOf());
    if (PldFailed(r) || !addresses)
    {
        const HRESULT hr = PldFailed(r) ? rv::utils::PLDResultToHresult(r) : E_FAIL;
        TraceError(L"Failed GetAdapterInfo: %08X", hr);
        return hr;
    }
    for (;;)
    {
        SmartPtr<IIPAddress> ip;
        r = addresses->Next(ip.GetAddressOf());
        if (PldFailed(r) || !ip)
        {
            // Running out of addresses is no failure: the start goes on without a bind address.
            const HRESULT hr = rv::utils::PLDResultToHresult(r);
            TraceError(L"Failed to get Unicast IP: %08X", hr);
            return hr;
        }
        DWORD type = brxneti::PLD_ADDRESS_NONE;
        r = ip->GetType(&type);
        if (PldFailed(r))
        {
            const HRESULT hr = rv::utils::PLDResultToHresult(r);
            TraceError(L"Failed to get IP type: %08X", hr);
            return hr;
        }
        if (type == brxneti::PLD_ADDRESS_IPV4)
            return rv::utils::SetPointer(ip.Get(), ppBindIP);
    }
}

HRESULT CNetworkDiscovery::GetLocalIPList(zbLib::IVC** ppIPList)
{
    if (ppIPList == nullptr)
    {
        TraceError(L"ppIPList is NULL");
        return E_POINTER;
    }
    SmartPtr<zbLib::IVC> list;
    if (BRX_FAILED(zbLib::CreateIVC(list.GetAddressOf())) || !list)
    {
        TraceError(L"pIPList is NULL");
        return E_POINTER;
    }
    SmartPtr<IBrxNetServices> services;
    HRESULT hr = rv::utils::LoadPLDServices(services.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to load PLD servcies: %08X", hr);
        return hr;
    }
    rv::utils::AdapterMap adapters;
    hr = rv::utils::LoadAdapters(services.Get(), adapters);
    if (FAILED(hr))
    {
        TraceError(L"Failed to load adapters: %08X", hr);
        return hr;
    }
    HRESULT failure = S_OK;
    ZBTRY
    {
        for (auto& [id, adapter] : adapters)
        {
            SmartPtr<IIPAddressEnum> addresses;
            const brxneti::PLDResult e = adapter->GetIPAddressEnumerator(addresses.GetAddressOf());
            if (PldFailed(e) || !addresses)
            {
                TraceError(L"Failed to get adapter IP enum: %08X",
                           PldFailed(e) ? rv::utils::PLDResultToHresult(e) : E_FAIL);
                continue;
            }
            for (;;)
            {
                SmartPtr<IIPAddress> ip;
                const brxneti::PLDResult n = addresses->Next(ip.GetAddressOf());
                if (PldFailed(n) || n == brxneti::PLD_S_FALSE || !ip)
                    break;
                DWORD type = brxneti::PLD_ADDRESS_NONE;
                const brxneti::PLDResult t = ip->GetType(&type);
                if (PldFailed(t))
                {
                    failure = rv::utils::PLDResultToHresult(t);
                    TraceError(L"Failed to get IP type: %08X", failure);
                    continue;
                }
                if (type != brxneti::PLD_ADDRESS_IPV4)
                {
                    TraceInfo(L"Non IPv4 addr, skipping");
                    continue;
                }
                if (!list->Add(ip.Get(), nullptr))
                {
                    TraceError(L"Failed to add IP to IVC");
                    failure = E_OUTOFMEMORY;
                    break;
                }
                SmartPtr<zbLib::IString> text;
                std::wstring wide;
                if (!PldFailed(ip->GetString(text.GetAddressOf())) && text)
                    zbLib::StringToWide(text.Get(), wide);
                TraceInfo(L"Adding IP [%ls] as local IP.", wide);
            }
            if (FAILED(failure))
            {
                TraceError(L"Error while looping through adapter map: %08X", failure);
                break;
            }
        }
    }
    ZBCATCH
    if (ZBCAUGHT())
        return E_OUTOFMEMORY;
    if (FAILED(failure))
        return failure;
    return rv::utils::SetPointer(list.Get(), ppIPList);
}
} // namespace rv::discover
