// The discover-mode server: while discovery runs, its reader thread listens on the
// component's UDP port, drops the machine's own datagrams and those of other networks, keeps
// one client entry per sender with throttling and bans, and queues one processing task per
// accepted datagram on the worker thread; when asked, it also broadcasts an Advertise at a
// fixed interval. Every end of discovery is reported to the host's callback, and leaves the
// server ready to be initialised and started again.
#pragma once

#include "discover/client_map.h"
#include "discover/discover_worker.h"
#include "discover/initial_setup_task.h"
#include "discover/internal_object.h"
#include "discover/packet_id_gen.h"
#include "discover/packet_sender.h"
#include "platform/zblib/critical_section.h"
#include "platform/zblib/socket.h"
#include "platform/zblib/thread.h"
#include "qlmod/brxneti.h"
#include "qlmod/discovery.h"
#include "qlmod/trust_store.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

namespace rv::discover
{
// Start while the reader is on its way out.
constexpr HRESULT HRESULT_SERVER_TERMINATING = MakeHresult(0x800402C7);
// A task queued after the worker was let go.
constexpr HRESULT HRESULT_NO_WORKER = MakeHresult(0x8004130B);
// Stop called on one of discovery's own threads (from a host callback): the thread cannot
// wait for itself, so the stop is only requested.
constexpr HRESULT HRESULT_STOP_FROM_CALLBACK = HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK);

// Entries beyond this many are made room for by letting the least recently used entry that
// is not banned go. With the same-subnet check on, a /24 network never reaches it.
constexpr size_t kMaxClientEntries = 1024;

// The error kind of the reports to the host.
constexpr DWORD kDiscoveryErrorKind = 2;

class CDiscoverModeServer : public CInternalObject, public zbLib::CThread
{
public:
    CDiscoverModeServer();
    ~CDiscoverModeServer() override;

    // The last reference held outside the reader thread asks the reader to end.
    ULONG Release() override;

    virtual HRESULT Initialize(zbLib::KVC* pSettings);
    // True while the reader thread runs and no exit has been asked of it.
    virtual bool IsStarted();
    // Either pointer may be NULL; without a bind IP, BindSenderIP must be false.
    virtual HRESULT Start(IIPAddress* pBindIP, IDiscoveryCallback* pCallback);
    // Asks the reader to end and waits for it. From a callback on a discovery thread the
    // end is only asked for, and the call answers HRESULT_STOP_FROM_CALLBACK.
    virtual HRESULT Stop();
    // Whether the caller is the reader or the worker: a host callback is running.
    bool IsDiscoveryThread() const;

protected:
    DWORD Run() override;

    // One datagram from the listen socket into the buffer: its full length (more than
    // cbBuffer when it did not fit), or -1 with the Winsock error in *pError. *pInterfaceIndex
    // receives the interface it came in on, 0 when that is not known.
    virtual int ReceiveDatagram(BYTE* pBuffer, DWORD cbBuffer, sockaddr_in* pFrom, DWORD* pInterfaceIndex,
                                DWORD* pError);
    // Copies the machine's identity from the initial-setup task into the settings.
    HRESULT CacheInitialSetupInfo();
    // What the reader does with one received datagram. *pbEndLoop says whether the result
    // ends discovery.
    HRESULT HandleDatagram(const BYTE* pData, DWORD cbData, const sockaddr_in& from, DWORD interfaceIndex,
                           bool* pbEndLoop);

    HRESULT InitServer();
    HRESULT InitSocket();
    HRESULT UnInitSocket();
    HRESULT InitWorker();
    HRESULT UnInitWorker();
    HRESULT UnInitServer();
    HRESULT PostUnUnitServer();
    HRESULT CheckTimeout(bool* pbTimedOut);
    HRESULT BroadcastAdvertise();
    // pLocal: the address of this machine that the task checks the sender against, the bound
    // address when NULL.
    HRESULT ProcessData(DWORD operation, CSyncKeyValueCollection* pEntry, const BYTE* pData, DWORD cbData,
                        const sockaddr_in* pAddr, const sockaddr_in* pLocal = nullptr);

    // The client entries (the reader thread, under the lock).
    HRESULT CheckOwnPacket(const sockaddr_in* pAddr, bool* pbOwn);
    // This machine's address on the sender's network (the first three octets alike), into
    // *pLocal: the bound address, or bound to no address, one of the machine's own addresses,
    // on the interface the datagram came in on when that is known (interfaceIndex not 0).
    // False when there is none.
    bool FindSubnetAddress(const sockaddr_in& from, DWORD interfaceIndex, sockaddr_in* pLocal);
    HRESULT HandleClientEntry(const std::wstring& ipText, CSyncKeyValueCollection** ppEntry);
    HRESULT CreateClientEntry(const wchar_t* ipText, CSyncKeyValueCollection** ppEntry);
    HRESULT CheckThrottleBan(const std::wstring& ipText, CSyncKeyValueCollection* pEntry, bool* pbContinue);

    // The client map of the run, for what watches it (NULL outside a run).
    CClientMap* ClientMap() const { return m_pClientMap.Get(); }
    zbLib::KVC* Settings() const { return m_pSettings.Get(); }
    const sockaddr_in& BoundAddress() const { return m_boundAddress; }

private:
    void ReportEnd(HRESULT outer, HRESULT reason);
    void ReadLocalAddresses();
    // The plaintext password is wiped from the settings before they are let go.
    void WipeSettingsPassword();

    zbLib::CCriticalSection m_lock;
    std::atomic<LONG> m_initialized{0};
    // The bind address as the logical bound address (own packets, subnet, broadcasts).
    sockaddr_in m_boundAddress{};
    zbLib::CSocket m_socket;
    std::vector<BYTE> m_readBuffer;
    DWORD m_listenPort = 0;
    DWORD m_sendPort = 0;
    // On the monotonic clock, in milliseconds.
    ULONGLONG m_stopDeadline = 0;
    DWORD m_throttleThreshold = 0;
    DWORD m_throttleDuration = 0;
    // Read once per run by the reader.
    bool m_ignoreOwnPackets = true;
    bool m_checkSameSubnet = true;
    // Bound to no address: the machine's own IPv4 addresses take the bound address's place in
    // the own-packet filter and the same-subnet check. Read when the socket is made, and again
    // (at most once a second) when a sender matches none of them.
    std::vector<zbLib::CSocket::LocalAddress> m_localAddresses;
    ULONGLONG m_localAddressesRead = 0;
    SmartPtr<IIPAddress> m_pBindIP;
    // Turns every sender into text; one object for the run rather than one per datagram.
    SmartPtr<IIPAddress> m_pAddressText;
    std::wstring m_boundText;
    SmartPtr<zbLib::KVC> m_pSettings;
    SmartPtr<IDiscoveryCallback> m_pCallback;
    SmartPtr<CClientMap> m_pClientMap;
    SmartPtr<DiscoverWorker> m_pWorker;
    // The worker as IsDiscoveryThread reads it from any thread; the worker, once made, stays.
    std::atomic<DiscoverWorker*> m_pWorkerSeen{nullptr};
    SmartPtr<CPacketSender> m_pPacketSender;
    SmartPtr<CPacketIDGen> m_pPacketIDGen;
    SmartPtr<rv::ql::ITrustStore> m_pTrustStore;
    // Taken at the first start and kept for the server's life.
    SmartPtr<CInitialSetupTask> m_pInitialSetupTask;
};
} // namespace rv::discover
