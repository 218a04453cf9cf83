/*
 * Runs one session of UDP pairing discovery: a reader thread receives datagrams, filters them and
 * queues the rest as tasks, which a worker thread runs. The order of calls is Initialize, Start,
 * Stop; the end of a run also drops the settings, so the next Start needs a new Initialize. Start
 * prepares what needs no socket, and Run opens the socket, starts the worker, loops and takes
 * everything down again. Run holds m_lock from beginning to end, so Stop, IsStarted and Release
 * must do without it.
 */
#include "discover/discover_mode_server.h"

#include "core/kvc_access.h"
#include "core/result_convert.h"
#include "core/trace.h"
#include "core/utils.h"
#include "discover/advertise_packet.h"
#include "discover/client_entry.h"
#include "discover/dm_settings.h"
#include "discover/initial_setup_task.h"
#include "discover/performance_timer.h"
#include "discover/process_packet.h"
#include "discover/server_utils.h"
#include "discover/trust_store.h"
#include "platform/win/clock.h"
#include "platform/zblib/string_object.h"
#include "platform/zblib/text_convert.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace rv::discover
{
namespace
{
constexpr ULONGLONG kMillisecondsPerSecond = 1000;
// An IPv4 length field has 16 bits, so a payload stays below this number.
constexpr DWORD kMaxDatagram = 65536;

bool PldFailed(utils::PLDResult r)
{
    // The top bit marks failure, as in an HRESULT: 80000001 fails and 00000001 passes.
    return (r & 0x80000000u) != 0;
}

// The first three octets: the network is taken to be a /24.
DWORD Network24(DWORD networkOrder)
{
    return ntohl(networkOrder) & 0xFFFFFF00u;
}

bool IsBanned(CSyncKeyValueCollection* pEntry)
{
    // An absent key counts as false. Only the flag is read, so a ban whose time is up still counts
    // here until CheckBan clears it at the sender's next datagram.
    bool banned = false;
    KvcGetBool(pEntry, eClientEntry_Banned, &banned);
    return banned;
}
} // namespace

CDiscoverModeServer::CDiscoverModeServer() = default;

CDiscoverModeServer::~CDiscoverModeServer()
{
    // The last reference may be the reader's own, dropped at the very end of its thread. Stop does
    // not wait in that case, because it recognises the discovery thread.
    Stop();
    // Whatever is still queued must not outlive the objects its tasks refer to.
    if (m_pWorker)
        m_pWorker->GetTaskList().RemoveAll();
}

ULONG CDiscoverModeServer::Release()
{
    // While the reader runs it holds a reference of its own; when only that one is left,
    // nobody can stop discovery any more, so it ends now. The decision is taken on the count
    // that this very decrement leaves (of two releases at once, one leaves 2 and the other 1),
    // and the exit is asked for while this reference still keeps the server alive.
    int32_t count = m_refCount.load(std::memory_order_acquire);
    // A failed exchange reloads count, so the test for 2 is made again on the fresh value and
    // never on a stale one.
    do
    {
        if (count == 2 && IsRunning())
            RequestExit();
    } while (!m_refCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire));
    // count is the value before the decrement, so 1 means that this was the last reference.
    if (count == 1)
        FinishRelease();
    return static_cast<ULONG>(count - 1);
}

HRESULT CDiscoverModeServer::Initialize(zbLib::KVC* pSettings)
{
    if (pSettings == nullptr)
    {
        TraceError(L"[Server] : pSettings: %p", pSettings);
        return E_INVALIDARG;
    }
    // Settings are not replaced while the server is prepared or running: a second call succeeds
    // and changes nothing. The test stands before the lock because the reader holds m_lock for the
    // whole run, and the call would otherwise block until discovery ends.
    if (m_initialized.load(std::memory_order_acquire) != 0)
    {
        TraceWarning(L"[Server] : Already initialized");
        return S_OK;
    }
    zbLib::CScopedLock lock(m_lock);
    m_pSettings.SmartPtrAssign(pSettings);
    // Set last and with release order, so that a thread that reads 1 finds the settings in place.
    m_initialized.store(1, std::memory_order_release);
    return S_OK;
}

bool CDiscoverModeServer::IsStarted()
{
    // False from the moment a stop is asked for, although the reader may still be closing down.
    return IsRunning() && !IsExitRequested();
}

HRESULT CDiscoverModeServer::Start(IIPAddress* pBindIP, IDiscoveryCallback* pCallback)
{
    // This also refuses a second Start after a finished run, because PostUnUnitServer clears the
    // flag.
    if (m_initialized.load(std::memory_order_acquire) == 0)
    {
        TraceError(L"[Server] : Not Initialized");
        return E_FAIL;
    }
    // Tested before m_lock is taken, since the reader keeps that lock until Run returns and a
    // Start during a run would hang instead of answering.
    if (IsRunning())
    {
        if (IsExitRequested())
        {
            TraceInfo(L"[Server] : Server is in the process of terminating");
            return HRESULT_SERVER_TERMINATING;
        }
        TraceInfo(L"[Server] : Server already started");
        return S_OK;
    }
    // Held until Start returns. The first thing Run does is take the same lock, so the reader
    // cannot begin while this call still works on the members. InitServer takes it again on this
    // thread, so the lock has to be re-entrant.
    zbLib::CScopedLock lock(m_lock);
    m_pBindIP.SmartPtrAssign(pBindIP);
    m_pCallback.SmartPtrAssign(pCallback);

    HRESULT hr = InitServer();
    if (FAILED(hr))
    {
        TraceError(L"[Server] : Failed to InitServer");
        // As if never initialised: the next Initialize takes its settings.
        PostUnUnitServer();
        return hr;
    }
    // The reader keeps the server alive until its last line, so that a host may let go of
    // it from a callback on the reader's own thread.
    const int created =
        Create([self = SmartPtr<CDiscoverModeServer>(this)]() mutable { self.SmartPtrRelease(); });
    // No reader means that no Run will clean up, so it is done here.
    if (created != 1)
    {
        TraceError(L"[Server] : Failed to create reader thread");
        PostUnUnitServer();
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CDiscoverModeServer::Stop()
{
    return UnInitServer();
}

bool CDiscoverModeServer::IsDiscoveryThread() const
{
    // Reads the atomic pointer and not m_pWorker, which belongs to m_lock; taking that lock would
    // block during a run. PostUnUnitServer leaves the worker object alone, so the pointer stays
    // good between runs.
    const DiscoverWorker* worker = m_pWorkerSeen.load(std::memory_order_acquire);
    return IsCurrentThread() || (worker != nullptr && worker->IsCurrentThread());
}

HRESULT CDiscoverModeServer::UnInitServer()
{
    // A reader that ended by itself may still be on its way out: it is waited for too.
    if (m_initialized.load(std::memory_order_acquire) == 0 && !IsRunning())
        return S_OK;
    if (IsDiscoveryThread())
    {
        // Waiting here would be the thread waiting for itself (or for the reader, which
        // waits for this worker).
        TraceError(L"[Server] : Stop called on a discovery thread; the reader stops without a wait");
        RequestExit();
        return HRESULT_STOP_FROM_CALLBACK;
    }
    TraceInfo(L"[Server] : Stopping Reader thread...");
    // m_lock is not taken on this path: the reader owns it until it ends, so a Stop that wanted it
    // first would never get to ask for the exit. The reader may call OnError before it ends, so
    // the caller must not hold a lock that its callback needs.
    RequestExit();
    Wait(INFINITE);
    TraceInfo(L"[Server] : Stopped Reader thread...");
    return S_OK;
}

// Reads and checks settings and makes the objects of the run on the caller's thread, so that Start
// can return these errors directly. The socket and the worker thread follow in Run, whose failures
// reach the host through OnError. On failure, what was already made stays in place, and Start has
// PostUnUnitServer clear it.
HRESULT CDiscoverModeServer::InitServer()
{
    zbLib::CScopedLock lock(m_lock);
    m_readBuffer.clear();
    if (!m_pSettings)
    {
        TraceError(L"[Server] : m_pSettings is NULL");
        return E_FAIL;
    }
    // Goes before the reads below, so that they work on settings the rules have accepted.
    HRESULT hr = ApplyDMSettingRules(m_pSettings.Get());
    if (FAILED(hr))
    {
        TraceError(L"[Server] : Settings refused: %08X", hr);
        return hr;
    }

    DWORD readBuffer = 0;
    if (!KvcGetDword(m_pSettings.Get(), eDMSettings_ReadBuffer, &readBuffer))
    {
        TraceError(L"[Server] : Failed to get ReadBuffer");
        return E_FAIL;
    }
    TraceInfo(L"[Server] : Settings_ReadBuffer: [%lu]", readBuffer);
    // A buffer smaller than the group's datagrams would drop every pairing.
    const DWORD needed = LargestPairingDatagram(m_pSettings.Get());
    // Raised first and capped afterwards: with 1500 bytes needed, a setting of 1024 becomes 1500,
    // and a setting of 100000 is cut to 65536.
    if (readBuffer < needed)
    {
        TraceInfo(L"[Server] : ReadBuffer raised to [%lu] bytes for the SRP group's datagrams", needed);
        readBuffer = needed;
    }
    // No UDP datagram is larger; a bigger buffer would only hold memory.
    readBuffer = std::min<DWORD>(readBuffer, kMaxDatagram);
    try
    {
        m_readBuffer.resize(readBuffer);
    }
    catch (const std::bad_alloc&)
    {
        TraceError(L"[Server] : Failed to alloc server buffer");
        return E_OUTOFMEMORY;
    }

    // Only the packet type is given; length and subtype differ between packets and stay 0. The
    // values are static, so they are set before the reader and the worker run.
    const PacketHeader expected{0, 0, 0, kPacketType, 0};
    CPacket::InitializeStaticValues(&expected);

    if (!KvcGetDword(m_pSettings.Get(), eDMSettings_ListenPort, &m_listenPort))
    {
        TraceError(L"[Server] : Failed to get Listen Port setting");
        return E_FAIL;
    }
    // A port has 16 bits in a socket address: 65616 would be cut to 80 by the cast in InitSocket.
    // Port 0 would let the system choose a port that no peer knows.
    if (m_listenPort == 0 || m_listenPort > 0xFFFF)
    {
        TraceError(L"[Server] : Listen Port [%lu] is no UDP port", m_listenPort);
        return E_INVALIDARG;
    }
    TraceInfo(L"[Server] : Listen Port [%d]", m_listenPort);
    m_sendPort = m_listenPort;
    if (!KvcGetDword(m_pSettings.Get(), eDMSettings_SendPort, &m_sendPort))
        TraceWarning(L"[Server] : Failed to get Send Port.  Default to listen port.");
    if (m_sendPort == 0 || m_sendPort > 0xFFFF)
    {
        TraceError(L"[Server] : Send Port [%lu] is no UDP port", m_sendPort);
        return E_INVALIDARG;
    }
    TraceInfo(L"[Server] : Send Port: [%d]", m_sendPort);

    // The map of the previous run was released at its end, so no client entry carries over into
    // this one.
    if (!m_pClientMap && FAILED(CreateInternalObject(m_pClientMap.GetAddressOf())))
    {
        TraceError(L"[Server] : Failed to alloc client map");
        return E_OUTOFMEMORY;
    }
    // One address object serves the whole run. SockAddrToIPText reuses it for each datagram, so
    // once Run has begun it belongs to the reader thread.
    if (FAILED(CServerUtils::CreateIPAddress(m_pAddressText.GetAddressOf())))
    {
        TraceError(L"[Server] : Failed to create the address object");
        return E_OUTOFMEMORY;
    }
    if (!m_pPacketSender && FAILED(CreateInternalObject(m_pPacketSender.GetAddressOf())))
    {
        TraceError(L"[Server] : Failed to alloc Packet Sender");
        return E_OUTOFMEMORY;
    }
    // The sender stays unbound only if the setting is present and false; an absent setting binds
    // it. m_pBindIP may be NULL here, when the host named no address.
    bool bindSender = kDefaultBindSenderIP;
    if (KvcGetBool(m_pSettings.Get(), eDMSettings_BindSenderIP, &bindSender) && !bindSender)
        TraceInfo(L"[Server] : Not binding Packet Sender IP");
    else
    {
        hr = m_pPacketSender->SetBindIP(m_pBindIP.Get());
        if (FAILED(hr))
        {
            TraceError(L"[Server] : Failed to set Packet Sender bind IP: %08X", hr);
            return hr;
        }
    }
    hr = m_pPacketSender->SetSendPort(m_sendPort);
    if (FAILED(hr))
    {
        TraceError(L"[Server] : Failed to SetSendPort: %08X", hr);
        return hr;
    }

    // The deadline counts from here, so the time spent on opening the socket is part of it. With a
    // timeout of 300 seconds and the clock at 1000000 ms, it lies at 1300000 ms.
    DWORD timeout = kDefaultTimeout;
    if (!KvcGetDword(m_pSettings.Get(), eDMSettings_Timeout, &timeout))
        TraceWarning(L"[Server] : Failed to retrieve Timeout from params.  Using default %lu.", timeout);
    else
        TraceInfo(L"[Server] : Timeout is set to [%lu] seconds", timeout);
    // The monotonic clock: a change of the wall clock neither ends discovery nor stretches it.
    m_stopDeadline = GetTickCount64() + static_cast<ULONGLONG>(timeout) * kMillisecondsPerSecond;

    if (FAILED(CreateInternalObject(m_pPacketIDGen.GetAddressOf())))
    {
        TraceError(L"Failed to alloc packet id gen");
        return E_OUTOFMEMORY;
    }
    m_throttleThreshold = kDefaultThrottleThreshold;
    if (!KvcGetDword(m_pSettings.Get(), eDMSettings_ThrottleThreshold, &m_throttleThreshold))
        TraceInfo(L"[Server] : ThrottleThreshold setting not found.  Using default [%lu]",
                  m_throttleThreshold);
    m_throttleDuration = kDefaultThrottleDuration;
    if (!KvcGetDword(m_pSettings.Get(), eDMSettings_ThrottleDuration, &m_throttleDuration))
        TraceInfo(L"[Server] : ThrottleDuration setting not found.  Using default [%lu]", m_throttleDuration);

    // Where the pairing enters the machines it trusts.
    m_pTrustStore.Attach(rv::ql::CTrustStore::TryInstance());
    if (!m_pTrustStore)
    {
        TraceError(L"[Server] : Failed to get trust store instance");
        return E_OUTOFMEMORY;
    }
    // Made here, before the reader runs, so that Stop can tell its thread from any other.
    if (!m_pWorker && FAILED(CreateInternalObject(m_pWorker.GetAddressOf())))
    {
        TraceError(L"Failed to allocate Worker");
        return E_OUTOFMEMORY;
    }
    // Pairs with the acquire load in IsDiscoveryThread: a thread that sees the pointer also sees
    // the finished object.
    m_pWorkerSeen.store(m_pWorker.Get(), std::memory_order_release);
    return S_OK;
}

DWORD CDiscoverModeServer::Run()
{
    // Held for the whole run. The helpers below take it again on this thread. A task on the worker
    // must not need it, because UnInitWorker waits for the worker with the lock held, and neither
    // side would move again.
    zbLib::CScopedLock lock(m_lock);
    zbLib::KVC* settings = m_pSettings.Get();

    DWORD readableTimeout = kDefaultSocketReadableTimeout;
    if (!KvcGetDword(settings, eDMSettings_SocketReadableTimeout, &readableTimeout))
        TraceError(L"[Server] : Failed to get SocketReadableTimeout");
    TraceInfo(L"[Server] : Settings_SocketReadableTimeout: [%lu]", readableTimeout);

    const bool broadcast = DMSettingBool(settings, eDMSettings_BroadcastAdvertise);
    DWORD frequency = kDefaultAdvertiseFrequency;
    if (broadcast)
    {
        if (!KvcGetDword(settings, eDMSettings_AdvertiseFrequency, &frequency))
            TraceError(L"[Server] : Failed to get Advertise Frequency, using default value [%lu]", frequency);
        TraceInfo(L"[Server] : Broadcasting Advertise, Frequency [%lu] seconds", frequency);
    }
    m_ignoreOwnPackets = DMSettingBool(settings, eDMSettings_IgnoreOwnPackets);
    TraceInfo(L"[Server] : Ignore Own Packets [%ls]", m_ignoreOwnPackets ? L"true" : L"false");
    m_checkSameSubnet = DMSettingDword(settings, eDMSettings_CheckSameSubnet) != 0;

    HRESULT hr = CacheInitialSetupInfo();
    if (FAILED(hr))
        TraceError(L"[Server] : Failed to cache initial setup info: %08X", hr);
    // Each step runs only if the one before it succeeded, so the first error stays in hr and one
    // failure path below serves them all.
    if (SUCCEEDED(hr))
    {
        hr = InitSocket();
        if (FAILED(hr))
            TraceError(L"[Server] : Failed to init Socket");
    }
    if (SUCCEEDED(hr))
    {
        hr = InitWorker();
        if (FAILED(hr))
            TraceError(L"[Server] : Failed to InitWorker: %08X", hr);
    }
    CPerformanceTimer timer;
    const HRESULT timerResult = timer.SetThreshold(frequency);
    if (FAILED(timerResult))
    {
        TraceError(L"Failed to set timer for advertise frequency: %08X", timerResult);
        // An earlier error is kept, since that is the one the host should see as the reason.
        if (SUCCEEDED(hr))
            hr = timerResult;
    }
    if (FAILED(hr))
    {
        // Comes before the cleanup, because PostUnUnitServer releases the callback.
        ReportEnd(E_FAIL, hr);
        // The failure may have come before the socket was made, and then there is nothing to
        // close.
        if (m_socket.IsValid())
            UnInitSocket();
        // A worker started before the timer failed goes too.
        UnInitWorker();
        PostUnUnitServer();
        return static_cast<DWORD>(hr);
    }

    HRESULT endReason = HRESULT_DISCOVERY_STOPPED;
    HRESULT loopResult = hr;
    bool report = true;
    // The deadline and the Advertise interval: looked at after every wait that saw no
    // datagram, and at least once per SocketReadableTimeout while datagrams keep coming, so
    // that a sender that never pauses (a banned one included) cannot hold them off. True
    // when discovery ends.
    ULONGLONG lastChecks = GetTickCount64();
    const auto periodicChecks = [&]() -> bool
    {
        // Taken at the start, so that time spent on the checks and the broadcast counts towards
        // the next interval.
        lastChecks = GetTickCount64();
        bool timedOut = false;
        loopResult = CheckTimeout(&timedOut);
        if (FAILED(loopResult))
        {
            TraceError(L"[Server] : CheckTimeout Error: %08X", loopResult);
            return true;
        }
        // The deadline is looked at before the timer, so no Advertise is queued once it is found
        // to have passed.
        if (timedOut)
        {
            TraceInfo(L"[Server] : Timeout reached.  Exiting Listening Thread.");
            endReason = HRESULT_DISCOVERY_TIMED_OUT;
            return true;
        }
        if (!broadcast)
            return false;
        QWORD elapsed = 0;
        bool expired = false;
        loopResult = timer.Update(&elapsed, &expired);
        // A timer error costs this one Advertise and discovery goes on, whereas a failed broadcast
        // below ends it.
        if (FAILED(loopResult))
        {
            TraceError(L"Timer error: %08X", loopResult);
            return false;
        }
        if (expired)
        {
            TraceInfo(L"Broadcasting advertise.  It's been %I64u since the last broadcast", elapsed);
            loopResult = BroadcastAdvertise();
            if (FAILED(loopResult))
            {
                TraceError(L"Failed to generate Advertise packet: %08X", loopResult);
                return true;
            }
        }
        return false;
    };
    TraceInfo(L"[Server] : Server has successfully started");
    while (!IsExitRequested())
    {
        // Without the worker nothing would take tasks off the queue, so listening on would be
        // pointless. With report false, the reader sends no OnError of its own for this ending.
        if (m_pWorker->IsExitRequested() || !m_pWorker->IsRunning())
        {
            TraceError(L"[Server] : Worker thread terminated.  Likely init failure.");
            report = false;
            break;
        }
        // A stop request ends the wait at once.
        const int ready = m_socket.WaitReadable(readableTimeout, GetExitRequestHandle());
        if (ready < 0)
        {
            const DWORD err = m_socket.GetLastError();
            TraceError(L"[Server] : Failed to wait for the socket: %lu", err);
            loopResult = HRESULT_FROM_WIN32(err);
            break;
        }
        if (ready == 0)
        {
            // A result of 0 stands for a timeout as well as for a stop request. The stop is tested
            // first, or one that arrives after the deadline would be reported as a timeout.
            if (IsExitRequested())
                break;
            if (periodicChecks())
                break;
            continue;
        }

        sockaddr_in from{};
        DWORD interfaceIndex = 0;
        DWORD err = 0;
        const DWORD capacity = static_cast<DWORD>(m_readBuffer.size());
        const int received = ReceiveDatagram(m_readBuffer.data(), capacity, &from, &interfaceIndex, &err);
        if (received < 0)
        {
            TraceError(L"[Server] : recvfrom error: %08X", err);
            loopResult = HRESULT_FROM_WIN32(err);
            break;
        }
        // A result above the capacity means that the datagram did not fit and its tail is lost, so
        // it is dropped whole. One of exactly capacity bytes is handled.
        if (static_cast<DWORD>(received) > capacity)
            TraceWarning(L"Received packet that was too large! (max buffer: %Iu)", m_readBuffer.size());
        else
        {
            bool endLoop = false;
            loopResult = HandleDatagram(m_readBuffer.data(), static_cast<DWORD>(received), from,
                                        interfaceIndex, &endLoop);
            // Set only when the client entry or its ban state could not be handled. Any other
            // failure costs one datagram, and the loop goes on.
            if (endLoop)
                break;
        }
        // With a timeout of 500 and a datagram every 20 ms, the wait above never returns 0; this
        // test still runs the checks about twice a second.
        if (GetTickCount64() - lastChecks >= readableTimeout && periodicChecks())
            break;
    }

    // The order of the ending matters. OnError needs the callback, which PostUnUnitServer
    // releases, and the worker has to be stopped before that same call wipes the password and
    // empties the client map its tasks work with.
    if (report)
        ReportEnd(FAILED(loopResult) ? E_FAIL : S_OK, endReason);
    hr = UnInitSocket();
    if (FAILED(hr))
        TraceWarning(L"Failed to Uninit socket: %08X", hr);
    hr = UnInitWorker();
    if (FAILED(hr))
        TraceWarning(L"Failed to Uninit worker: %08X", hr);
    hr = PostUnUnitServer();
    if (FAILED(hr))
        TraceWarning(L"Failed to perform post uninit: %08X", hr);
    return static_cast<DWORD>(hr);
}

int CDiscoverModeServer::ReceiveDatagram(BYTE* pBuffer, DWORD cbBuffer, sockaddr_in* pFrom,
                                         DWORD* pInterfaceIndex, DWORD* pError)
{
    const int received = m_socket.RecvFrom(pBuffer, cbBuffer, pFrom, pInterfaceIndex);
    // Read at once, before another socket call can replace it. On success *pError is left as it
    // was.
    if (received < 0 && pError != nullptr)
        *pError = m_socket.GetLastError();
    return received;
}

// Takes one datagram through the filters in turn: own packet, subnet, client entry, then throttle
// and ban. What passes them is queued by ProcessData as raw bytes, since the content is not looked
// at on this thread. Runs on the reader with m_lock held.
HRESULT CDiscoverModeServer::HandleDatagram(const BYTE* pData, DWORD cbData, const sockaddr_in& from,
                                            DWORD interfaceIndex, bool* pbEndLoop)
{
    *pbEndLoop = false;
    std::wstring ipText;
    if (FAILED(SockAddrToIPText(reinterpret_cast<const sockaddr*>(&from), m_pAddressText.Get(), ipText)))
    {
        TraceError(L"[Server] : Failed to convert the sender's address");
        return S_OK;
    }
    TraceInfo(L"[Server] : Received %d bytes from %s:%u", cbData, ipText, ntohs(from.sin_port));

    HRESULT hr = S_OK;
    if (m_ignoreOwnPackets)
    {
        bool own = false;
        // A check that fails does not drop the datagram: it is treated as a foreign one, and the
        // filters below decide.
        hr = CheckOwnPacket(&from, &own);
        if (FAILED(hr))
            TraceError(L"Failed to check own packet: %08X", hr);
        else if (own)
        {
            TraceInfo(L"[Server] : Ignoring own packet from [%s]", ipText);
            return hr;
        }
    }
    // Before an entry is made, so that sources of other networks cannot fill the map.
    sockaddr_in local = m_boundAddress;
    if (m_checkSameSubnet && !FindSubnetAddress(from, interfaceIndex, &local))
    {
        if (m_boundAddress.sin_addr.s_addr != INADDR_ANY)
            TraceWarning(L"Dropping non-link-local packet from IP [%ls]. Server is bound to IP [%ls]", ipText,
                         m_boundText);
        else
            TraceWarning(
                L"Dropping non-link-local packet from IP [%ls]. No address of this machine is on its "
                L"network",
                ipText);
        return hr;
    }

    SmartPtr<CSyncKeyValueCollection> entry;
    hr = HandleClientEntry(ipText, entry.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"[Server] : Failed to HandleClientEntry: %08X", hr);
        *pbEndLoop = true;
        return hr;
    }
    // Success without an entry means that the map is full of banned senders. The datagram is
    // dropped and discovery goes on.
    if (!entry)
        return hr;
    bool goOn = false;
    hr = CheckThrottleBan(ipText, entry.Get(), &goOn);
    if (FAILED(hr))
    {
        TraceError(L"[Server] : Failed to CheckThrottleBan: %08X", hr);
        *pbEndLoop = true;
        return hr;
    }
    if (!goOn)
    {
        TraceInfo(L"CheckThrottleBan told us !bContinue");
        return hr;
    }
    hr = ProcessData(CProcessPacket::kOperationIncoming, entry.Get(), pData, cbData, &from, &local);
    if (FAILED(hr))
        TraceError(L"[Server] : Failed to ProcessData: %08X", hr);
    return hr;
}

HRESULT CDiscoverModeServer::InitSocket()
{
    TraceInfo(L"Begin");
    zbLib::CScopedLock lock(m_lock);
    zbLib::CSocket::Startup();
    if (m_socket.IsValid())
    {
        TraceInfo(L"[Server] : m_socket already init'd");
        return S_OK;
    }
    if (!m_socket.CreateUdp())
    {
        TraceError(L"[Server] : Failed to create socket");
        return E_FAIL;
    }
    if (!m_socket.SetBroadcast(TRUE))
    {
        TraceError(L"[Server] : Failed to set SO_BROADCAST: %u", m_socket.GetLastError());
        return E_FAIL;
    }

    DWORD address = INADDR_ANY;
    std::wstring wide;
    if (m_pBindIP)
    {
        SmartPtr<zbLib::IString> text;
        const utils::PLDResult r = m_pBindIP->GetString(text.GetAddressOf());
        if (PldFailed(r) || !text)
        {
            const HRESULT hr = PldFailed(r) ? utils::PLDResultToHresult(r) : E_FAIL;
            TraceError(L"[Server] : Failed to encode IP: %08X", hr);
            return hr;
        }
        std::string narrow;
        if (zbLib::StringToWide(text.Get(), wide) && !wide.empty() && zbLib::WideToNarrow(wide, narrow))
        {
            in_addr parsed{};
            if (inet_pton(AF_INET, narrow.c_str(), &parsed) == 1)
                address = parsed.s_addr;
        }
    }
    // Keeps the address the host chose, even when the socket itself is bound to the device with
    // any address below. The own-packet check, the subnet check and the broadcast address work
    // from this member, so it must not follow local.
    m_boundAddress = sockaddr_in{};
    m_boundAddress.sin_family = AF_INET;
    m_boundAddress.sin_addr.s_addr = address;
    m_boundAddress.sin_port = htons(static_cast<uint16_t>(m_listenPort));
    if (FAILED(SockAddrToIPText(reinterpret_cast<const sockaddr*>(&m_boundAddress), m_pAddressText.Get(),
                                m_boundText)))
        m_boundText = L"0.0.0.0";
    TraceInfo(L"[Server] : Listen binding to IP [%ls] port [%d]",
              address != INADDR_ANY ? wide : L"INADDR_ANY", m_listenPort);

    // Broadcasts are addressed to the network, not to the bind address: the socket listens
    // on any address of the bind address's interface. Loopback has no broadcasts, and
    // without the right to tie a socket to a device the address itself is bound.
    sockaddr_in local = m_boundAddress;
    if (address != INADDR_ANY)
    {
        bool loopback = false;
        const std::string device = zbLib::CSocket::InterfaceOfAddress(address, &loopback);
        if (!device.empty() && !loopback)
        {
            if (m_socket.BindToDevice(device))
                local.sin_addr.s_addr = INADDR_ANY;
            else
                TraceWarning(L"[Server] : Failed to bind to device [%hs]: %lu; binding the address itself",
                             device, m_socket.GetLastError());
        }
    }
    if (!m_socket.Bind(local))
    {
        const DWORD err = m_socket.GetLastError();
        TraceError(L"[Server] : Failed to bind: %d", err);
        return HRESULT_FROM_WIN32(err);
    }
    // Bound to no address, a sender is checked against the addresses of the interface its
    // datagram came in on; without that, against all of the machine's.
    m_localAddresses.clear();
    if (address == INADDR_ANY)
    {
        if (!m_socket.SetReceivePacketInfo(TRUE))
            TraceWarning(L"[Server] : Failed to ask for the interface of each datagram: %lu",
                         m_socket.GetLastError());
        ReadLocalAddresses();
    }
    return S_OK;
}

HRESULT CDiscoverModeServer::UnInitSocket()
{
    zbLib::CScopedLock lock(m_lock);
    if (!m_socket.IsValid())
    {
        TraceWarning(L"[Server] : Socket already uninit'd, handle: %08X", m_socket.GetHandle());
        return S_OK;
    }
    // A datagram socket has no connection to shut down; that is no failure.
    if (!m_socket.Shutdown(SHUT_RDWR) && m_socket.GetLastError() != WSAENOTCONN)
        TraceError(L"[Server] : Socket shutdown error: %d", m_socket.GetLastError());
    if (!m_socket.Close())
        TraceError(L"[Server] : closesocket error: %d", m_socket.GetLastError());
    zbLib::CSocket::Cleanup();
    return S_OK;
}

HRESULT CDiscoverModeServer::InitWorker()
{
    zbLib::CScopedLock lock(m_lock);
    // InitServer has already made the worker, or an earlier run did; this covers a call without
    // either.
    if (!m_pWorker && FAILED(CreateInternalObject(m_pWorker.GetAddressOf())))
    {
        TraceError(L"Failed to allocate Worker");
        return E_OUTOFMEMORY;
    }
    m_pWorkerSeen.store(m_pWorker.Get(), std::memory_order_release);
    DWORD maxQueueLength = 0;
    // Unlike the timeout and the throttle settings, this one has no default: when it is absent,
    // the run ends before it listens.
    if (!KvcGetDword(m_pSettings.Get(), eDMSettings_MaxQueueLength, &maxQueueLength))
    {
        TraceError(L"[Server] : Failed to get dwMaxQueueLength");
        return E_FAIL;
    }
    TraceInfo(L"[Server] : Settings_MaxQueueLength: [%lu]", maxQueueLength);
    // Set before the thread is created, so that the limit holds from the first task on.
    m_pWorker->SetMaxQueueLength(maxQueueLength);
    if (m_pWorker->Create() != 1)
    {
        TraceError(L"[Server] : Failed to create worker");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CDiscoverModeServer::UnInitWorker()
{
    zbLib::CScopedLock lock(m_lock);
    if (!m_pWorker)
        return S_OK;
    if (m_pWorker->IsRunning())
    {
        TraceInfo(L"[Server] : Stopping Worker thread...");
        m_pWorker->RequestExit();
        // After the wait no task is running, so the list can be emptied without racing the thread
        // that takes from it. The worker object itself is kept for the next run, which is why
        // tasks must not be left in it.
        m_pWorker->Wait(INFINITE);
        TraceInfo(L"[Server] : Stopped Worker thread...");
    }
    // Tasks of this run refer to its sender, map and settings: they are freed unrun.
    const size_t left = m_pWorker->GetQueueLength();
    m_pWorker->GetTaskList().RemoveAll();
    if (left != 0)
        TraceInfo(L"[Server] : Dropped [%Iu] queued tasks", left);
    return S_OK;
}

HRESULT CDiscoverModeServer::PostUnUnitServer()
{
    zbLib::CScopedLock lock(m_lock);
    // Start's failure paths and both ends of Run come through here. Once the flag is cleared, a
    // second call only writes the trace.
    if (m_initialized.load(std::memory_order_acquire) != 0)
    {
        m_pPacketSender.SmartPtrRelease();
        m_socket.Close();
        if (m_pClientMap)
            m_pClientMap->RemoveAll(true);
        m_pClientMap.SmartPtrRelease();
        m_pBindIP.SmartPtrRelease();
        m_pAddressText.SmartPtrRelease();
        m_boundText.clear();
        // Must come before the settings are released, while the string can still be reached. The
        // collection is the one the host passed to Initialize, so a host that uses it again has to
        // set the password again.
        WipeSettingsPassword();
        m_pSettings.SmartPtrRelease();
        // Assigning a new vector gives the memory back, whereas clear would keep the capacity.
        m_readBuffer = std::vector<BYTE>();
        m_listenPort = 0;
        m_sendPort = 0;
        m_pPacketIDGen.SmartPtrRelease();
        m_pTrustStore.SmartPtrRelease();
        m_pCallback.SmartPtrRelease();
        m_throttleThreshold = 0;
        m_throttleDuration = 0;
        m_stopDeadline = 0;
        m_boundAddress = sockaddr_in{};
        m_localAddresses.clear();
        // Cleared last and with release order, so that a thread that reads 0 finds the members
        // already reset.
        m_initialized.store(0, std::memory_order_release);
    }
    TraceInfo(L"[Server] : Server has stopped");
    return S_OK;
}

void CDiscoverModeServer::WipeSettingsPassword()
{
    SmartPtr<zbLib::IString> password;
    if (!m_pSettings || !KvcGetString(m_pSettings.Get(), eDMSettings_Password, password.GetAddressOf()))
        return;
    const DWORD length = password->GetLength();
    // The string's own buffer is overwritten, because removing the key alone would leave the text
    // in memory. The length counts characters, so a wide password of 8 takes 8 * sizeof(wchar_t)
    // bytes. OPENSSL_cleanse is used because a plain memset before the release could be optimised
    // away.
    if (wchar_t* wide = password->GetBufferW(); wide != nullptr)
        OPENSSL_cleanse(wide, length * sizeof(wchar_t));
    else if (char* narrow = password->GetBufferA(); narrow != nullptr)
        OPENSSL_cleanse(narrow, length);
    m_pSettings->Remove(eDMSettings_Password);
}

HRESULT CDiscoverModeServer::CacheInitialSetupInfo()
{
    zbLib::CScopedLock lock(m_lock);
    // The task object is kept from run to run and initialised anew each time, so that it works
    // with the callback of the current run.
    if (!m_pInitialSetupTask)
    {
        m_pInitialSetupTask.Attach(CInitialSetupTask::TryInstance());
        if (!m_pInitialSetupTask)
        {
            TraceError(L"[Server] : Failed to get Initial Task instance");
            return E_OUTOFMEMORY;
        }
    }
    HRESULT hr = m_pInitialSetupTask->Initialize(nullptr, nullptr, m_pCallback.Get());
    if (FAILED(hr))
    {
        TraceError(L"[Server] : Failed to init InitialSetupTask: %08X", hr);
        return hr;
    }
    hr = m_pInitialSetupTask->CacheMachineInformation(m_pSettings.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to cache machine info: %08X", hr);
        return hr;
    }
    TraceInfo(L"Done");
    return S_OK;
}

HRESULT CDiscoverModeServer::CheckTimeout(bool* pbTimedOut)
{
    zbLib::CScopedLock lock(m_lock);
    // Only ever sets true, so the caller has to preset false. The millisecond of the deadline
    // itself still belongs to the run.
    if (pbTimedOut != nullptr && GetTickCount64() > m_stopDeadline)
        *pbTimedOut = true;
    return S_OK;
}

HRESULT CDiscoverModeServer::BroadcastAdvertise()
{
    zbLib::CScopedLock lock(m_lock);
    SmartPtr<CAdvertisePacket> packet;
    if (FAILED(CreateInternalObject(packet.GetAddressOf())))
    {
        TraceError(L"[Server] : Failed to alloc advertise packet");
        return E_OUTOFMEMORY;
    }
    // The header is the whole packet, so its length field holds just the header size, the same
    // value that CAdvertisePacket::GetSize gives.
    const PacketHeader header{0, 0, static_cast<WORD>(kPacketHeaderSize), kPacketType, kSubTypeAdvertise};
    HRESULT hr = packet->SetHeader(&header, false);
    if (FAILED(hr))
    {
        TraceError(L"[Server] : Failed to set header: %08X", hr);
        return E_FAIL;
    }
    SmartPtr<zbLib::MemoryStream> blob;
    hr = packet->CreateBLOB(blob.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"[Server] : Failed to get Advertise packet BLOB: %08X", hr);
        return hr;
    }
    // The bound address's /24 broadcast; bound to no address, the limited broadcast.
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(m_listenPort));
    const DWORD bound = m_boundAddress.sin_addr.s_addr;
    destination.sin_addr.s_addr = bound == INADDR_ANY ? INADDR_BROADCAST : htonl(ntohl(bound) | 0xFFu);
    // There is no client entry, because an Advertise is meant for the network and not for one
    // peer. ProcessData reports success when the worker refuses the task, so a busy queue skips
    // this Advertise without ending discovery.
    hr = ProcessData(CProcessPacket::kOperationOutgoing, nullptr, blob->GetBuffer(), blob->GetLength(),
                     &destination);
    if (FAILED(hr))
    {
        TraceError(L"[Server] : Failed to process outgoing Advertise packet: %08X", hr);
        return hr;
    }
    return S_OK;
}

// Wraps one packet, incoming or outgoing, in a task for the worker. pData is good only during this
// call: the next datagram overwrites m_readBuffer, and the Advertise bytes go when
// BroadcastAdvertise returns. pEntry may be NULL for outgoing packets. Without pLocal the bound
// address is used as the local end.
HRESULT CDiscoverModeServer::ProcessData(DWORD operation, CSyncKeyValueCollection* pEntry, const BYTE* pData,
                                         DWORD cbData, const sockaddr_in* pAddr, const sockaddr_in* pLocal)
{
    zbLib::CScopedLock lock(m_lock);
    if (pData == nullptr || pAddr == nullptr)
    {
        TraceError(L"[Server] : pData: %p pAddr: %p", pData, pAddr);
        return E_INVALIDARG;
    }
    if (pAddr->sin_family != AF_INET)
    {
        TraceError(L"[Server] : Only IPv4 supported.");
        return E_INVALIDARG;
    }
    std::unique_ptr<CProcessPacket> task;
    try
    {
        task = std::make_unique<CProcessPacket>();
    }
    catch (const std::bad_alloc&)
    {
        TraceError(L"[Server] : Failed to alloc CProcessPacket");
        return E_OUTOFMEMORY;
    }
    // The task holds its own references to what it is given; the server never touches it
    // again once it is queued.
    HRESULT hr = task->SetPacketData(pData, cbData);
    if (SUCCEEDED(hr))
        hr = task->SetSockAddrs(
            reinterpret_cast<const sockaddr*>(pAddr),
            reinterpret_cast<const sockaddr*>(pLocal != nullptr ? pLocal : &m_boundAddress));
    if (SUCCEEDED(hr))
        hr = task->SetOperation(operation);
    if (SUCCEEDED(hr))
        hr = task->SetPacketSender(m_pPacketSender.Get());
    if (SUCCEEDED(hr))
        hr = task->SetClientMap(m_pClientMap.Get());
    if (SUCCEEDED(hr))
        hr = task->SetServerSettings(m_pSettings.Get());
    if (SUCCEEDED(hr))
        hr = task->SetCallback(m_pCallback.Get());
    if (SUCCEEDED(hr))
        hr = task->SetPacketIDGen(m_pPacketIDGen.Get());
    if (SUCCEEDED(hr))
        hr = task->SetClientEntry(pEntry);
    if (SUCCEEDED(hr))
        hr = task->SetTrustStore(m_pTrustStore.Get());
    // The chain above stops at the first failure, and the unique_ptr frees the half-filled task
    // here.
    if (FAILED(hr))
    {
        TraceError(L"[Server] : Error setting ProcessPacket params: %08X", hr);
        return hr;
    }
    if (!m_pWorker)
    {
        TraceWarning(L"Our worker has been destroyed!");
        return HRESULT_NO_WORKER;
    }
    // The list owns the task once it took it; a refused task goes with the unique_ptr, unrun.
    if (!m_pWorker->Add(task.get(), 0, 1))
    {
        // A refused task is no error for the reader: this packet is lost, and S_OK keeps discovery
        // going under load.
        TraceError(L"[Server] : Failed to add ProcessPacket task. Queue Size: [%lu]",
                   static_cast<DWORD>(m_pWorker->GetQueueLength()));
        return S_OK;
    }
    // Gives up the pointer without touching the task, which the worker may already have run and
    // freed by now. Nothing may use the task after a successful Add.
    task.release();
    TraceInfo(L"Worker queue length now [%Iu]", m_pWorker->GetQueueLength());
    return S_OK;
}

HRESULT CDiscoverModeServer::CheckOwnPacket(const sockaddr_in* pAddr, bool* pbOwn)
{
    if (pAddr == nullptr || pbOwn == nullptr)
    {
        TraceError(L"pAddr is NULL");
        return E_POINTER;
    }
    *pbOwn = false;
    SmartPtr<zbLib::IVC> localIPs;
    {
        zbLib::CScopedLock lock(m_lock);
        // Only the addresses are compared, both in network order; the port does not count.
        if (pAddr->sin_addr.s_addr == m_boundAddress.sin_addr.s_addr)
        {
            *pbOwn = true;
            return S_OK;
        }
        // Bound to no address, every address of the machine is a bound one; they are all there
        // is to compare with when the host gave no list.
        const bool unbound = m_boundAddress.sin_addr.s_addr == INADDR_ANY;
        if (unbound && std::any_of(m_localAddresses.begin(), m_localAddresses.end(),
                                   [pAddr](const zbLib::CSocket::LocalAddress& a)
                                   { return a.ipv4 == pAddr->sin_addr.s_addr; }))
        {
            *pbOwn = true;
            return S_OK;
        }
        if (!KvcGetIVC(m_pSettings.Get(), eDMSettings_LocalIPList, localIPs.GetAddressOf()))
        {
            // Unbound, the machine's addresses were compared above, so the answer is that the
            // packet is foreign. Bound to one address, a missing list is an error, since packets
            // from the machine's other addresses could not be recognised.
            if (unbound)
                return S_OK;
            TraceError(L"Failed to get local ip list from settings");
            return E_FAIL;
        }
    }
    // The list's own addresses are compared: no address object is made per datagram.
    const DWORD count = localIPs->GetCount();
    for (DWORD i = 0; i < count; ++i)
    {
        SmartPtr<IIPAddress> ip;
        // An item that cannot be read is skipped, and the rest of the list is still compared.
        if (!IvcGetIPObject(localIPs.Get(), i, ip.GetAddressOf()))
        {
            TraceError(L"Failed to get IP at index [%Iu]", static_cast<size_t>(i));
            continue;
        }
        DWORD item = 0;
        if (PldFailed(ip->GetIPv4(&item)))
            continue;
        // The item is compared as it comes, so GetIPv4 has to deliver network order like s_addr.
        if (item == pAddr->sin_addr.s_addr)
        {
            *pbOwn = true;
            break;
        }
    }
    return S_OK;
}

bool CDiscoverModeServer::FindSubnetAddress(const sockaddr_in& from, DWORD interfaceIndex,
                                            sockaddr_in* pLocal)
{
    zbLib::CScopedLock lock(m_lock);
    const DWORD network = Network24(from.sin_addr.s_addr);
    *pLocal = m_boundAddress;
    if (m_boundAddress.sin_addr.s_addr != INADDR_ANY)
        return network == Network24(m_boundAddress.sin_addr.s_addr);
    const auto find = [&]
    {
        return std::find_if(m_localAddresses.begin(), m_localAddresses.end(),
                            [&](const zbLib::CSocket::LocalAddress& a) {
                                // Index 0 means that the arrival interface is not known, and then
                                // any interface may match. Otherwise the address has to belong to
                                // that interface, so a sender that arrives on one network with an
                                // address of another finds no match.
                                return (interfaceIndex == 0 || a.interfaceIndex == interfaceIndex) &&
                                       Network24(a.ipv4) == network;
                            });
    };
    auto found = find();
    // An address the machine has taken since they were read.
    if (found == m_localAddresses.end() && win::MonotonicMilliseconds() - m_localAddressesRead >= 1000)
    {
        // At most one new read a second, so that a stream of senders from other networks does not
        // cost an address query per datagram: after a read at 5000 ms, a miss at 5400 is final and
        // one at 6000 reads again. The search is repeated because the vector was replaced and the
        // old iterator is no longer valid.
        ReadLocalAddresses();
        found = find();
    }
    if (found == m_localAddresses.end())
        return false;
    pLocal->sin_addr.s_addr = found->ipv4;
    return true;
}

void CDiscoverModeServer::ReadLocalAddresses()
{
    m_localAddresses = zbLib::CSocket::LocalAddresses();
    // Stamped after the read, so the second is counted from its end.
    m_localAddressesRead = win::MonotonicMilliseconds();
}

HRESULT CDiscoverModeServer::HandleClientEntry(const std::wstring& ipText, CSyncKeyValueCollection** ppEntry)
{
    zbLib::CScopedLock lock(m_lock);
    if (ppEntry == nullptr || !m_pClientMap)
    {
        TraceError(L"ppEntry: %p m_pClientMap: %p", ppEntry, m_pClientMap.Get());
        return E_INVALIDARG;
    }
    *ppEntry = nullptr;
    CSyncKeyValueCollection* found = nullptr;
    HRESULT hr = m_pClientMap->Find(ipText, &found);
    if (FAILED(hr))
    {
        TraceError(L"[Server] : Failed to find IP [%s] in ClientMap: %08X", ipText, hr);
        return hr;
    }
    if (found != nullptr)
    {
        TraceInfo(L"Found an existing ClientEntry for IP %s", ipText);
        // The caller's own reference keeps the entry alive for its task, even if the map lets the
        // entry go in the meantime.
        found->AddRef();
        *ppEntry = found;
        return S_OK;
    }
    // Reached only for an unknown sender, so a full map goes on serving the ones it has. At the
    // limit one entry has to leave before another is made, which bounds the memory that many
    // source addresses can take.
    if (m_pClientMap->GetCount() >= kMaxClientEntries)
    {
        // A banned entry stays: letting it go would lift its ban.
        if (!m_pClientMap->RemoveOldest([](CSyncKeyValueCollection* e) { return !IsBanned(e); }))
        {
            TraceInfo(L"[Server] : Client map is full of banned clients.  Dropping packet from [%ls]",
                      ipText);
            return S_FALSE;
        }
        TraceInfo(L"[Server] : Client map is full.  Let the least recently seen client go");
    }
    TraceInfo(L"[Server] : Creating new ClientEntry for IP %s", ipText);
    hr = CreateClientEntry(ipText.c_str(), ppEntry);
    if (FAILED(hr) || *ppEntry == nullptr)
    {
        // Success without an entry becomes E_FAIL, because HandleDatagram would take it for a
        // deliberate drop.
        hr = FAILED(hr) ? hr : E_FAIL;
        TraceError(L"[Server] : Failed to CreateClientEntry: %08X", hr);
        return hr;
    }
    return S_OK;
}

HRESULT CDiscoverModeServer::CreateClientEntry(const wchar_t* ipText, CSyncKeyValueCollection** ppEntry)
{
    zbLib::CScopedLock lock(m_lock);
    if (ipText == nullptr || ppEntry == nullptr || !m_pClientMap)
    {
        TraceError(L"szIP: %p ppClientEntry: %p", ipText, ppEntry);
        return E_INVALIDARG;
    }
    *ppEntry = nullptr;
    // Has to start as NULL, because CreateSyncKVC releases any other value it finds.
    CSyncKeyValueCollection* created = nullptr;
    if (!CreateSyncKVC(&created, nullptr))
    {
        TraceError(L"[Server] : Failed to create KVC");
        return E_OUTOFMEMORY;
    }
    SmartPtr<CSyncKeyValueCollection> entry;
    entry.Attach(created);
    SmartPtr<zbLib::IString> text;
    if (BRX_FAILED(zbLib::CreateString(ipText, text.GetAddressOf())) || !text)
    {
        TraceError(L"[Server] : Failed to create IString");
        return E_OUTOFMEMORY;
    }
    // Stored before the entry goes into the map, so that an entry found there has its address.
    if (!entry->SetObject(eClientEntry_IP, text.Get()))
    {
        TraceError(L"[Server] : Failed to set IP string");
        return E_OUTOFMEMORY;
    }
    // The map takes over the creation reference; the caller gets one of its own.
    CSyncKeyValueCollection* stored = entry.Get();
    // The count goes from 1 to 2: one reference for the map and one for the caller.
    stored->AddRef();
    const HRESULT hr = m_pClientMap->Add(ipText, &stored);
    if (FAILED(hr))
    {
        TraceError(L"[Server] : Failed to add: %08X", hr);
        // Add has not taken its reference, so the count goes back to 1, and entry gives up the
        // last one on return.
        stored->Release();
        return hr;
    }
    *ppEntry = entry.Detach();
    return S_OK;
}

// Counts one sender's datagrams in a window of m_throttleDuration seconds. The first opens the
// window and is not counted, each later one adds 1, and the ban falls when the stored count is
// already above the threshold. With a threshold of 10, the 12th datagram of a window reads 10 and
// stores 11, and the 13th reads 11 and bans. For a sender found banned on entry, *pbContinue stays
// false. A failure return makes HandleDatagram end the run.
HRESULT CDiscoverModeServer::CheckThrottleBan(const std::wstring& ipText, CSyncKeyValueCollection* pEntry,
                                              bool* pbContinue)
{
    zbLib::CScopedLock lock(m_lock);
    if (pEntry == nullptr || pbContinue == nullptr)
    {
        TraceError(L"[Server] : pClientEntry: %p pbContinue: %p", pEntry, pbContinue);
        return E_INVALIDARG;
    }
    *pbContinue = false;
    // The monotonic clock: a change of the wall clock neither bans a peer nor lifts a count,
    // nor ends a ban.
    const QWORD now = GetTickCount64();
    bool banned = true;
    bool lifted = false;
    if (!CheckBan(pEntry, now, &banned, &lifted))
    {
        TraceError(L"Failed to update the ban of client [%ls]", ipText);
        return E_OUTOFMEMORY;
    }
    if (banned)
    {
        TraceInfo(L"[Server] : Client [%ls] is BANNED. Dropping packet", ipText);
        return S_OK;
    }
    if (lifted)
        TraceInfo(L"[Server] : The ban of client [%ls] has ended; its counts start afresh", ipText);
    QWORD windowStart = 0;
    // No stamp means the sender's first datagram, or its first after a ban was lifted, since
    // CheckBan removes the stamp. The count is absent or 0 then, so it needs no reset.
    if (!KvcGetQword(pEntry, eClientEntry_ThrottleStart, &windowStart))
    {
        if (!pEntry->SetQword(eClientEntry_ThrottleStart, now))
        {
            TraceError(L"[Server] : Failed to set throttle time stamp");
            return E_OUTOFMEMORY;
        }
    }
    else if (now - windowStart < static_cast<QWORD>(m_throttleDuration) * kMillisecondsPerSecond)
    {
        DWORD count = 0;
        KvcGetDword(pEntry, eClientEntry_ThrottleCount, &count);
        if (count > m_throttleThreshold)
        {
            TraceInfo(L"[Server] : BANNING IP [%ls].  dwThrottlePacketCount [%lu] dwThrottleThreshold [%lu]",
                      ipText, count, m_throttleThreshold);
            if (!BanClient(pEntry, now))
            {
                TraceError(L"Failed to set banned flag");
                return E_OUTOFMEMORY;
            }
        }
        else if (!pEntry->SetDWORD(eClientEntry_ThrottleCount, count + 1))
        {
            TraceError(L"Failed to increase throttle packet count");
            return E_OUTOFMEMORY;
        }
    }
    else
    {
        // The window is over. With a duration of 5 seconds, a datagram 4999 ms after the start
        // still counts in the old window, and one at 5000 ms opens the next with a count of 0. A
        // steady sender that stays within the limit is therefore not banned, however long it goes
        // on.
        if (!pEntry->SetQword(eClientEntry_ThrottleStart, now))
        {
            TraceError(L"Failed to update throttle time stamp");
            return E_FAIL;
        }
        if (!pEntry->SetDWORD(eClientEntry_ThrottleCount, 0))
        {
            TraceError(L"Failed to set throttle packet count");
            return E_OUTOFMEMORY;
        }
    }
    *pbContinue = true;
    return S_OK;
}

void CDiscoverModeServer::ReportEnd(HRESULT outer, HRESULT reason)
{
    // Runs on the reader thread with m_lock held. From OnError the host may call Stop, which then
    // answers HRESULT_STOP_FROM_CALLBACK without waiting, or drop its reference, since the reader
    // has one of its own.
    if (!m_pCallback)
        return;
    SmartPtr<zbLib::KVC> info;
    // The outer code says whether the run failed, and the reason says why it ended: reaching the
    // deadline gives S_OK with HRESULT_DISCOVERY_TIMED_OUT.
    const HRESULT hr = utils::FillErrorInfo(static_cast<DWORD>(outer), static_cast<DWORD>(reason), nullptr,
                                            nullptr, false, kDiscoveryErrorKind, info.GetAddressOf());
    if (FAILED(hr))
        TraceError(L"[Server] : Failed to fill error info: %08X", hr);
    // The host hears of the end even when the collection could not be made.
    m_pCallback->OnError(info.Get());
}
} // namespace rv::discover
