#include "discover_command.h"

#include "discovery_sink.h"
#include "host_setup.h"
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

} // namespace

int RunDiscover(const DiscoverOptions& options, const std::string& libraryPath)
{
    std::string error;
    // Declared first, so that every object below goes before the code that holds it.
    CHostModules modules;
    if (!modules.Load(libraryPath, error) || !CheckDiscoveryOptions(modules.rvcore, error))
        return Fail(error);
    CModuleLibrary& component = modules.component;
    ChosenAdapter chosen;
    if (!ChooseAdapter(modules.services.Get(), options.adapter, chosen, error))
        return Fail(error);

    CFd signals(OpenSignalFd());
    if (signals.Get() < 0)
        return Fail(std::string("cannot watch for signals: ") + std::strerror(errno));

    if (!RunInitialSetup(component, error))
        return Fail(error);

    COutput output;
    HostPtr<CDiscoverySink> sink(CDiscoverySink::Create(output, options.json));
    if (!sink)
        return Fail("out of memory");
    SmartPtr<rv::discover::IAdapterDiscovery> discovery;
    const BRXRESULT r = component.CreateObject(
        qlmod::CLSID_NetworkDiscovery, rv::discover::IAdapterDiscovery::IID, discovery.GetVoidAddressOf());
    if (BRX_FAILED(r) || !discovery)
        return Fail("the component does not serve network discovery: " + HrText(static_cast<HRESULT>(r)));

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
    // A pairing that could not be stored ends the command: nothing more could be stored.
    while (!sink->Ended() && !sink->NotStored())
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
    if (sink->NotStored())
        return Fail("the pairing with " + sink->NotStoredMac() + " was not stored here: " +
                    HrText(sink->NotStoredCause()) + "; on that machine, untrust this one or pair again");
    if (overdue)
        return Fail("discovery did not report its end at its time-out");
    if (interrupted)
        return kExitOk;
    return FAILED(sink->EndResult()) ? kExitFailed : kExitOk;
}
} // namespace qlhost
