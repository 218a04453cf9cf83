#include "discover_command.h"

#include "discovery_sink.h"
#include "host_text.h"
#include "module_library.h"
#include "qlmod/brxneti.h"
#include "qlmod/class_ids.h"
#include "qlmod/discovery.h"
#include "qlmod/initial_setup.h"
#include "qlmod/rvcore.h"
#include "qlmod/smart_ptr.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace qlhost
{
namespace
{
using rv::SmartPtr;

// The component's own default time-out, for the progress line.
constexpr DWORD kDefaultTimeoutSeconds = 1800;
// How long past its time-out qlhost waits for discovery to report its end.
constexpr int kEndGraceSeconds = 15;

int Fail(const std::string& message)
{
    std::fprintf(stderr, "qlhost: %s\n", message.c_str());
    return kExitFailed;
}

std::string Code(BRXRESULT code)
{
    return CodeText(code);
}

std::string HrText(HRESULT hr)
{
    return CodeText(static_cast<DWORD>(hr)) + " (" + CodeInWords(hr) + ")";
}

// The adapter chosen for discovery, with its name and first IPv4 address.
struct ChosenAdapter
{
    SmartPtr<IAdapter> adapter;
    std::string name;
    std::string ipv4;
};

std::string FirstIPv4(IAdapter* adapter)
{
    SmartPtr<IIPAddressEnum> addresses;
    if ((adapter->GetIPAddressEnumerator(addresses.GetAddressOf()) & 0x80000000u) != 0 || !addresses)
        return std::string();
    for (;;)
    {
        SmartPtr<IIPAddress> ip;
        const brxneti::PLDResult r = addresses->Next(ip.GetAddressOf());
        if ((r & 0x80000000u) != 0 || r == brxneti::PLD_S_NO_MORE || !ip)
            return std::string();
        DWORD type = brxneti::PLD_ADDRESS_NONE;
        SmartPtr<zbLib::IString> text;
        if (ip->GetType(&type) == brxneti::PLD_S_OK && type == brxneti::PLD_ADDRESS_IPV4 &&
            (ip->GetString(text.GetAddressOf()) & 0x80000000u) == 0)
            return StringText(text.Get());
    }
}

// The named adapter, or the first with an IPv4 address; false with a message.
bool ChooseAdapter(IBrxNetServices* services, const std::string& wanted, ChosenAdapter& out,
                   std::string& error)
{
    SmartPtr<INetInfo> info;
    BRXRESULT r = services->CreateObject(brxneti::CLSID_NetInfo, INetInfo::IID, info.GetVoidAddressOf());
    SmartPtr<IAdapterEnum> adapters;
    if (BRX_FAILED(r) || !info || (info->GetAdapterEnumerator(adapters.GetAddressOf()) & 0x80000000u) != 0 ||
        !adapters)
    {
        error = "cannot list the network adapters: " + Code(r);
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
        const std::string ipv4 = FirstIPv4(adapter.Get());
        if (ipv4.empty())
        {
            if (wanted.empty())
                continue;
            error = "the network adapter " + wanted + " has no IPv4 address";
            return false;
        }
        out.adapter = adapter;
        out.name = text;
        out.ipv4 = ipv4;
        return true;
    }
    error = wanted.empty() ? std::string("no network adapter with an IPv4 address")
                           : "no network adapter named " + wanted;
    return false;
}

// The port and the password must be set before discovery can pair with anybody.
bool CheckOptions(const CModuleLibrary& rvcore, std::string& error)
{
    SmartPtr<IOptions> options;
    const BRXRESULT r = rvcore.CreateObject(rvcore::CLSID_Options, IOptions::IID, options.GetVoidAddressOf());
    if (BRX_FAILED(r) || !options)
    {
        error = "cannot read the product options: " + Code(r);
        return false;
    }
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

// A signalfd for the signals that end discovery (blocked by main).
int OpenSignalFd()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

class CFd
{
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// The sink, released when the run ends.
struct SinkRelease
{
    void operator()(CDiscoverySink* sink) const { sink->Release(); }
};
} // namespace

int RunDiscover(const DiscoverOptions& options, const std::string& libraryPath)
{
    std::string error;
    // Declared first, so that every object below goes before the code that holds it.
    CModuleLibrary component;
    CModuleLibrary rvcore;
    CModuleLibrary brxneti;
    if (!component.Load(libraryPath, error))
        return Fail(error);
    const std::string dir = DirectoryOf(component.Path());
    if (!rvcore.Load(dir + "/rvcore.dll", error) || !brxneti.Load(dir + "/BrxNeti.dll", error))
        return Fail(error);
    if (!CheckOptions(rvcore, error))
        return Fail(error);

    SmartPtr<IBrxNetServices> services;
    BRXRESULT r = brxneti.CreateObject(brxneti::CLSID_BrxNetServices, IBrxNetServices::IID,
                                       services.GetVoidAddressOf());
    if (BRX_FAILED(r) || !services || (services->Init(L"qlhost") & 0x80000000u) != 0)
        return Fail("cannot start the network-driver services: " + Code(r));
    ChosenAdapter chosen;
    if (!ChooseAdapter(services.Get(), options.adapter, chosen, error))
        return Fail(error);

    CFd signals(OpenSignalFd());
    if (signals.Get() < 0)
        return Fail(std::string("cannot watch for signals: ") + std::strerror(errno));

    {
        SmartPtr<rv::discover::IInitialSetupTask> setup;
        r = component.CreateObject(qlmod::CLSID_InitialSetupTask, rv::discover::IInitialSetupTask::IID,
                                   setup.GetVoidAddressOf());
        if (BRX_FAILED(r) || !setup)
            return Fail("the component does not serve the initial setup: " + Code(r));
        const HRESULT hr = setup->Run();
        if (FAILED(hr))
            return Fail("the initial setup failed: " + HrText(hr));
    }

    COutput output;
    std::unique_ptr<CDiscoverySink, SinkRelease> sink(CDiscoverySink::Create(output, options.json));
    if (!sink)
        return Fail("out of memory");
    SmartPtr<rv::discover::IAdapterDiscovery> discovery;
    r = component.CreateObject(qlmod::CLSID_NetworkDiscovery, rv::discover::IAdapterDiscovery::IID,
                               discovery.GetVoidAddressOf());
    if (BRX_FAILED(r) || !discovery)
        return Fail("the component does not serve network discovery: " + Code(r));

    SmartPtr<zbLib::KVC> params;
    if (BRX_FAILED(zbLib::CreateKVC(params.GetAddressOf())) || !params)
        return Fail("out of memory");
    if (options.timeout && !params->SetDWORD(rv::discover::eDMSettings_Timeout, *options.timeout))
        return Fail("out of memory");
    if (options.advertise && !params->SetBool(rv::discover::eDMSettings_BroadcastAdvertise, true))
        return Fail("out of memory");

    const HRESULT started = discovery->Start(chosen.adapter.Get(), params.Get(), sink.get());
    if (FAILED(started))
        return Fail("discovery did not start on " + chosen.name + ": " + HrText(started));

    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::seconds(options.timeout.value_or(kDefaultTimeoutSeconds));
    bool interrupted = false;
    bool overdue = false;
    while (!sink->Ended())
    {
        const auto now = Clock::now();
        const long long left = std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
        if (left < -kEndGraceSeconds)
        {
            overdue = true;
            break;
        }
        output.Progress("qlhost: discovering on " + chosen.name + " (" + chosen.ipv4 +
                        "): " + std::to_string(left > 0 ? left : 0) + " s left, " +
                        std::to_string(sink->PacketsSeen()) + " packets seen, " +
                        std::to_string(sink->PeersPaired()) + " paired");
        pollfd fds[2] = {{signals.Get(), POLLIN, 0}, {sink->EndEvent(), POLLIN, 0}};
        const int n = poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0 && (fds[0].revents & POLLIN) != 0)
        {
            interrupted = true;
            break;
        }
    }
    output.ClearProgress();
    if (!sink->Ended())
    {
        // Stop waits for the reader, which reports the stop through the sink.
        const HRESULT stopped = discovery->Stop();
        if (FAILED(stopped))
            return Fail("discovery did not stop: " + HrText(stopped));
    }
    discovery.SmartPtrRelease();
    if (overdue)
        return Fail("discovery did not report its end at its time-out");
    if (interrupted)
        return kExitOk;
    return FAILED(sink->EndResult()) ? kExitFailed : kExitOk;
}
} // namespace qlhost
