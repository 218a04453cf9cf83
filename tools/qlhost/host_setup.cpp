#include "host_setup.h"

#include "host_text.h"
#include "qlmod/class_ids.h"
#include "qlmod/communication.h"
#include "qlmod/credential_manager.h"
#include "qlmod/initial_setup.h"
#include "qlmod/rvcore.h"
#include "qlmod/state_errors.h"

#include <csignal>
#include <cstdio>
#include <sys/signalfd.h>
#include <unistd.h>

namespace qlhost
{
using rv::SmartPtr;

int Fail(const std::string& message)
{
    std::fprintf(stderr, "qlhost: %s\n", message.c_str());
    return kExitFailed;
}

std::string HrText(HRESULT hr)
{
    return CodeText(static_cast<DWORD>(hr)) + " (" + CodeInWords(hr) + ")";
}

std::string ConnectionHrText(HRESULT hr)
{
    return CodeText(static_cast<DWORD>(hr)) + " (" + ConnectionCodeInWords(hr) + ")";
}

namespace
{
// A store that was lost is said once, on stderr, and the component's initial setup makes the
// firewall rules anew for the trust list that is left; the command then goes on, and tells what
// else is missing (a port, a password) in its own words. False (with a message) when another
// process holds the store, which every later step would only wait for again.
bool CheckForLostStore(const CModuleLibrary& component, std::string& error)
{
    SmartPtr<rv::ql::cred::ICredentialManager> credentials;
    const BRXRESULT r =
        component.CreateObject(qlmod::CLSID_CredentialManager, rv::ql::cred::ICredentialManager::IID,
                               credentials.GetVoidAddressOf());
    if (BRX_FAILED(r) || !credentials)
        return true; // the steps that need the component say why
    const HRESULT loaded = credentials->Load();
    if (loaded == qlmod::HRESULT_STORE_LOCKED)
    {
        error = "cannot use the settings store: " + HrText(loaded);
        return false;
    }
    if (loaded != qlmod::HRESULT_STORE_LOST)
        return true;
    std::fprintf(stderr, "qlhost: warning: %s\n", CodeInWords(qlmod::HRESULT_STORE_LOST).c_str());
    std::string setupError;
    if (!RunInitialSetup(component, setupError))
        std::fprintf(stderr, "qlhost: the firewall rules could not be made anew: %s\n", setupError.c_str());
    return true;
}
} // namespace

bool CHostModules::Load(const std::string& libraryPath, std::string& error)
{
    if (!component.Load(libraryPath, error) || !CheckForLostStore(component, error))
        return false;
    const std::string dir = DirectoryOf(component.Path());
    if (!rvcore.Load(dir + "/rvcore.dll", error) || !brxneti.Load(dir + "/BrxNeti.dll", error))
        return false;
    const BRXRESULT r = brxneti.CreateObject(brxneti::CLSID_BrxNetServices, IBrxNetServices::IID,
                                             services.GetVoidAddressOf());
    if (BRX_FAILED(r) || !services || (services->Init(L"qlhost") & 0x80000000u) != 0)
    {
        error = "cannot start the network-driver services: " + HrText(static_cast<HRESULT>(r));
        return false;
    }
    return true;
}

std::vector<std::string> IPv4Addresses(IAdapter* adapter)
{
    std::vector<std::string> out;
    SmartPtr<IIPAddressEnum> addresses;
    if ((adapter->GetIPAddressEnumerator(addresses.GetAddressOf()) & 0x80000000u) != 0 || !addresses)
        return out;
    for (;;)
    {
        SmartPtr<IIPAddress> ip;
        const brxneti::PLDResult r = addresses->Next(ip.GetAddressOf());
        if ((r & 0x80000000u) != 0 || r == brxneti::PLD_S_NO_MORE || !ip)
            return out;
        DWORD type = brxneti::PLD_ADDRESS_NONE;
        SmartPtr<zbLib::IString> text;
        if (ip->GetType(&type) == brxneti::PLD_S_OK && type == brxneti::PLD_ADDRESS_IPV4 &&
            (ip->GetString(text.GetAddressOf()) & 0x80000000u) == 0)
            out.push_back(StringText(text.Get()));
    }
}

bool ChooseAdapter(IBrxNetServices* services, const std::string& wanted, ChosenAdapter& out,
                   std::string& error)
{
    SmartPtr<INetInfo> info;
    BRXRESULT r = services->CreateObject(brxneti::CLSID_NetInfo, INetInfo::IID, info.GetVoidAddressOf());
    SmartPtr<IAdapterEnum> adapters;
    if (BRX_FAILED(r) || !info || (info->GetAdapterEnumerator(adapters.GetAddressOf()) & 0x80000000u) != 0 ||
        !adapters)
    {
        error = "cannot list the network adapters: " + HrText(static_cast<HRESULT>(r));
        return false;
    }
    for (;;)
    {
        SmartPtr<IAdapter> adapter;
        const brxneti::PLDResult next = adapters->Next(adapter.GetAddressOf());
        if ((next & 0x80000000u) != 0 || next == brxneti::PLD_S_NO_MORE || !adapter)
            break;
        SmartPtr<zbLib::IString> name;
        if ((adapter->GetStringProperty(brxneti::PLD_PROP_NAME, name.GetAddressOf()) & 0x80000000u) != 0)
            continue;
        const std::string text = StringText(name.Get());
        if (!wanted.empty() && text != wanted)
            continue;
        const std::vector<std::string> ipv4 = IPv4Addresses(adapter.Get());
        if (ipv4.empty())
        {
            if (wanted.empty())
                continue;
            error = "the network adapter " + wanted + " has no IPv4 address";
            return false;
        }
        out.adapter = adapter;
        out.name = text;
        out.ipv4 = ipv4.front();
        return true;
    }
    error = wanted.empty() ? std::string("no network adapter with an IPv4 address")
                           : "no network adapter named " + wanted;
    return false;
}

namespace
{
bool Options(const CModuleLibrary& rvcore, SmartPtr<IOptions>& options, std::string& error)
{
    const BRXRESULT r = rvcore.CreateObject(rvcore::CLSID_Options, IOptions::IID, options.GetVoidAddressOf());
    if (BRX_FAILED(r) || !options)
    {
        error = "cannot read the product options: " + HrText(static_cast<HRESULT>(r));
        return false;
    }
    return true;
}
} // namespace

bool CheckDiscoveryOptions(const CModuleLibrary& rvcore, std::string& error)
{
    SmartPtr<IOptions> options;
    if (!Options(rvcore, options, error))
        return false;
    BRXRESULT r = options->HasOption(rvcore::OPTION_PORT);
    if (BRX_FAILED(r))
    {
        error = "cannot read the port: " + HrText(static_cast<HRESULT>(r));
        return false;
    }
    if (r != BRX_S_OK)
    {
        error = "no port is set: set one with 'qlctl set-port PORT'";
        return false;
    }
    r = options->HasOption(rvcore::OPTION_NETWORK_PASSWORD);
    if (BRX_FAILED(r))
    {
        error = "cannot read the network password: " + HrText(static_cast<HRESULT>(r));
        return false;
    }
    if (r != BRX_S_OK)
    {
        error = "no network password is set: set one with 'qlctl set-password'";
        return false;
    }
    return true;
}

bool ReadPort(const CModuleLibrary& rvcore, DWORD& port, std::string& error)
{
    SmartPtr<IOptions> options;
    if (!Options(rvcore, options, error))
        return false;
    const BRXRESULT r = options->GetPort(&port);
    if (BRX_FAILED(r) && r != rvcore::RVCORE_E_NOT_FOUND)
    {
        error = "cannot read the port: " + HrText(static_cast<HRESULT>(r));
        return false;
    }
    if (BRX_FAILED(r) || port == 0 || port > 0xFFFF)
    {
        error = "no port is set: give --port or set one with 'qlctl set-port PORT'";
        return false;
    }
    return true;
}

bool RunInitialSetup(const CModuleLibrary& component, std::string& error)
{
    SmartPtr<rv::discover::IInitialSetupTask> setup;
    const BRXRESULT r = component.CreateObject(
        qlmod::CLSID_InitialSetupTask, rv::discover::IInitialSetupTask::IID, setup.GetVoidAddressOf());
    if (BRX_FAILED(r) || !setup)
    {
        error = "the component does not serve the initial setup: " + HrText(static_cast<HRESULT>(r));
        return false;
    }
    const HRESULT hr = setup->Run();
    if (FAILED(hr))
    {
        error = "the initial setup failed: " + HrText(hr);
        return false;
    }
    return true;
}

int OpenSignalFd()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

CFd::~CFd()
{
    if (m_fd >= 0)
        close(m_fd);
}
zbLib::IMemory* MemoryAt(zbLib::KVC* kvc, DWORD key, rv::SmartPtr<zbLib::IMemory>& holder)
{
    if (kvc == nullptr || !kvc->GetObjectAs(key, zbLib::IMemory::IID, holder.GetVoidAddressOf()))
        return nullptr;
    return holder.Get();
}

rv::SmartPtr<zbLib::KVC> PortConfiguration(DWORD port)
{
    rv::SmartPtr<zbLib::KVC> configuration;
    if (BRX_FAILED(zbLib::CreateKVC(configuration.GetAddressOf())) || !configuration ||
        !configuration->SetDWORD(qlmod::eConnectionConfig_Port, port))
        return {};
    return configuration;
}

} // namespace qlhost
