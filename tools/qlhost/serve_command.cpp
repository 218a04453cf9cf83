#include "serve_command.h"

#include "command_runner.h"
#include "host_output.h"
#include "host_text.h"
#include "json_text.h"
#include "mac_text.h"
#include "network_node.h"
#include "qlmod/class_ids.h"
#include "qlmod/communication.h"
#include "serve_sink.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>

namespace qlhost
{
namespace
{
using rv::SmartPtr;

} // namespace

int RunServe(const ServeOptions& options, const std::string& libraryPath)
{
    std::string error;
    CHostModules modules;
    if (!modules.Load(libraryPath, error))
        return Fail(error);
    DWORD port = options.port.value_or(0);
    if (!options.port && !ReadPort(modules.rvcore, port, error))
        return Fail(error);
    ChosenAdapter chosen;
    if (!ChooseAdapter(modules.services.Get(), options.adapter, chosen, error))
        return Fail(error);
    CFd signals(OpenSignalFd());
    if (signals.Get() < 0)
        return Fail(std::string("cannot watch for signals: ") + std::strerror(errno));
    if (!RunInitialSetup(modules.component, error))
        return Fail(error);

    std::unique_ptr<CCommandRunner> runner;
    if (!options.exec.empty())
    {
        runner = std::make_unique<CCommandRunner>(options.exec);
        if (!runner->Ready())
            return Fail(std::string("cannot prepare the command: ") + std::strerror(errno));
    }

    SmartPtr<ICommunicationManager> manager;
    BRXRESULT r = modules.component.CreateObject(qlmod::CLSID_CommunicationManager,
                                                 ICommunicationManager::IID, manager.GetVoidAddressOf());
    if (BRX_FAILED(r) || !manager)
        return Fail("the component does not serve the communication manager: " +
                    HrText(static_cast<HRESULT>(r)));
    HRESULT hr = manager->Initialize();
    if (FAILED(hr))
        return Fail("the connection layer did not start: " + HrText(hr));

    const std::vector<std::string> ips = IPv4Addresses(chosen.adapter.Get());
    HostPtr<CHostNode> node(CHostNode::Create(modules, AdapterMac(chosen.adapter.Get()), ips,
                                              chosen.adapter.Get(), std::nullopt, error));
    if (!node)
        return Fail(error);
    SmartPtr<zbLib::KVC> configuration = PortConfiguration(port);
    if (!configuration)
        return Fail("out of memory");
    SmartPtr<IServer> server;
    hr = manager->CreateServer(node.get(), configuration.Get(), server.GetAddressOf());
    if (FAILED(hr))
        return Fail("cannot serve on " + chosen.name + ": " + ConnectionHrText(hr));

    COutput output;
    HostPtr<CServeSink> sink(CServeSink::Create(output, options.json, runner.get()));
    if (!sink)
        return Fail("out of memory");
    sink->SetServer(server.Get());
    hr = server->Start(sink.get());
    if (FAILED(hr))
    {
        sink->SetServer(nullptr);
        manager->Cleanup();
        return Fail("cannot listen on " + chosen.name + " port " + std::to_string(port) + ": " +
                    ConnectionHrText(hr));
    }
    std::string at;
    for (const std::string& ip : ips)
        at += (at.empty() ? "" : ", ") + ip;
    if (options.json)
        output.Event(qltools::CJsonLine()
                         .Add("event", "listening")
                         .Add("adapter", chosen.name)
                         .Add("ips", ips)
                         .Add("port", static_cast<uint64_t>(port))
                         .Add("answers", options.exec.empty() ? std::string("echo") : "exec")
                         .Line());
    else
        output.Event("listening on " + chosen.name + " (" + at + ") port " + std::to_string(port) + "\n");

    for (;;)
    {
        pollfd fd{signals.Get(), POLLIN, 0};
        const int n = poll(&fd, 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    // Commands still running end first, so that the clean-up does not wait for them.
    if (runner)
        runner->Stop();
    hr = server->Stop();
    sink->SetServer(nullptr);
    manager->Cleanup();
    server.SmartPtrRelease();
    manager.SmartPtrRelease();
    if (FAILED(hr))
        return Fail("the server did not stop: " + HrText(hr));
    return kExitOk;
}
} // namespace qlhost
