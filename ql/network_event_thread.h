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
// or while TLS wants to write. The thread's exit request and the list-change event are
// watched too; index 0 and 1 of the list stand for them, so that at most 62 sockets are
// watched, as one wait on the home platform takes at most 64 handles.
//
// Accepted connections whose TLS handshake has a deadline are ended at that deadline.
#pragma once

#include "platform/zblib/critical_section.h"
#include "platform/zblib/event.h"
#include "platform/zblib/rw_lock.h"
#include "platform/zblib/socket.h"
#include "platform/zblib/thread.h"
#include "qlmod/smart_ptr.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace rv::ql
{
class CConnectionContext;
class CConnectionManager;

class CNetworkEventThread : public zbLib::CThread
{
public:
    // Handles one wait takes; the first two are the thread's own events.
    static constexpr DWORD kMaxHandles = 64;

    CNetworkEventThread() = default;
    ~CNetworkEventThread() override;

    // Starts the thread for pManager, which owns it and outlives it.
    HRESULT Initialize(CConnectionManager* pManager);
    // Stops and joins the thread and forgets every socket; S_OK.
    HRESULT Cleanup();

    // Adds the context's socket (with a first I/O pass at once when bInitialIO), or removes
    // it. Adding fails when 62 sockets are watched already; removal is never refused for that.
    bool MonitorSocket(CConnectionContext* pContext, bool bInitialIO, bool bAdd);
    // Removes the pair of event and socket (INVALID_SOCKET: the one of the event); bCountOff
    // counts it off and tells the thread.
    bool CleanupHandles(HANDLE event, SOCKET socket, bool bCountOff);
    // After an I/O pass: arms the context's socket again for what its state waits for. A
    // context that is closing or cleaned up is no longer watched instead.
    void RearmSocket(CConnectionContext* pContext);

    // Entries in the list: 2 for the thread's own events plus one per watched socket.
    DWORD GetHandleCount() const { return m_handleCount.load(std::memory_order_acquire); }
    bool IsWatched(CConnectionContext* pContext) const;

protected:
    DWORD Run() override;

private:
    struct CWatched
    {
        HANDLE event = nullptr;
        // The context's socket, as the list names it.
        SOCKET socket = INVALID_SOCKET;
        // The thread's own descriptor of that socket, which epoll watches and the thread
        // uses. The context may close its own at any time and its number be taken by
        // another socket; this one stays the thread's until the entry goes.
        int watchFd = -1;
        SmartPtr<CConnectionContext> context;
        // The epoll data of the socket: unique per addition, so that a report for a socket
        // removed meanwhile is recognised as stale.
        uint64_t key = 0;
        bool listener = false;
        // An outgoing connect has not been reported yet.
        bool connecting = false;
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
    // The wait's time-out: up to the nearest handshake deadline of an accepted connection,
    // -1 (no time-out) when there is none.
    int NextTimeout();
    // Ends the handshakes whose deadline has passed.
    void CheckHandshakeDeadlines();

    zbLib::CCriticalSection m_objectLock;
    mutable zbLib::CRWLock m_listLock;
    std::vector<CWatched> m_watched;
    zbLib::CEvent m_ListChangeEvent;
    std::atomic<DWORD> m_handleCount{0};
    CConnectionManager* m_pCConnectionManager = nullptr;
    int m_epoll = -1;
    uint64_t m_nextKey = 2;
};
} // namespace rv::ql
