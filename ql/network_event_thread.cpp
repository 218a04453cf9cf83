/*
 * Waits on one epoll set for the accept, connect, read, write and close events of the watched
 * sockets and hands them to the connection manager. MonitorSocket and CleanupHandles change
 * m_watched and m_pending under m_listLock, while Run waits and looks up the key of a reported
 * event there. A socket is armed for a single report, so it stays silent until Rearm or
 * RearmSocket arms it again. After a batch of events Run ends overdue handshakes, reports refusals
 * and checks trust. Initialize builds the epoll set and the lists before it starts the thread;
 * Cleanup joins the thread before it takes them down.
 */
#include "ql/network_event_thread.h"

#include "core/trace.h"
#include "core/zbcatch.h"
#include "discover/server_utils.h"
#include "platform/win/clock.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/string_object.h"
#include "ql/connection_context.h"
#include "ql/connection_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace rv::ql
{
namespace
{
// The epoll data of the thread's own events.
constexpr uint64_t kExitKey = 0;
// Socket entries draw their keys from m_nextKey into the same number space, so a socket must not
// get 0 or 1: Run tells its own two events apart by the key alone.
constexpr uint64_t kListChangeKey = 1;
// The longest wait while a handshake deadline is pending: the clock that sets deadlines may
// be a test clock, which the wait itself does not follow.
constexpr int kLongestDeadlineWaitMs = 1000;
// How often the connected peers are checked against the trust list.
constexpr ULONGLONG kTrustCheckIntervalMs = 1000;
// Reports taken from one wait.
constexpr int kEventsPerWait = 64;
// Descriptors a watched connection holds: its socket, the thread's own descriptor of it and
// its event; a client's two connect events and the events of synchronous calls come on top.
constexpr rlim_t kDescriptorsPerSocket = 4;
// Sockets watched at most whatever the limit, and at least however few descriptors there are.
constexpr DWORD kMostSockets = 65536;
constexpr DWORD kFewestSockets = 8;

// The sockets the process's descriptor limit leaves room for: an eighth of the descriptors, at
// least 64, stays for the host and for everything else of the process.
DWORD SocketsForDescriptorLimit()
{
    // With 1024 descriptors the reserve is max(64, 128) = 128, which leaves (1024 - 128) / 4 = 224
    // sockets. With 80 the reserve is 64 and the 16 left make 4 sockets, which the clamp raises to
    // 8. The soft limit counts, and 1024 stands in when it cannot be read.
    rlimit limit{};
    rlim_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        descriptors = limit.rlim_cur;
    // Capping at twice what the most sockets need keeps an unlimited or huge value usable in the
    // arithmetic below. The cap is 524288 descriptors; after the reserve of 65536 that still gives
    // 114688 sockets, so the final clamp decides and the result is 65536.
    if (descriptors == RLIM_INFINITY || descriptors > rlim_t{kMostSockets} * kDescriptorsPerSocket * 2)
        descriptors = rlim_t{kMostSockets} * kDescriptorsPerSocket * 2;
    const rlim_t reserve = std::max<rlim_t>(64, descriptors / 8);
    // rlim_t is unsigned, so the subtraction is made only when the limit exceeds the reserve; a
    // limit of 64 or less would otherwise wrap to a huge count.
    const rlim_t sockets = descriptors > reserve ? (descriptors - reserve) / kDescriptorsPerSocket : 0;
    return static_cast<DWORD>(std::clamp<rlim_t>(sockets, kFewestSockets, kMostSockets));
}

// The IPv4 address of an address text (as in sockaddr_in), 0 when it is none.
uint32_t AddressOf(zbLib::IString* text)
{
    // The result is in network byte order, the same form as the sin_addr.s_addr that
    // AcceptConnection passes to Decide. The per-address count depends on that match, since Decide
    // compares the two numbers directly.
    std::wstring wide;
    in_addr address{};
    if (text == nullptr || !zbLib::StringToWide(text, wide) ||
        ::inet_pton(AF_INET, std::string(wide.begin(), wide.end()).c_str(), &address) != 1)
        return 0;
    return address.s_addr;
}

void* AsPointer(SOCKET socket)
{
    return reinterpret_cast<void*>(static_cast<intptr_t>(socket));
}

// The pending error of a socket as a Winsock number, 0 when none.
INT PendingError(SOCKET socket)
{
    // Reading SO_ERROR also clears it, so a caller has to keep the number: a second call for the
    // same failure would return 0. When the query itself fails, its errno is returned in place of
    // the socket's error.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
    return error == 0 ? 0 : static_cast<INT>(win::WsaErrorFromErrno(error));
}

// The network events of a report, in the home platform's bits, for the trace.
long NetworkEvents(uint32_t events, bool listener, bool connecting)
{
    // An established connection reported with EPOLLIN and EPOLLRDHUP yields FD_READ | FD_CLOSE.
    // For one still connecting, writable, hang-up and error all map to FD_CONNECT, because each of
    // them is an outcome of the connect.
    long bits = 0;
    if ((events & (EPOLLIN | EPOLLPRI)) != 0)
        bits |= listener ? FD_ACCEPT : FD_READ;
    if ((events & EPOLLOUT) != 0)
        bits |= connecting ? FD_CONNECT : FD_WRITE;
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        bits |= connecting ? FD_CONNECT : FD_CLOSE;
    return bits;
}
} // namespace

// The descriptor is the thread's own duplicate of a socket, shared by the list entry and by copies
// taken from it. It is closed when the last of them lets go, independently of when the connection
// closes its own descriptor.
CNetworkEventThread::CWatchDescriptor::~CWatchDescriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

CNetworkEventThread::~CNetworkEventThread()
{
    Cleanup();
}

// Sets up everything Run uses and starts the thread as the last step. The handle count and its
// maximum both include the thread's two own events, which is why kOwnHandles is added to the
// number of sockets.
HRESULT CNetworkEventThread::Initialize(CConnectionManager* pManager)
{
    zbLib::CScopedLock guard(m_objectLock);
    HRESULT hr = E_FAIL;
    if (pManager == nullptr)
    {
        TraceError(L"m_pCConnectionManager == NULL");
        return hr;
    }
    m_pCConnectionManager = pManager;
    m_handleCount.store(0, std::memory_order_release);
    const DWORD sockets = SocketsForDescriptorLimit();
    m_maxHandles.store(kOwnHandles + sockets, std::memory_order_release);
    if (!m_ListChangeEvent.IsCreated() && !m_ListChangeEvent.Create(TRUE, FALSE))
    {
        TraceError(L"m_ListChangeEvent.Create() == FALSE");
        return hr;
    }
    m_ListChangeEvent.Reset();
    {
        zbLib::CExclusiveLock list(m_listLock);
        // An epoll set that already exists is kept and not created a second time.
        if (m_epoll < 0)
            m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
        {
            TraceError(L"epoll_create1 failed: %d", win::WsaErrorFromErrno(errno));
            return hr;
        }
        // The two own events are watched without EPOLLONESHOT, unlike the sockets. They are
        // reported for as long as they are set, so an exit request cannot be missed while the
        // thread is busy, and Run has to reset the list-change event itself.
        epoll_event exitEvent{};
        exitEvent.events = EPOLLIN;
        exitEvent.data.u64 = kExitKey;
        epoll_event listChange{};
        listChange.events = EPOLLIN;
        listChange.data.u64 = kListChangeKey;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, win::EventDescriptor(GetExitRequestHandle()), &exitEvent) !=
                0 ||
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, win::EventDescriptor(m_ListChangeEvent.GetHandle()),
                        &listChange) != 0)
        {
            TraceError(L"Failed to watch the thread's own events: %d", win::WsaErrorFromErrno(errno));
            ::close(m_epoll);
            m_epoll = -1;
            return hr;
        }
        ZBTRY
        {
            m_watched.clear();
            m_pending.clear();
            m_watched.push_back(CWatched{GetExitRequestHandle(), 0, nullptr, {}, kExitKey, false, false});
            m_handleCount.fetch_add(1, std::memory_order_acq_rel);
            m_watched.push_back(
                CWatched{m_ListChangeEvent.GetHandle(), 0, nullptr, {}, kListChangeKey, false, false});
            m_handleCount.fetch_add(1, std::memory_order_acq_rel);
        }
        ZBCATCH
        if (ZBCAUGHT())
            return E_OUTOFMEMORY;
    }
    m_refusals.clear();
    // This descriptor is held for nothing but to be given up: when the process has run out of
    // descriptors, ShedConnection closes it so that one waiting connection can be accepted and
    // closed.
    if (m_spareFd < 0)
        m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const CHandshakeAdmission admission = Admission();
    TraceInfo(L"Watching at most %lu sockets; at most %lu handshakes per address and %lu in all", sockets,
              admission.PerAddress(), admission.Total());
    // Run reads m_epoll without a lock and relies on the lists and limits, so nothing it needs may
    // be set up after this call.
    if (Create() != 1)
    {
        TraceError(L"CThread::Create() == FALSE");
        return hr;
    }
    return S_OK;
}

// Can be called more than once and from the destructor: with the thread ended, the lists empty and
// the descriptors at -1, every step finds nothing to do. The thread has to be joined first,
// because it uses m_epoll, m_refusals and m_spareFd without a lock.
HRESULT CNetworkEventThread::Cleanup()
{
    zbLib::CScopedLock guard(m_objectLock);
    if (IsRunning())
    {
        RequestExit();
        TraceInfo(L"Waiting for thread to terminate...");
        Wait(INFINITE);
        TraceInfo(L"Thread exited");
    }
    std::vector<CWatched> released;
    std::vector<CPending> pending;
    {
        zbLib::CExclusiveLock list(m_listLock);
        // Swapping empties both lists while the lock is held but destroys nothing yet. The watches
        // are then removed from the epoll set while m_epoll is still open; the entries of the own
        // events have no watch, and ReleaseWatch skips them.
        released.swap(m_watched);
        pending.swap(m_pending);
        for (CWatched& watched : released)
            ReleaseWatch(watched);
        if (m_epoll >= 0)
        {
            ::close(m_epoll);
            m_epoll = -1;
        }
        m_handleCount.store(0, std::memory_order_release);
    }
    // The contexts go outside the lock: a last reference runs their clean-up.
    released.clear();
    pending.clear();
    m_refusals.clear();
    if (m_spareFd >= 0)
    {
        ::close(m_spareFd);
        m_spareFd = -1;
    }
    return S_OK;
}

// Chooses what the next single report may be about. A listener waits for connections and a
// connecting socket for the outcome, which epoll shows as writable. An established connection with
// reading paused and nothing to write gets an empty request, yet epoll still reports errors and
// hang-ups on it.
uint32_t CNetworkEventThread::ArmMask(const CWatched& watched)
{
    if (watched.listener)
        return EPOLLIN | EPOLLONESHOT;
    if (watched.connecting)
        return EPOLLOUT | EPOLLONESHOT;
    uint32_t mask = EPOLLONESHOT;
    // While its sink is behind, a connection reads nothing: the peer's data waits in the
    // socket, and the connection asks for a pass of its own once the sink caught up.
    if (!watched.context || !watched.context->IsReadPaused())
        mask |= EPOLLIN | EPOLLRDHUP;
    if (watched.context && watched.context->WantsWriteReadiness())
        mask |= EPOLLOUT;
    return mask;
}

// Adds the socket to the epoll set or, with EPOLL_CTL_MOD, gives it another report after the last
// one was used up. Readiness is judged anew when arming, so data that arrived while the socket was
// silent is reported at once. Callers hold m_listLock, which keeps the entry and its descriptor in
// place.
bool CNetworkEventThread::Arm(const CWatched& watched, int operation)
{
    if (m_epoll < 0)
        return false;
    epoll_event event{};
    event.events = ArmMask(watched);
    event.data.u64 = watched.key;
    return ::epoll_ctl(m_epoll, operation, watched.Fd(), &event) == 0;
}

void CNetworkEventThread::ReleaseWatch(CWatched& watched)
{
    // The removal must be explicit and come before the reset. An epoll registration lives as long
    // as the underlying open socket, which the connection's own descriptor shares, so closing the
    // duplicate alone could leave events coming for an entry that is gone.
    if (!watched.watch)
        return;
    if (m_epoll >= 0)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, watched.Fd(), nullptr);
    // Closed with the last copy that uses it.
    watched.watch.reset();
}

// Adds a connection or listener to the watched sockets, or with bAdd false removes it through
// CleanupHandles. An add returns true only when the socket is in the list, armed and counted; on a
// failure before that its entry is taken out again.
bool CNetworkEventThread::MonitorSocket(CConnectionContext* pContext, bool bInitialIO, bool bAdd)
{
    if (pContext == nullptr)
        return false;
    if (!bAdd)
        return CleanupHandles(pContext->GetSocketEventHandle(), pContext->GetSocketHandle(), true);
    // A cheap early refusal without the lock. Two callers could both pass it with one place left,
    // so the test is repeated under the exclusive lock, and that one decides.
    if (GetHandleCount() >= GetMaxHandles())
    {
        TraceError(L"No of max. supported sockets exceeded");
        return false;
    }
    // The event handle identifies the entry later, and the socket number is kept to compare on
    // removal. epoll itself watches a duplicate of the socket, so the connection may close its own
    // descriptor without the number in the epoll set coming to mean something else.
    const HANDLE event = pContext->GetSocketEventHandle();
    const SOCKET socket = pContext->GetSocketHandle();
    bool appended = false;
    bool result = false;
    ZBTRY
    {
        zbLib::CExclusiveLock list(m_listLock);
        if (GetHandleCount() >= GetMaxHandles())
        {
            TraceError(L"No of max. supported sockets exceeded");
            return false;
        }
        if (m_epoll < 0 || socket == INVALID_SOCKET || event == nullptr)
        {
            TraceError(L"Cannot monitor socket %p: the thread or the socket is not set up",
                       AsPointer(socket));
            return false;
        }
        TraceInfo(L"Monitoring socket %p, event %p", AsPointer(socket), event);
        const long selected = pContext->GetSelectedEvents();
        CWatched watched;
        watched.event = event;
        watched.socket = socket;
        const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
        {
            TraceError(L"Failed to watch socket %p: %d", AsPointer(socket), win::WsaErrorFromErrno(errno));
            return false;
        }
        watched.watch = std::make_shared<CWatchDescriptor>(fd);
        watched.context = pContext;
        watched.key = m_nextKey++;
        watched.listener = (selected & FD_ACCEPT) != 0;
        watched.connecting = (selected & FD_CONNECT) != 0 &&
                             !pContext->IsState(CConnectionContext::eState_SocketConnectionEstablished);
        m_watched.push_back(watched);
        appended = true;
        if (!Arm(m_watched.back(), EPOLL_CTL_ADD))
        {
            TraceError(L"Failed to watch socket %p: %d", AsPointer(socket), win::WsaErrorFromErrno(errno));
            // The entry was appended before arming, so a failed arming has to take it out again.
            // The exclusive lock is still held, so back() is still this entry.
            ReleaseWatch(m_watched.back());
            m_watched.pop_back();
            return false;
        }
        // An accepted connection counts as one in its handshake from here until it is
        // established or ends.
        if (pContext->GetListenSocket() != INVALID_SOCKET && pContext->IsServerSide() &&
            !pContext->IsState(CConnectionContext::eState_SSLConnectionEstablished))
            m_pending.push_back(CPending{
                CPendingHandshake{AddressOf(pContext->GetIPAddress().Get()), GetTickCount64(), watched.key},
                SmartPtr<CConnectionContext>(pContext)});
        if (bInitialIO)
            m_pCConnectionManager->HandleSocketIO(pContext, CConnectionContext::eState_Unknown);
        const DWORD count = m_handleCount.fetch_add(1, std::memory_order_acq_rel) + 1;
        TraceInfo(L"%d sockets/events", count);
        m_ListChangeEvent.Set();
        result = true;
    }
    // The count is raised after the entry, the pending handshake and the first I/O, so a throw
    // from one of those steps is undone without counting off. This happens after the guard's scope
    // has ended, because CleanupHandles takes m_listLock itself.
    ZBCATCH
    if (ZBCAUGHT() && appended && !CleanupHandles(event, socket, false))
        TraceError(L"CleanupHandles failed");
    return result;
}

// Removes the entry that belongs to an event handle, together with its pending handshake and its
// place in the epoll set. Passing INVALID_SOCKET skips the comparison with the stored socket.
// bCountOff is false for an entry that was never counted. A second removal finds nothing and
// returns false.
bool CNetworkEventThread::CleanupHandles(HANDLE event, SOCKET socket, bool bCountOff)
{
    SmartPtr<CConnectionContext> released;
    {
        zbLib::CExclusiveLock list(m_listLock);
        auto found = m_watched.end();
        for (auto it = m_watched.begin(); it != m_watched.end(); ++it)
        {
            // The thread's own two entries have no context, so this test keeps them from being
            // removed here.
            if (it->context && it->event == event)
            {
                found = it;
                break;
            }
        }
        if (found == m_watched.end())
        {
            TraceError(L"Failed to find event %p in list", event);
            return false;
        }
        if (socket != INVALID_SOCKET && socket != found->socket)
        {
            TraceError(L"Failed to find socket %p in list", AsPointer(socket));
            return false;
        }
        TraceInfo(L"Removing socket %p, event %p", AsPointer(found->socket), event);
        const uint64_t key = found->key;
        // Dropping the pending entry under the lock cannot destroy the connection, since the
        // watched entry still holds a reference. That reference is moved to a variable outside the
        // locked block, so a last release happens after the lock is left.
        m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                       [key](const CPending& pending)
                                       { return pending.handshake.key == key; }),
                        m_pending.end());
        ReleaseWatch(*found);
        released = std::move(found->context);
        m_watched.erase(found);
        if (bCountOff)
        {
            const DWORD count = m_handleCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
            TraceInfo(L"%d sockets/events", count);
            // Wakes the thread, which may be waiting with a timeout worked out from the entry just
            // removed.
            m_ListChangeEvent.Set();
        }
    }
    return true;
}

// Asks for the next report of a connection whose last one was used up. A connection that is
// closing or cleaned up, or that cannot be armed, is removed from the list instead; one that is
// not in the list is ignored.
void CNetworkEventThread::RearmSocket(CConnectionContext* pContext)
{
    if (pContext == nullptr)
        return;
    bool remove = false;
    {
        // A shared lock is enough, since arming changes the epoll set but not the list. Removal
        // needs the exclusive lock and would block under this one, so it is only noted here and
        // done after the block.
        zbLib::CSharedLock list(m_listLock);
        const CWatched* watched = nullptr;
        for (const CWatched& candidate : m_watched)
        {
            if (candidate.context.Get() == pContext)
            {
                watched = &candidate;
                break;
            }
        }
        if (watched == nullptr)
            return;
        if (pContext->IsCleanedUp() || pContext->IsState(CConnectionContext::eState_SocketConnectionClosing))
            remove = true;
        else if (!Arm(*watched, EPOLL_CTL_MOD))
        {
            TraceError(L"Failed to arm socket %p again: %d", AsPointer(watched->socket),
                       win::WsaErrorFromErrno(errno));
            remove = true;
        }
    }
    if (remove)
    {
        TraceInfo(L"Connection closing, socket no longer watched");
        MonitorSocket(pContext, false, false);
    }
}

bool CNetworkEventThread::Rearm(const CWatched& watched)
{
    // The entry is looked up again by key because the caller holds a copy. The listed entry has
    // the current connecting flag, and after a removal the copy's descriptor must not be armed any
    // more.
    zbLib::CSharedLock list(m_listLock);
    for (const CWatched& candidate : m_watched)
        if (candidate.key == watched.key)
            return Arm(candidate, EPOLL_CTL_MOD);
    // Removed meanwhile: nothing to arm.
    return true;
}

bool CNetworkEventThread::IsWatched(CConnectionContext* pContext) const
{
    zbLib::CSharedLock list(m_listLock);
    for (const CWatched& watched : m_watched)
        if (watched.context.Get() == pContext)
            return true;
    return false;
}

// Serves up to 64 reports per wait and then does the timed work, which also runs when the wait
// merely timed out. The timeout is worked out anew before each wait, as deadlines, refusals and
// the list may have changed.
DWORD CNetworkEventThread::Run()
{
    epoll_event events[kEventsPerWait];
    while (!IsExitRequested())
    {
        const int timeout = NextTimeout();
        const int n = ::epoll_wait(m_epoll, events, kEventsPerWait, timeout);
        if (n < 0)
        {
            const int error = errno;
            if (error == EINTR)
                continue;
            TraceError(L"Wait result failed: %d, last error %d", n, win::WsaErrorFromErrno(error));
            // These two errors mean the epoll descriptor itself cannot be waited on, so another
            // try would fail at once and the loop would spin. After other errors the wait is
            // repeated.
            if (error == EBADF || error == EINVAL)
                break;
            continue;
        }
        for (int i = 0; i < n; ++i)
        {
            const uint64_t key = events[i].data.u64;
            TraceInfo(L"Index %I64u acquired", key);
            if (key == kExitKey)
            {
                TraceInfo(L"Exit event signalled.  Quitting.");
                // Reports later in the same batch are dropped; Cleanup releases their sockets
                // after the join. OpenSSL keeps state for each thread, which is freed here because
                // passes of established connections may run on this one.
                OPENSSL_thread_stop();
                return 0;
            }
            if (key == kListChangeKey)
            {
                // The list is read where it is used; a change only asks to look at the
                // handshake deadlines again.
                m_ListChangeEvent.Reset();
                continue;
            }
            if (!HandleSocketEvent(key, events[i].events))
                TraceError(L"Failed to handle socket event, key=%I64u", key);
        }
        CheckHandshakeDeadlines();
        ReportRefusals();
        CheckTrust();
    }
    // The exit request came while the thread was busy.
    TraceInfo(L"Exit event signalled.  Quitting.");
    OPENSSL_thread_stop();
    return 0;
}

// Hands one report to the branch for a listener, a connecting socket, a failed one or an
// established one. The report has used up the socket's arming, so each branch must arm it again,
// hand it on, leave it silent on purpose or fail. Returns false when the socket had to be dropped,
// and true for a key no longer in the list.
bool CNetworkEventThread::HandleSocketEvent(uint64_t key, uint32_t events)
{
    // A copy, used after the lock is left: it holds the thread's descriptor of the socket
    // open, so that a removal meanwhile cannot let the number name another socket under it.
    CWatched watched;
    {
        zbLib::CSharedLock list(m_listLock);
        for (const CWatched& candidate : m_watched)
        {
            if (candidate.key == key && candidate.context)
            {
                watched = candidate;
                break;
            }
        }
    }
    if (!watched.context)
    {
        // Removed after the report was taken.
        TraceInfo(L"Socket for key %I64u not found", key);
        return true;
    }
    CConnectionContext* context = watched.context.Get();
    TraceInfo(L"Network events: result=%d, events=0x%08X", 0,
              NetworkEvents(events, watched.listener, watched.connecting));
    if (context->IsCleanedUp())
    {
        // Its socket was shut down: nothing more comes of it.
        TraceInfo(L"Connection cleaned up, socket no longer watched");
        // The socket is not compared here, because a cleaned-up context need not have the number
        // the entry was made with; the event handle is enough to find it.
        CleanupHandles(watched.event, INVALID_SOCKET, true);
        return true;
    }

    bool ok = true;
    if (watched.listener)
    {
        TraceInfo(L"Socket accept event fired");
        if ((events & EPOLLERR) != 0)
        {
            const INT error = PendingError(watched.Fd());
            TraceError(L"Accept operation failed due to an underlying socket error: %d", error);
            context->SetSocketError(error != 0 ? error : static_cast<INT>(WSAENOTSOCK));
            ok = false;
        }
        else
        {
            // One connection is accepted per report. If more are waiting, the arming that follows
            // finds the listener still readable and the next wait reports it again, so other
            // sockets get their turn in between.
            AcceptConnection(watched);
            if (!Rearm(watched))
            {
                TraceError(L"Failed to handle events on the underlying socket");
                ok = false;
            }
        }
    }
    else if (watched.connecting)
    {
        TraceInfo(L"Socket connect event fired");
        // A non-blocking connect reports its outcome through SO_ERROR. A hang-up or error that
        // left no number there still counts as a failure and is passed on as a refused connection.
        INT error = PendingError(watched.Fd());
        if (error == 0 && (events & (EPOLLERR | EPOLLHUP)) != 0)
            error = static_cast<INT>(WSAECONNREFUSED);
        if (error != 0)
        {
            TraceError(L"Connect operation failed due to an underlying socket error: %d", error);
            context->SetSocketError(error);
            ok = false;
        }
        else if ((events & EPOLLOUT) != 0)
        {
            {
                // The flag is cleared before the manager hears of the connection, so that an
                // arming from then on asks for readable data and no longer for the outcome of the
                // connect. It is changed in the list because watched is only a copy.
                zbLib::CExclusiveLock list(m_listLock);
                for (CWatched& candidate : m_watched)
                    if (candidate.key == key)
                        candidate.connecting = false;
            }
            ok = SUCCEEDED(m_pCConnectionManager->HandleSocketIO(
                context, CConnectionContext::eState_SocketConnectionEstablished));
            if (ok)
                TraceInfo(L"Socket connected");
        }
        else
            ok = Rearm(watched);
    }
    else if ((events & EPOLLERR) != 0)
    {
        INT error = PendingError(watched.Fd());
        if (error == 0)
            error = static_cast<INT>(WSAECONNRESET);
        TraceError(L"Close operation failed due to an underlying socket error: %d", error);
        context->SetSocketError(error);
        ok = false;
    }
    else
    {
        // A close is read like data: what arrived with it is read and delivered first, and
        // the read pass then meets the end of the stream.
        if ((events & (EPOLLRDHUP | EPOLLHUP)) != 0)
            TraceInfo(L"Socket close event fired");
        // On an established connection a pass is a few non-blocking reads and writes that wait
        // for no lock held across a wait for this thread: it runs here when no other pass of
        // the connection runs or waits, rather than waking a pool thread. A handshake step
        // (trust list, certificate checks) always runs on the pool.
        const bool inlinePass = context->IsState(CConnectionContext::eState_SSLConnectionEstablished);
        const bool readable = (events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP)) != 0;
        // The event is put off only when the socket is not writable as well. If EPOLLOUT came with
        // it, the read pass and then the write pass are both asked for, even while reading is
        // paused.
        if (readable && context->IsReadPaused() && (events & EPOLLOUT) == 0)
        {
            // Its sink is behind: nothing is read now, and the socket stays unarmed for
            // reading; the connection asks for the pass itself once the sink caught up.
            TraceInfo(L"Reading paused, socket read event left for later");
        }
        else if (readable)
        {
            TraceInfo(L"Socket read event fired");
            ok = SUCCEEDED(m_pCConnectionManager->HandleSocketIO(
                context, CConnectionContext::eState_SocketConnectionReadable, inlinePass));
            if (ok)
                TraceInfo(L"Socket read event handled");
        }
        if (ok && (events & EPOLLOUT) != 0)
        {
            TraceInfo(L"Socket write event fired");
            ok = SUCCEEDED(m_pCConnectionManager->HandleSocketIO(
                context, CConnectionContext::eState_SocketConnectionWriteable, inlinePass));
            if (ok)
                TraceInfo(L"Socket write event handled");
        }
        // Nothing was handed on for such a report, so no pass will follow it; without arming here
        // the socket would stay silent for good.
        if ((events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLOUT)) == 0)
            ok = Rearm(watched);
    }
    if (ok)
        return true;
    TraceError(L"Failed to handle network event");
    // The copy in watched keeps the context alive through its own removal, which may drop the
    // list's reference.
    MonitorSocket(context, false, false);
    return false;
}

CHandshakeAdmission CNetworkEventThread::Admission() const
{
    // Built afresh for each decision, so a changed limit counts from the next connection on. With
    // 224 sockets and both limits at 0 the result is 4 handshakes per address and 224 / 4 = 56 in
    // all.
    return CHandshakeAdmission(GetMaxHandles() - kOwnHandles,
                               m_perAddressLimit.load(std::memory_order_acquire),
                               m_pendingLimit.load(std::memory_order_acquire));
}

uint32_t CNetworkEventThread::ShedConnection(const CWatched& listener)
{
    // Out of descriptors, the waiting connection cannot be accepted, and the listener would be
    // reported again and again for it. Giving up the spare descriptor lets it be accepted and
    // closed, after which the spare is opened again. Returns 0 when the accept still fails, for
    // instance because another thread took the freed descriptor.
    sockaddr_in from{};
    socklen_t size = sizeof from;
    if (m_spareFd >= 0)
    {
        ::close(m_spareFd);
        m_spareFd = -1;
    }
    const int accepted = ::accept4(listener.Fd(), reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
    if (accepted >= 0)
        ::close(accepted);
    m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return accepted >= 0 && from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
}

std::vector<CPendingHandshake> CNetworkEventThread::PendingHandshakes()
{
    std::vector<CPendingHandshake> pending;
    std::vector<CPending> ended;
    ZBTRY
    {
        zbLib::CExclusiveLock list(m_listLock);
        pending.reserve(m_pending.size());
        for (auto it = m_pending.begin(); it != m_pending.end();)
        {
            // This is where a handshake that has succeeded, or whose connection is ending, stops
            // counting towards the limits, although its socket may still be watched. The exclusive
            // lock is needed because the list is pruned while it is copied.
            CConnectionContext* context = it->context.Get();
            if (context->IsCleanedUp() ||
                context->IsState(CConnectionContext::eState_SSLConnectionEstablished) ||
                context->IsState(CConnectionContext::eState_SocketConnectionClosing))
            {
                // Its last reference, if this is one, goes outside the lock.
                ended.push_back(std::move(*it));
                it = m_pending.erase(it);
                continue;
            }
            pending.push_back(it->handshake);
            ++it;
        }
    }
    ZBCATCH
    return pending;
}

void CNetworkEventThread::ShutDown(uint64_t key)
{
    // The shared pointer keeps the descriptor open after the lock is left. shutdown acts on the
    // socket itself, so the connection's own descriptor is affected too, and a pass that is
    // running meets the end of the stream. Nothing is closed or removed here.
    std::shared_ptr<CWatchDescriptor> watch;
    {
        zbLib::CSharedLock list(m_listLock);
        for (const CWatched& candidate : m_watched)
            if (candidate.key == key)
                watch = candidate.watch;
    }
    if (watch)
        ::shutdown(watch->Get(), SHUT_RDWR);
}

void CNetworkEventThread::EvictHandshake(uint64_t key)
{
    SmartPtr<CConnectionContext> context;
    {
        zbLib::CSharedLock list(m_listLock);
        for (const CPending& pending : m_pending)
            if (pending.handshake.key == key)
                context = pending.context;
    }
    if (!context)
        return;
    TraceInfo(L"Ending the handshake of %ls to make room for another address",
              CConnectionContext::IPAddressText(context->GetIPAddress().Get()));
    // The error is set before the shutdown, so that it is already in place when the end of the
    // stream is noticed.
    context->SetSocketError(static_cast<INT>(WSAECONNABORTED));
    ShutDown(key);
}

// Takes one waiting connection and either refuses it by closing it or passes it to the manager.
// The order matters: the address family is checked before the address is read as IPv4, and
// admission is decided before a context is made, so a refused connection costs little.
void CNetworkEventThread::AcceptConnection(const CWatched& listener)
{
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    const int accepted =
        ::accept4(listener.Fd(), reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0)
    {
        const int error = errno;
        if (error == EMFILE || error == ENFILE)
        {
            TraceError(L"WSAAccept() == INVALID_SOCKET. Error:%d", win::WsaErrorFromErrno(error));
            const uint32_t address = ShedConnection(listener);
            if (address != 0)
                m_refusals[listener.key].Add(address, ERefusal::SocketLimit, GetTickCount64());
            return;
        }
        // Nothing waits any more: another report took it, or the peer gave up.
        if (error != EAGAIN && error != EWOULDBLOCK)
            TraceError(L"WSAAccept() == INVALID_SOCKET. Error:%d", win::WsaErrorFromErrno(error));
        return;
    }
    int family = 0;
    socklen_t familySize = sizeof family;
    if (::getsockopt(accepted, SOL_SOCKET, SO_DOMAIN, &family, &familySize) != 0)
    {
        TraceError(L"getsockopt() == SOCKET_ERROR, %d", win::WsaErrorFromErrno(errno));
        ::close(accepted);
        return;
    }
    if (family != AF_INET)
    {
        TraceWarning(L"Closing accepted client socket since address family is not IPv4");
        ::shutdown(accepted, SHUT_RDWR);
        ::close(accepted);
        return;
    }
    SmartPtr<zbLib::IString> peer;
    std::wstring peerText;
    if (FAILED(discover::CServerUtils::ToIPString(reinterpret_cast<const sockaddr*>(&from),
                                                  peer.GetAddressOf())) ||
        !peer || !zbLib::StringToWide(peer.Get(), peerText) || peerText.empty())
    {
        TraceError(L"Failed to add the connection to our internal collection");
        ::close(accepted);
        return;
    }
    const std::wstring local = CConnectionContext::IPAddressText(listener.context->GetIPAddress().Get());
    TraceInfo(L"Accepted connection from IP:%ls on IP:%ls", peerText, local);

    // Before anything is made for it: whether it may stay at all.
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr;
    CHandshakeAdmission::CDecision decision;
    // Suppose 56 handshakes are the most and 56 are going. A newcomer whose address has 1 replaces
    // the oldest of an address with 4, since 4 > 1 + 1. If no address has more than 2 it is
    // refused, since 2 > 2 fails. With 4 of its own it is refused before the total is looked at.
    if (GetHandleCount() >= GetMaxHandles())
        decision.refusal = ERefusal::SocketLimit;
    else
        decision = Admission().Decide(PendingHandshakes(), address);
    if (decision.refusal != ERefusal::None)
    {
        TraceInfo(L"Refused the connection from IP:%ls: %hs", peerText,
                  decision.refusal == ERefusal::AddressLimit   ? "too many handshakes of its address"
                  : decision.refusal == ERefusal::PendingLimit ? "too many handshakes"
                                                               : "no more sockets");
        ::close(accepted);
        ZBTRY
        {
            m_refusals[listener.key].Add(address, decision.refusal, GetTickCount64());
        }
        ZBCATCH
        return;
    }
    // Ending a handshake only shuts its socket down; its entries go later, in PendingHandshakes or
    // CleanupHandles.
    if (decision.evict != 0)
        EvictHandshake(decision.evict);
    // The manager owns the accepted socket from here, whatever it answers.
    if (FAILED(m_pCConnectionManager->AssignToFreeThread(listener.socket, accepted, peerText.c_str())))
        TraceError(L"Failed to add the connection to our internal collection");
}

// Finds the nearest of the handshake deadlines, the trust check and the refusal reports, with 0
// standing for none. With the nearest at 5400 and the clock at 5000 the wait is 400 ms; with it at
// 9000 it is cut to 1000 ms.
int CNetworkEventThread::NextTimeout()
{
    ULONGLONG nearest = 0;
    {
        zbLib::CSharedLock list(m_listLock);
        for (const CPending& pending : m_pending)
        {
            const ULONGLONG deadline = pending.context->GetHandshakeDeadline();
            if (deadline != 0 && (nearest == 0 || deadline < nearest))
                nearest = deadline;
        }
        // The next trust check may still be 0, which would read as nothing pending. It is raised
        // to 1, a time already past, so the check is due at once.
        if (HasConnections() && (nearest == 0 || m_nextTrustCheck < nearest))
            nearest = std::max<ULONGLONG>(m_nextTrustCheck, 1);
    }
    // m_refusals needs no lock: while the thread runs only the thread touches it, and Initialize
    // and Cleanup do so before its start and after its end.
    for (const auto& [listener, burst] : m_refusals)
    {
        const ULONGLONG due = burst.DueAt();
        if (due != 0 && (nearest == 0 || due < nearest))
            nearest = due;
    }
    // Waiting without limit is possible because MonitorSocket and CleanupHandles set the
    // list-change event, which ends the wait and leads back here with the new entries.
    if (nearest == 0)
        return -1;
    const ULONGLONG now = GetTickCount64();
    if (nearest <= now)
        return 0;
    const ULONGLONG left = nearest - now;
    return left > static_cast<ULONGLONG>(kLongestDeadlineWaitMs) ? kLongestDeadlineWaitMs
                                                                 : static_cast<int>(left);
}

bool CNetworkEventThread::HasConnections() const
{
    // The caller must hold m_listLock. The thread's own two entries have listener false and count
    // here as well.
    for (const CWatched& watched : m_watched)
        if (!watched.listener)
            return true;
    return false;
}

void CNetworkEventThread::CheckTrust()
{
    const ULONGLONG now = GetTickCount64();
    if (now < m_nextTrustCheck)
        return;
    {
        zbLib::CSharedLock list(m_listLock);
        if (!HasConnections())
            return;
    }
    // The next time is set before the check, so a check that fails is also tried again only after
    // the interval. It is made without m_listLock, since the manager takes locks of its own for
    // it.
    m_nextTrustCheck = now + kTrustCheckIntervalMs;
    CConnectionManager::ContextList revoked;
    m_pCConnectionManager->FindConnectionsNoLongerTrusted(revoked);
    for (const SmartPtr<CConnectionContext>& context : revoked)
    {
        // Its error path removes it and tells the host's sink, as for any connection that
        // ends; the peer sees the end at once, though a sink of the connection still runs.
        context->SetSocketError(static_cast<INT>(WSAECONNABORTED));
        // 0 is the key of the exit event and thus no socket's, so it can stand for a connection
        // that has left the list meanwhile.
        uint64_t key = 0;
        {
            zbLib::CSharedLock list(m_listLock);
            for (const CWatched& watched : m_watched)
                if (watched.context.Get() == context.Get())
                    key = watched.key;
        }
        if (key != 0)
            ShutDown(key);
    }
}

void CNetworkEventThread::CheckHandshakeDeadlines()
{
    // Due handshakes are copied under the shared lock and dealt with after it, because ShutDown
    // takes the lock again. The copies also keep the contexts alive until then. A deadline of 0
    // means there is none.
    std::vector<CPending> due;
    const ULONGLONG now = GetTickCount64();
    ZBTRY
    {
        zbLib::CSharedLock list(m_listLock);
        for (const CPending& pending : m_pending)
        {
            const ULONGLONG deadline = pending.context->GetHandshakeDeadline();
            if (deadline != 0 && deadline <= now)
                due.push_back(pending);
        }
    }
    ZBCATCH
    // Without the context's I/O lock, which a handshake step may hold: the socket is shut down
    // through the thread's own descriptor.
    for (const CPending& pending : due)
        if (pending.context->CheckHandshakeTimeout(false))
            ShutDown(pending.handshake.key);
}

void CNetworkEventThread::ReportRefusals()
{
    if (m_refusals.empty())
        return;
    const ULONGLONG now = GetTickCount64();
    // A burst that is not yet due stays and goes on collecting. One that is taken leaves the map
    // before it is reported, so the next refusal on that listener starts a new burst. If the
    // listener is gone by then, its report is dropped.
    for (auto it = m_refusals.begin(); it != m_refusals.end();)
    {
        CRefusalBurst::CReport report;
        if (!it->second.Take(now, &report))
        {
            ++it;
            continue;
        }
        const uint64_t key = it->first;
        it = m_refusals.erase(it);
        SmartPtr<CConnectionContext> listener;
        {
            zbLib::CSharedLock list(m_listLock);
            for (const CWatched& candidate : m_watched)
                if (candidate.key == key)
                    listener = candidate.context;
        }
        if (!listener)
            continue;
        TraceWarning(L"Refused connections on %ls: %ls",
                     CConnectionContext::IPAddressText(listener->GetIPAddress().Get()), report.words);
        // The callback runs without m_listLock, and the reference in listener keeps the context
        // alive during it even if the listener is removed meanwhile.
        SmartPtr<zbLib::KVC> data;
        if (CRefusalBurst::MakeErrorData(report, data.GetAddressOf()))
            m_pCConnectionManager->HandleErrorCB(listener.Get(), data.Get());
    }
}
} // namespace rv::ql
