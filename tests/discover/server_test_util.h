// What the discover-mode server's tests share: a host callback that records what discovery
// tells it, a scripted peer on its own loopback address, the server with its receive step
// open to the tests, the settings a discovery object would build, and the injected clock.
#pragma once

#include "core/kvc_access.h"
#include "core/module_helper_object.h"
#include "core/module_objects.h"
#include "core/object_impl.h"
#include "discover/discover_mode_server.h"
#include "discover/dm_settings.h"
#include "discover/initial_setup_task.h"
#include "platform/win/clock.h"
#include "qlmod/error_info.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qltest
{
using Bytes = std::vector<BYTE>;

// Polls cond until it holds or the time is up.
template <class F> bool WaitFor(F cond, int milliseconds = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!cond())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The resident set of this process, in bytes.
inline size_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t total = 0;
    size_t resident = 0;
    statm >> total >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The monotonic and the UTC clock of the module, moved only by the test.
class CScopedTestClock
{
public:
    CScopedTestClock() { win::SetTestClock(&m_clock); }
    ~CScopedTestClock() { win::SetTestClock(nullptr); }
    CScopedTestClock(const CScopedTestClock&) = delete;
    CScopedTestClock& operator=(const CScopedTestClock&) = delete;

    void AdvanceMs(uint64_t ms) { m_clock.AdvanceMilliseconds(ms); }
    void AdvanceWallClock(int64_t seconds) { m_clock.AdvanceUtcSeconds(seconds); }

private:
    win::CManualClock m_clock;
};

// One OnError as the host saw it.
struct ErrorReport
{
    DWORD result = 0;
    DWORD detail = 0;
    bool emptyTexts = false;
    bool flag = true;
    DWORD kind = 0;
};

// The host's callback. Every call is recorded; a test may add what the host does in it.
class CRecordingCallback final
    : public rv::CObjectImpl<rv::CObjectBase, rv::discover::IDiscoveryPacketCallback>
{
public:
    static rv::SmartPtr<CRecordingCallback> Create()
    {
        auto object = std::make_unique<CRecordingCallback>();
        object->AddRef();
        rv::SmartPtr<CRecordingCallback> held;
        held.Attach(object.release());
        return held;
    }

    HRESULT OnNodeDiscovered(INetworkAddress* pNetworkAddress, zbLib::KVC* pAttributes) override
    {
        QWORD mac = 0;
        if (pNetworkAddress != nullptr)
            pNetworkAddress->GetMAC(&mac);
        rv::SmartPtr<zbLib::IMemory> machineID;
        rv::KvcGetMemory(pAttributes, rv::discover::eNodeAttr_MachineID, machineID.GetAddressOf());
        std::lock_guard<std::mutex> guard(m_lock);
        m_nodes.push_back(mac);
        m_nodeMachineIDs.push_back(
            machineID ? Bytes(machineID->GetData(), machineID->GetData() + machineID->GetSize()) : Bytes{});
        m_changed.notify_all();
        return S_OK;
    }

    HRESULT OnError(zbLib::KVC* pErrorInfo) override
    {
        ErrorReport report;
        if (pErrorInfo != nullptr)
        {
            rv::KvcGetDword(pErrorInfo, rv::utils::kErrorInfoResult, &report.result);
            rv::KvcGetDword(pErrorInfo, rv::utils::kErrorInfoDetail, &report.detail);
            rv::SmartPtr<zbLib::IString> text1;
            rv::SmartPtr<zbLib::IString> text2;
            report.emptyTexts =
                rv::KvcGetString(pErrorInfo, rv::utils::kErrorInfoText1, text1.GetAddressOf()) &&
                rv::KvcGetString(pErrorInfo, rv::utils::kErrorInfoText2, text2.GetAddressOf()) &&
                text1->GetLength() == 0 && text2->GetLength() == 0;
            rv::KvcGetBool(pErrorInfo, rv::utils::kErrorInfoFlag, &report.flag);
            rv::KvcGetDword(pErrorInfo, rv::utils::kErrorInfoKind, &report.kind);
        }
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_errors.push_back(report);
            hook = std::move(m_onError);
            m_onError = nullptr;
        }
        if (hook)
            hook();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_errorsDone = m_errors.size();
        }
        m_changed.notify_all();
        return S_OK;
    }

    HRESULT OnSendingPacket(zbLib::KVC*) override { return S_OK; }

    HRESULT OnPacketReceived(zbLib::KVC*) override
    {
        std::function<void()> hook;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            ++m_received;
            m_changed.notify_all();
            m_changed.wait(guard, [this] { return !m_holdReceived; });
            hook = std::move(m_onReceived);
            m_onReceived = nullptr;
        }
        if (hook)
            hook();
        return S_OK;
    }

    // What the host does in its next OnError / OnPacketReceived (on discovery's thread).
    void OnNextError(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_onError = std::move(hook);
    }
    void OnNextReceived(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_onReceived = std::move(hook);
    }
    // While held, OnPacketReceived blocks the worker.
    void HoldReceived(bool hold)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_holdReceived = hold;
        m_changed.notify_all();
    }

    // Waits until count errors have been reported (and their hooks have run).
    std::vector<ErrorReport> WaitErrors(size_t count, int milliseconds = 5000)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                           [&] { return m_errorsDone >= count; });
        return m_errors;
    }
    std::vector<ErrorReport> Errors()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_errors;
    }
    size_t WaitReceived(size_t count, int milliseconds = 5000)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                           [&] { return m_received >= count; });
        return m_received;
    }
    std::vector<QWORD> WaitNodes(size_t count, int milliseconds = 5000)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                           [&] { return m_nodes.size() >= count; });
        return m_nodes;
    }
    std::vector<Bytes> NodeMachineIDs()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_nodeMachineIDs;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<ErrorReport> m_errors;
    size_t m_errorsDone = 0;
    std::vector<QWORD> m_nodes;
    std::vector<Bytes> m_nodeMachineIDs;
    size_t m_received = 0;
    bool m_holdReceived = false;
    std::function<void()> m_onError;
    std::function<void()> m_onReceived;
};

inline sockaddr_in V4(const char* text, WORD port = 0)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

// A UDP socket on a loopback address (port 0: the kernel picks one).
class CUdpEndpoint
{
public:
    explicit CUdpEndpoint(const char* address, WORD port = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = V4(address, port);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        {
            ADD_FAILURE() << "cannot bind " << address << ":" << port;
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~CUdpEndpoint()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CUdpEndpoint(const CUdpEndpoint&) = delete;
    CUdpEndpoint& operator=(const CUdpEndpoint&) = delete;

    WORD Port() const { return m_port; }

    bool SendTo(const Bytes& bytes, const sockaddr_in& to)
    {
        return ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(bytes.size());
    }

    // One datagram within the time-out, with its source.
    std::optional<Bytes> Receive(int timeoutMs = 3000, sockaddr_in* from = nullptr)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return std::nullopt;
        Bytes buffer(65536);
        sockaddr_in source{};
        socklen_t len = sizeof source;
        const ssize_t n =
            ::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &len);
        if (n < 0)
            return std::nullopt;
        if (from != nullptr)
            *from = source;
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }

private:
    int m_fd = -1;
    WORD m_port = 0;
};

// A port on 127.0.0.1 that nothing is bound to right now.
inline WORD FreePort()
{
    CUdpEndpoint probe("127.0.0.1");
    return probe.Port();
}

// The server with its receive step open: a test may rewrite the sender of every datagram
// (to stand for sources that cannot be sent from on loopback) or fail the next receive.
class CTestServer : public rv::discover::CDiscoverModeServer
{
public:
    using CDiscoverModeServer::CheckOwnPacket;
    using CDiscoverModeServer::CheckThrottleBan;
    using CDiscoverModeServer::ClientMap;
    using CDiscoverModeServer::CreateClientEntry;
    using CDiscoverModeServer::HandleClientEntry;
    using CDiscoverModeServer::InitServer;
    using CDiscoverModeServer::InitSocket;
    using CDiscoverModeServer::PostUnUnitServer;
    using CDiscoverModeServer::UnInitSocket;

    static rv::SmartPtr<CTestServer> Create()
    {
        CTestServer* raw = nullptr;
        EXPECT_EQ(S_OK, rv::discover::CreateInternalObject(&raw));
        rv::SmartPtr<CTestServer> held;
        held.Attach(raw);
        return held;
    }

    // Called on the reader thread with each sender before the server sees it.
    std::function<void(sockaddr_in*)> rewriteSource;
    std::atomic<DWORD> failNextReceive{0};
    std::atomic<uint64_t> received{0};

    size_t ClientCount() const
    {
        rv::discover::CClientMap* map = ClientMap();
        return map != nullptr ? map->GetCount() : 0;
    }
    // The entry of an address, with a reference for the caller, or NULL.
    rv::SmartPtr<rv::CSyncKeyValueCollection> Entry(const wchar_t* ipText) const
    {
        rv::SmartPtr<rv::CSyncKeyValueCollection> held;
        rv::discover::CClientMap* map = ClientMap();
        rv::CSyncKeyValueCollection* found = nullptr;
        if (map != nullptr && map->Find(ipText, &found) == S_OK)
            held = found;
        return held;
    }

protected:
    int ReceiveDatagram(BYTE* pBuffer, DWORD cbBuffer, sockaddr_in* pFrom, DWORD* pInterfaceIndex,
                        DWORD* pError) override
    {
        if (const DWORD error = failNextReceive.exchange(0); error != 0)
        {
            *pError = error;
            return -1;
        }
        const int n = CDiscoverModeServer::ReceiveDatagram(pBuffer, cbBuffer, pFrom, pInterfaceIndex, pError);
        if (n >= 0 && rewriteSource)
            rewriteSource(pFrom);
        received.fetch_add(1);
        return n;
    }
};

// Makes this machine ready to pair, as a host's first run does: configuration, credential and
// the firewall's block rule, in the test's state directory.
inline void SetUpMachine()
{
    rv::SmartPtr<rv::discover::CInitialSetupTask> task;
    task.Attach(rv::discover::CInitialSetupTask::Instance());
    ASSERT_EQ(S_OK, task->Run());
}

// An address object of BrxNeti.dll.
inline rv::SmartPtr<IIPAddress> Address(const wchar_t* text)
{
    rv::SmartPtr<IBrxBase> object;
    EXPECT_EQ(BRX_S_OK,
              rv::core::CreateBrxNetiObject(0, rv::core::GetModuleHelperObject(), object.GetAddressOf()));
    rv::SmartPtr<IIPAddress> ip;
    EXPECT_EQ(BRX_S_OK, ip.QueryFrom(object.Get()));
    if (ip)
    {
        EXPECT_EQ(brxneti::PLD_S_OK, ip->SetFromString(text));
    }
    return ip;
}

inline rv::SmartPtr<zbLib::IVC> AddressList(std::initializer_list<const wchar_t*> texts)
{
    rv::SmartPtr<zbLib::IVC> list;
    EXPECT_EQ(BRX_S_OK, zbLib::CreateIVC(list.GetAddressOf()));
    for (const wchar_t* text : texts)
    {
        rv::SmartPtr<IIPAddress> ip = Address(text);
        EXPECT_TRUE(list->Insert(list->GetCount(), ip.Get()));
    }
    return list;
}

// The settings a discovery object builds: the eleven persisted values at their defaults, the
// ports, and the local addresses.
inline rv::SmartPtr<zbLib::KVC> DiscoverySettings(WORD listenPort, WORD sendPort)
{
    using namespace rv::discover;
    rv::SmartPtr<zbLib::KVC> settings;
    EXPECT_EQ(BRX_S_OK, zbLib::CreateKVC(settings.GetAddressOf()));
    for (const DMPersistedSetting& row : kDMPersistedSettings)
        settings->SetDWORD(row.id, row.defaultValue);
    // The reader's idle passes come quickly, so that the tests never wait long for them.
    settings->SetDWORD(eDMSettings_SocketReadableTimeout, 10);
    settings->SetDWORD(eDMSettings_ListenPort, listenPort);
    settings->SetDWORD(eDMSettings_SendPort, sendPort);
    rv::SmartPtr<zbLib::IVC> local = AddressList({L"127.0.0.1"});
    settings->SetObject(eDMSettings_LocalIPList, local.Get());
    return settings;
}
inline constexpr DWORD kStopped = 0x800704C7;
inline constexpr DWORD kTimedOut = 0x800705B4;

// A machine set up to pair, its server made but not started, a peer on 127.0.0.2, and the
// module's clock in the test's hands.
class CServerFixture : public CLiveObjectFixture
{
public:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        SetUpMachine();
        m_listenPort = FreePort();
        m_settings = DiscoverySettings(m_listenPort, m_peer.Port());
        m_bindIP = Address(L"127.0.0.1");
        m_callback = CRecordingCallback::Create();
        m_server = CTestServer::Create();
    }
    void TearDown() override
    {
        if (m_server)
            m_server->Stop();
        m_server.SmartPtrRelease();
        m_callback.SmartPtrRelease();
        m_bindIP.SmartPtrRelease();
        m_settings.SmartPtrRelease();
        CLiveObjectFixture::TearDown();
    }

    // Initialize and Start; the reader is listening when this returns.
    void StartServer()
    {
        ASSERT_EQ(S_OK, m_server->Initialize(m_settings.Get()));
        ASSERT_EQ(S_OK, m_server->Start(m_bindIP.Get(), m_callback.Get()));
        ASSERT_TRUE(WaitFor([this] { return m_trace->Contains("Server has successfully started"); }));
    }

    // Sends from the peer to the server's port and waits until the reader has taken it.
    void Send(const Bytes& datagram, CUdpEndpoint* from = nullptr)
    {
        const uint64_t before = m_server->received.load();
        ASSERT_TRUE((from != nullptr ? *from : m_peer).SendTo(datagram, V4("127.0.0.1", m_listenPort)));
        ASSERT_TRUE(WaitFor([&] { return m_server->received.load() > before; }));
        // The datagram's handling ends before the reader waits again.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

    static void ExpectReport(const ErrorReport& report, DWORD result, DWORD detail)
    {
        EXPECT_EQ(result, report.result);
        EXPECT_EQ(detail, report.detail);
        EXPECT_TRUE(report.emptyTexts) << "keys 2 and 4 hold empty strings";
        EXPECT_FALSE(report.flag);
        EXPECT_EQ(rv::discover::kDiscoveryErrorKind, report.kind);
    }

    CScopedTestClock m_clock;
    CUdpEndpoint m_peer{"127.0.0.2"};
    WORD m_listenPort = 0;
    rv::SmartPtr<zbLib::KVC> m_settings;
    rv::SmartPtr<IIPAddress> m_bindIP;
    rv::SmartPtr<CRecordingCallback> m_callback;
    rv::SmartPtr<CTestServer> m_server;
};
} // namespace qltest
