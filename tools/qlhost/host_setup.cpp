#include "host_setup.h"

#include "host_text.h"
#include "qlmod/class_ids.h"
#include "qlmod/communication.h"
#include "qlmod/initial_setup.h"
#include "qlmod/rvcore.h"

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

bool CHostModules::Load(const std::string& libraryPath, std::string& error)
{
    if (!component.Load(libraryPath, error))
        return false;
    const std::string dir = DirectoryOf(component.Path());
    if (!rvcore.Load(dir + "/rvcore.dll", error) || !brxneti.Load(dir + "/BrxNeti.dll", error))
        return false;
    const BRXRESULT r = brxneti.CreateObject(brxneti::CLSID_BrxNetServices, IBrxNetServices::IID,
                                             services.GetVoidAddressOf());
    if (BRX_FAILED(r) || !services || (services->Init(L"qlhost") & 0x80000000u) != 0)
    {
        error = "cannot start the network-driver services: " + CodeText(r);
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
        error = "cannot list the network adapters: " + CodeText(r);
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
        error = "cannot read the product options: " + CodeText(r);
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
    if (options->HasOption(rvcore::OPTION_PORT) != BRX_S_OK)
    {
        error = "no port is set: set one with 'qlctl set-port PORT'";
        return false;
    }
    if (options->HasOption(rvcore::OPTION_NETWORK_PASSWORD) != BRX_S_OK)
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
    if (BRX_FAILED(options->GetPort(&port)) || port == 0 || port > 0xFFFF)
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
        error = "the component does not serve the initial setup: " + CodeText(r);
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
