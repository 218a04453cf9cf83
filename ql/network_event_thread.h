// The one thread that watches the sockets of all connection contexts. It accepts incoming
// connections on listening sockets and hands every other readiness to the connection's I/O
// queue. On an established connection whose queue is idle it runs that pass itself, as the
// queue's one pass at a time: such a pass only reads, writes and queues, without waiting.
// Handshake steps always run on the pool.
//
// The sockets are watched with epoll, each armed for one report at a time (EPOLLONESHOT):
// after a report the socket stays quiet until the I/O pass it caused has run and armed it
// again (RearmSocket), so readiness comes the way the home platform's event selection
// reports it, one pass at a time. Room to write is asked for only while a connect is pending
// or while TLS wants to write; data to read is not asked for while the connection's sink is
// too far behind. The thread's exit request and the list-change event count as the first two
// handles. How many sockets are watched at most follows the process's descriptor limit.
//
// What strangers can hold is bounded here, whatever the firewall lets through: a connection
// that a listener accepts stays only while few connections of its address, and not too many
// in all, are still in their handshake (CHandshakeAdmission); the others are closed at once
// and reported to the listener's sinks once per burst (CRefusalBurst). An accepted connection
// whose first TLS record has not come within a few seconds, or whose handshake has not
// completed within the TLS connect time-out, is ended at that deadline.
//
// While connections are watched, the thread has the manager end those whose peer is no longer
// in the trust list, once a second (the list may change in another process).
#pragma once

#include "platform/zblib/critical_section.h"
#include "platform/zblib/event.h"
#include "platform/zblib/rw_lock.h"
#include "platform/zblib/socket.h"
#include "platform/zblib/thread.h"
#include "ql/handshake_admission.h"
#include "ql/refusal_burst.h"
#include "qlmod/smart_ptr.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace rv::ql
{
class CConnectionContext;
class CConnectionManager;

class CNetworkEventThread : public zbLib::CThread
{
public:
    // The thread's own two events, which count as handles but are no sockets.
    static constexpr DWORD kOwnHandles = 2;

    CNetworkEventThread() = default;
    ~CNetworkEventThread() override;

    // Starts the thread for pManager, which owns it and outlives it.
    HRESULT Initialize(CConnectionManager* pManager);
    // Stops and joins the thread and forgets every socket; S_OK.
    HRESULT Cleanup();

    // Adds the context's socket (with a first I/O pass at once when bInitialIO), or removes
    // it. Adding fails when GetMaxHandles() handles are in use already ("No of max. supported
    // sockets exceeded"); removal is never refused for that.
    bool MonitorSocket(CConnectionContext* pContext, bool bInitialIO, bool bAdd);
    // Removes the pair of event and socket (INVALID_SOCKET: the one of the event); bCountOff
    // counts it off and tells the thread.
    bool CleanupHandles(HANDLE event, SOCKET socket, bool bCountOff);
    // After an I/O pass: arms the context's socket again for what its state waits for. A
    // context that is closing or cleaned up is no longer watched instead.
    void RearmSocket(CConnectionContext* pContext);

    // Entries in the list: 2 for the thread's own events plus one per watched socket.
    DWORD GetHandleCount() const { return m_handleCount.load(std::memory_order_acquire); }
    // The most handles in use at once: the thread's own two and the sockets that the
    // process's descriptor limit leaves room for, as it was when Initialize ran.
    DWORD GetMaxHandles() const { return m_maxHandles.load(std::memory_order_acquire); }
    bool IsWatched(CConnectionContext* pContext) const;
    // The limits on accepted connections still in their handshake, per peer address and in
    // all, for the connections accepted from now on; 0 keeps the default
    // (CHandshakeAdmission). Tests make them small.
    void SetHandshakeLimits(DWORD perAddress, DWORD total)
    {
        m_perAddressLimit.store(perAddress, std::memory_order_release);
        m_pendingLimit.store(total, std::memory_order_release);
    }
    // The limits as they stand.
    CHandshakeAdmission Admission() const;

protected:
    DWORD Run() override;

private:
    // The thread's own descriptor of a watched socket, which epoll watches and the thread
    // uses. The context may close its own at any time and its number be taken by another
    // socket; this one stays open until the last holder lets go. An entry holds it, and so
    // does every copy of the entry that the thread works with after it left the list lock:
    // though another thread removes the entry meanwhile, the number the copy uses cannot be
    // closed and given to another socket before the thread is done with it.
    class CWatchDescriptor
    {
    public:
        explicit CWatchDescriptor(int fd) : m_fd(fd) {}
        ~CWatchDescriptor();
        CWatchDescriptor(const CWatchDescriptor&) = delete;
        CWatchDescriptor& operator=(const CWatchDescriptor&) = delete;
        int Get() const { return m_fd; }

    private:
        int m_fd;
    };

    struct CWatched
    {
        HANDLE event = nullptr;
        // The context's socket, as the list names it.
        SOCKET socket = INVALID_SOCKET;
        std::shared_ptr<CWatchDescriptor> watch;
        SmartPtr<CConnectionContext> context;
        // The epoll data of the socket: unique per addition, so that a report for a socket
        // removed meanwhile is recognised as stale.
        uint64_t key = 0;
        bool listener = false;
        // An outgoing connect has not been reported yet.
        bool connecting = false;
        int Fd() const { return watch ? watch->Get() : -1; }
    };

    // An accepted connection still in its handshake, as far as the thread last looked.
    struct CPending
    {
        CPendingHandshake handshake;
        SmartPtr<CConnectionContext> context;
    };

    // The epoll events the entry waits for next.
    static uint32_t ArmMask(const CWatched& watched);
    // epoll_ctl with the entry's mask; under the list lock.
    bool Arm(const CWatched& watched, int operation);
    // Arms the entry again from the event thread, unless it was removed meanwhile.
    bool Rearm(const CWatched& watched);
    // Stops watching the descriptor of a removed entry and closes it.
    void ReleaseWatch(CWatched& watched);
    bool HandleSocketEvent(uint64_t key, uint32_t events);
    // The accept of one pending connection on a listener.
    void AcceptConnection(const CWatched& listener);
    // Accepts and closes at once the connection that waits on a listener when no descriptor
    // is left to accept it with: it must not stay and make the listener report it for ever.
    uint32_t ShedConnection(const CWatched& listener);
    // The accepted connections still in their handshake, those that went on dropped.
    std::vector<CPendingHandshake> PendingHandshakes();
    // Ends the handshake of the pending connection key to make room for another.
    void EvictHandshake(uint64_t key);
    // Shuts down the socket of the entry key with the thread's own descriptor, so that the
    // peer sees the end at once; no lock of the context is taken.
    void ShutDown(uint64_t key);
    // The wait's time-out: up to the nearest handshake deadline of an accepted connection,
    // the nearest report of refused connections or, while connections are watched, the next
    // look at the trust list; -1 (no time-out) when there is none.
    int NextTimeout();
    // Has the manager end the connections no longer trusted, when a second has passed since
    // it last did.
    void CheckTrust();
    // Whether a socket other than a listener's is watched; under the list lock.
    bool HasConnections() const;
    // Ends the handshakes whose deadline has passed.
    void CheckHandshakeDeadlines();
    // Tells the listeners' sinks of the bursts of refused connections that are due.
    void ReportRefusals();

    zbLib::CCriticalSection m_objectLock;
    mutable zbLib::CRWLock m_listLock;
    std::vector<CWatched> m_watched;
    // Under the list lock: the accepted connections that were still in their handshake.
    std::vector<CPending> m_pending;
    zbLib::CEvent m_ListChangeEvent;
    std::atomic<DWORD> m_handleCount{0};
    std::atomic<DWORD> m_maxHandles{kOwnHandles};
    std::atomic<DWORD> m_perAddressLimit{0};
    std::atomic<DWORD> m_pendingLimit{0};
    // The event thread's own: the open bursts of refusals by the key of their listener.
    std::map<uint64_t, CRefusalBurst> m_refusals;
    // The event thread's own: when the trust list is looked at next (0: at once).
    ULONGLONG m_nextTrustCheck = 0;
    // Held back for the moment no descriptor is left (ShedConnection).
    int m_spareFd = -1;
    CConnectionManager* m_pCConnectionManager = nullptr;
    int m_epoll = -1;
    uint64_t m_nextKey = 2;
};
} // namespace rv::ql
