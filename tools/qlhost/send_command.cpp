#include "send_command.h"

#include "async_request.h"
#include "host_output.h"
#include "host_text.h"
#include "json_text.h"
#include "mac_text.h"
#include "network_node.h"
#include "qlmod/class_ids.h"
#include "qlmod/communication.h"
#include "send_sink.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace qlhost
{
namespace
{
using rv::SmartPtr;

// How long the answers to asynchronous requests may take, all together.
constexpr int kAnswerTimeLimitSeconds = 45;
// What one request can carry.
constexpr size_t kMaxRequest = 64u * 1024 * 1024;

// All of fd; a signal (on the signalfd) ends the read.
bool ReadAllFrom(int fd, int signals, std::string& out, std::string& error)
{
    char buffer[65536];
    for (;;)
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            error = std::strerror(errno);
            return false;
        }
        if ((fds[1].revents & POLLIN) != 0)
        {
            error = "interrupted";
            return false;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > kMaxRequest)
        {
            error = "more than one request can carry (64 MiB)";
            return false;
        }
    }
}

bool ReadRequest(const SendOptions& options, int signals, std::string& request, std::string& error)
{
    if (options.source == SendOptions::Source::Text)
        request = options.text;
    else if (options.source == SendOptions::Source::Stdin)
    {
        if (!ReadAllFrom(STDIN_FILENO, signals, request, error))
        {
            error = "cannot read the request from standard input: " + error;
            return false;
        }
    }
    else
    {
        const int fd = open(options.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            error = "cannot open " + options.file + ": " + std::strerror(errno);
            return false;
        }
        const bool read = ReadAllFrom(fd, signals, request, error);
        close(fd);
        if (!read)
        {
            error = "cannot read " + options.file + ": " + error;
            return false;
        }
    }
    if (request.empty())
    {
        error = "the request is empty: a request carries at least one byte";
        return false;
    }
    return true;
}

SmartPtr<zbLib::IMemory> Memory(const std::string& bytes)
{
    SmartPtr<zbLib::IMemory> memory;
    zbLib::CreateMemory(bytes.data(), static_cast<DWORD>(bytes.size()), memory.GetAddressOf());
    return memory;
}

// The thread that turns SIGINT or SIGTERM into the manager's Cleanup, which wakes every call
// that waits, until the command is done.
class CInterruptWatch
{
public:
    CInterruptWatch(int signals, ICommunicationManager* manager) : m_signals(signals), m_manager(manager)
    {
        m_done = eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread(
            [this]
            {
                pollfd fds[2] = {{m_signals, POLLIN, 0}, {m_done, POLLIN, 0}};
                while (poll(fds, 2, -1) < 0 && errno == EINTR)
                {
                }
                if ((fds[0].revents & POLLIN) != 0)
                {
                    m_interrupted = true;
                    m_manager->Cleanup();
                }
            });
    }
    ~CInterruptWatch()
    {
        const uint64_t one = 1;
        if (write(m_done, &one, sizeof one) == sizeof one)
            m_thread.join();
        else
            m_thread.detach();
        close(m_done);
    }
    CInterruptWatch(const CInterruptWatch&) = delete;
    CInterruptWatch& operator=(const CInterruptWatch&) = delete;
    bool Interrupted() const { return m_interrupted.load(); }

private:
    int m_signals;
    ICommunicationManager* m_manager;
    int m_done = -1;
    std::atomic<bool> m_interrupted{false};
    std::thread m_thread;
};

std::string ConnectFailure(const std::string& node, DWORD port, HRESULT hr)
{
    std::string text = "cannot connect to " + node + " port " + std::to_string(port) + ": ";
    // The handshake ends so when the peer refuses this machine's certificate, and also when it
    // closed the connection before the handshake (at its limits): which one, only the peer says.
    if (hr == HRESULT_FROM_WIN32(WSAECONNABORTED))
        return text + CodeText(static_cast<DWORD>(hr)) +
               " (the connection ended during the TLS handshake: the peer does not trust this machine, or "
               "it takes no more connections now)";
    return text + ConnectionHrText(hr);
}
} // namespace

int RunSend(const SendOptions& options, const std::string& libraryPath)
{
    std::string error;
    CFd signals(OpenSignalFd());
    if (signals.Get() < 0)
        return Fail(std::string("cannot watch for signals: ") + std::strerror(errno));
    std::string request;
    if (!ReadRequest(options, signals.Get(), request, error))
        return Fail(error);
    CHostModules modules;
    if (!modules.Load(libraryPath, error))
        return Fail(error);
    DWORD port = options.port.value_or(0);
    if (!options.port && !ReadPort(modules.rvcore, port, error))
        return Fail(error);
    ChosenAdapter chosen;
    if (!ChooseAdapter(modules.services.Get(), options.adapter, chosen, error))
        return Fail(error);
    if (!RunInitialSetup(modules.component, error))
        return Fail(error);

    SmartPtr<ICommunicationManager> manager;
    BRXRESULT r = modules.component.CreateObject(qlmod::CLSID_CommunicationManager,
                                                 ICommunicationManager::IID, manager.GetVoidAddressOf());
    if (BRX_FAILED(r) || !manager)
        return Fail("the component does not serve the communication manager: " +
                    HrText(static_cast<HRESULT>(r)));
    HRESULT hr = manager->Initialize();
    if (FAILED(hr))
        return Fail("the connection layer did not start: " + ConnectionHrText(hr));

    // The MAC only names the connection here; the peer is known by its certificate. When the
    // adapter does not know the peer's MAC yet, a locally administered one made of its
    // address stands in.
    QWORD mac = PeerMac(modules, chosen.adapter.Get(), options.node);
    if (mac == 0)
    {
        unsigned a = 0, b = 0, c = 0, d = 0;
        std::sscanf(options.node.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
        mac = 0x020000000000ull | (QWORD{a} << 24) | (QWORD{b} << 16) | (QWORD{c} << 8) | QWORD{d};
    }
    HostPtr<CHostNode> node(
        CHostNode::Create(modules, mac, {options.node}, chosen.adapter.Get(), options.machineId, error));
    if (!node)
        return Fail(error);
    SmartPtr<zbLib::KVC> configuration = PortConfiguration(port);
    if (!configuration)
        return Fail("out of memory");
    SmartPtr<IClient> client;
    hr = manager->CreateClient(node.get(), configuration.Get(), client.GetAddressOf());
    if (FAILED(hr))
        return Fail("cannot make a client for " + options.node + ": " + ConnectionHrText(hr));

    COutput output;
    const uint64_t expected = options.async.value_or(0);
    HostPtr<CSendSink> sink(CSendSink::Create(output, options.json, expected));
    if (!sink)
        return Fail("out of memory");

    int status = kExitOk;
    {
        CInterruptWatch watch(signals.Get(), manager.Get());
        auto interrupted = [&](HRESULT failure)
        { return watch.Interrupted() ? Fail("interrupted: " + ConnectionHrText(failure)) : kExitFailed; };
        hr = client->Connect(sink.get());
        if (FAILED(hr))
        {
            status = watch.Interrupted() ? interrupted(hr) : Fail(ConnectFailure(options.node, port, hr));
        }
        else if (!options.async)
        {
            SmartPtr<zbLib::IMemory> in = Memory(request);
            SmartPtr<zbLib::IMemory> out;
            hr = in ? client->SendData(in.Get(), out.GetAddressOf()) : E_OUTOFMEMORY;
            if (FAILED(hr))
                status = watch.Interrupted()
                             ? interrupted(hr)
                             : Fail("the request to " + options.node + " failed: " + ConnectionHrText(hr));
            else
            {
                const std::string answer =
                    out ? std::string(reinterpret_cast<const char*>(out->GetData()), out->GetSize())
                        : std::string();
                if (options.json)
                    output.Event(qltools::CJsonLine()
                                     .Add("event", "answer")
                                     .Add("bytes", static_cast<uint64_t>(answer.size()))
                                     .Add("text", answer)
                                     .Line());
                else
                    output.Event(answer.empty() || answer.back() == '\n' ? answer : answer + "\n");
            }
        }
        else
        {
            for (uint64_t i = 1; i <= expected && SUCCEEDED(hr); ++i)
            {
                SmartPtr<zbLib::IMemory> in = Memory(AsyncRequest(i, request));
                hr = in ? client->SendData(in.Get(), nullptr) : E_OUTOFMEMORY;
            }
            if (FAILED(hr))
                status = watch.Interrupted()
                             ? interrupted(hr)
                             : Fail("a request to " + options.node + " failed: " + ConnectionHrText(hr));
            else
            {
                const auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerTimeLimitSeconds);
                while (sink->Answers() < expected && sink->Ended().empty() && !watch.Interrupted())
                {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0)
                        break;
                    pollfd fd{sink->DoneEvent(), POLLIN, 0};
                    poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
                }
                const uint64_t answers = sink->Answers();
                if (watch.Interrupted())
                    status = Fail("interrupted after " + std::to_string(answers) + " of " +
                                  std::to_string(expected) + " answers");
                else if (answers < expected)
                    status = Fail("only " + std::to_string(answers) + " of " + std::to_string(expected) +
                                  " answers came" +
                                  (sink->Ended().empty()
                                       ? " within " + std::to_string(kAnswerTimeLimitSeconds) + " s"
                                       : ": the connection ended: " + sink->Ended()));
                else if (sink->FailedAnswers() > 0)
                    status = Fail(std::to_string(sink->FailedAnswers()) + " of " + std::to_string(expected) +
                                  " requests could not be answered by the peer");
            }
        }
        const HRESULT disconnected = client->Disconnect();
        if (FAILED(disconnected) && status == kExitOk)
            status = Fail("the connection did not close: " + ConnectionHrText(disconnected));
        manager->Cleanup();
    }
    client.SmartPtrRelease();
    manager.SmartPtrRelease();
    return status;
}
} // namespace qlhost
