#include "core/work_item_pool.h"

#include "core/trace.h"
#include "core/zbcatch.h"
#include "platform/win/win_errors.h"

#include <chrono>
#include <thread>

namespace rv::utils
{
namespace
{
// A pool thread that destroys its own pool would wait for itself.
constexpr HRESULT kErrorPossibleDeadlock = HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK);
// ERROR_TOO_MANY_TCBS: a thread could not be started and left no error behind.
constexpr HRESULT kErrorTooManyThreads = HRESULT_FROM_WIN32(155);

HRESULT LastErrorOr(HRESULT fallback)
{
    const HRESULT hr = HRESULT_FROM_WIN32(win::GetLastError());
    return FAILED(hr) ? hr : fallback;
}

// Takes back the increment of the pending count unless the item was queued.
class CPendingGuard
{
public:
    explicit CPendingGuard(std::atomic<int32_t>& pending) : m_pending(pending) {}
    ~CPendingGuard()
    {
        if (m_armed)
            m_pending.fetch_sub(1, std::memory_order_acq_rel);
    }
    CPendingGuard(const CPendingGuard&) = delete;
    CPendingGuard& operator=(const CPendingGuard&) = delete;
    void Dismiss() { m_armed = false; }

private:
    std::atomic<int32_t>& m_pending;
    bool m_armed = true;
};
} // namespace

CWorkItemThread::~CWorkItemThread()
{
    // The pool frees only threads that have ended; this only joins.
    Wait(INFINITE);
}

DWORD CWorkItemThread::Run()
{
    return m_pool.Run(this);
}

CWorkItemPool::CWorkItemPool() = default;

CWorkItemPool::~CWorkItemPool()
{
    bool created = false;
    {
        zbLib::CScopedLock lock(m_lock);
        created = m_workItemQueue != nullptr || !m_threads.empty() || !m_retired.empty();
    }
    if (created)
        Destroy(INFINITE);
}

int CWorkItemPool::GetDefaultPoolSize()
{
    const unsigned processors = std::thread::hardware_concurrency();
    const int size = 2 * static_cast<int>(processors == 0 ? 1 : processors);
    TraceInfo(L"Default pool size: %d threads", size);
    return size;
}

HRESULT CWorkItemPool::Create(int maxThreads, DWORD idleMs)
{
    zbLib::CScopedLock lock(m_lock);
    // Threads of an earlier life still read the settings; Destroy must have freed them.
    if (m_workItemQueue != nullptr)
    {
        TraceError(L"Pool already created");
        return E_UNEXPECTED;
    }
    m_maxThreads = maxThreads;
    m_idleMs = idleMs;
    TraceInfo(L"max %d, idle %d", maxThreads, idleMs);
    if (maxThreads < 1)
    {
        TraceError(L"invalid  max threads: %d", maxThreads);
        return E_INVALIDARG;
    }
    if (idleMs < 1000 || idleMs == INFINITE)
    {
        TraceError(L"Invalid idle (%d ms)", idleMs);
        return E_INVALIDARG;
    }

    std::unique_ptr<win::CCompletionPort> port;
    ZBTRY
    {
        port = std::make_unique<win::CCompletionPort>();
    }
    ZBCATCH
    if (ZBCAUGHT())
    {
        TraceError(L"Failed to create work queue: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    if (!m_terminating.Create(TRUE, FALSE))
    {
        const HRESULT hr = LastErrorOr(E_OUTOFMEMORY);
        TraceError(L"Failed to create terminating event: 0x%08X", hr);
        return hr;
    }
    m_isTerminating.store(false, std::memory_order_release);
    m_ready.store(0);
    m_pending.store(0);
    m_workItemQueue = std::move(port);
    return S_OK;
}

HRESULT CWorkItemPool::QueueWorkItem(CWorkItem* item, HANDLE hDone, bool bDelete)
{
    HRESULT hr = S_OK;
    ZBTRY
    {
        zbLib::CScopedLock lock(m_lock);
        if (m_workItemQueue == nullptr)
        {
            TraceError(L"m_workItemQueue == NULL");
            return E_HANDLE;
        }
        if (item == nullptr)
        {
            TraceError(L"work item  nULL");
            return E_INVALIDARG;
        }
        if (m_isTerminating.load(std::memory_order_acquire))
        {
            TraceInfo(L"wait did not time out (returned %d).  Aborting", WAIT_OBJECT_0);
            return E_ABORT;
        }
        ReapRetiredThreads();

        auto packet = std::make_unique<Packet>(Packet{item, hDone, bDelete});
        const int32_t pending = m_pending.fetch_add(1, std::memory_order_acq_rel) + 1;
        CPendingGuard pendingGuard(m_pending);
        const int32_t ready = m_ready.load(std::memory_order_acquire);
        if (ready < pending)
        {
            const int type = item->GetType();
            if (m_threads.size() < static_cast<size_t>(m_maxThreads) || type == CWorkItem::kTypeNeedsThread)
            {
                TraceInfo(
                    L"Creating new worker thread: %d threads ready, %d items pending, %Iu total threads, "
                    L"item type %d",
                    ready, pending, m_threads.size(), type);
                // The thread enters the map before it starts, so that a started thread
                // always belongs to the pool.
                const DWORD id = ++m_nextThreadId;
                auto thread = std::make_shared<CWorkItemThread>(*this, id);
                auto entry = m_threads.emplace(id, thread).first;
                if (thread->Create() != 1)
                {
                    m_threads.erase(entry);
                    hr = LastErrorOr(kErrorTooManyThreads);
                    TraceError(L"Failed to create new worker thread: 0x%08X", hr);
                    return hr;
                }
            }
            else
            {
                TraceWarning(
                    L"Did not create new worker thread, pool busy: %d threads ready, %d items pending, "
                    L"%Iu total threads, item type %d",
                    ready, pending, m_threads.size(), type);
            }
        }
        if (!m_workItemQueue->Post(0, reinterpret_cast<ULONG_PTR>(packet.get()), nullptr))
        {
            hr = LastErrorOr(E_OUTOFMEMORY);
            TraceError(L"Post status failed: 0x%08X", hr);
            return hr;
        }
        // The thread that takes the packet frees it.
        packet.release();
        pendingGuard.Dismiss();
        TraceInfo(L"Queued work item, %d items pending", pending);
    }
    ZBCATCH
    if (ZBCAUGHT())
        return E_OUTOFMEMORY;
    return hr;
}

HRESULT CWorkItemPool::PrepareDestroy()
{
    zbLib::CScopedLock lock(m_lock);
    if (m_terminating.IsCreated() && m_terminating.IsSignalled())
        return S_OK;
    m_terminating.Set();
    m_isTerminating.store(true, std::memory_order_release);

    HRESULT hr = S_OK;
    if (m_workItemQueue == nullptr)
    {
        TraceError(L"m_workItemQueue == NULL");
        hr = E_HANDLE;
    }
    // One empty packet per thread: each thread ends on the first it takes, after the items
    // queued before it.
    for (auto& [id, thread] : m_threads)
    {
        if (m_workItemQueue != nullptr && !m_workItemQueue->Post(0, 0, nullptr))
        {
            hr = LastErrorOr(E_OUTOFMEMORY);
            TraceError(L"Failed to post completion status: 0x%08X", hr);
        }
        thread->RequestExit();
    }
    return hr;
}

HRESULT CWorkItemPool::Destroy(DWORD timeoutMs)
{
    HRESULT hr = S_OK;
    std::vector<ThreadPtr> threads;
    {
        zbLib::CScopedLock lock(m_lock);
        hr = PrepareDestroy();
        ZBTRY
        {
            threads.reserve(m_threads.size() + m_retired.size());
            for (auto& [id, thread] : m_threads)
            {
                if (thread->IsCurrentThread())
                {
                    TraceError(L"A thread in the pool cannot shutdown the thread pool!!!");
                    return kErrorPossibleDeadlock;
                }
                threads.push_back(thread);
            }
            threads.insert(threads.end(), m_retired.begin(), m_retired.end());
        }
        ZBCATCH
        if (ZBCAUGHT())
            return E_OUTOFMEMORY;
    }

    // The threads are waited for one by one, so any number of them can be waited for; the
    // lock is free meanwhile, so that leaving threads can take it.
    if (!threads.empty())
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        bool allEnded = true;
        for (const ThreadPtr& thread : threads)
        {
            DWORD wait = timeoutMs;
            if (timeoutMs != INFINITE)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
            }
            if (thread->Wait(wait) != WAIT_OBJECT_0)
                allEnded = false;
        }
        if (allEnded)
            TraceInfo(L"Successful wait: %d", WAIT_OBJECT_0);
        else
        {
            TraceError(L"Wait Timeout (%d ms", timeoutMs);
            hr = HRESULT_FROM_WIN32(ERROR_WAIT_TIMEOUT);
        }
    }

    zbLib::CScopedLock lock(m_lock);
    TraceInfo(L"%Iu threads in pool", threads.size());
    threads.clear();
    // Only threads that have ended are freed; the others stay for the next Destroy.
    for (auto it = m_threads.begin(); it != m_threads.end();)
        it = it->second->IsRunning() ? std::next(it) : m_threads.erase(it);
    ReapRetiredThreads();
    if (m_threads.empty() && m_retired.empty() && m_workItemQueue != nullptr)
    {
        // Normally empty: every item was queued before the empty packets. Items left by a
        // thread that failed are not run but still freed as their owner asked.
        ULONG_PTR key = 0;
        while (m_workItemQueue->Get(nullptr, &key, nullptr, 0))
        {
            std::unique_ptr<Packet> packet(reinterpret_cast<Packet*>(key));
            if (packet != nullptr && packet->bDelete)
                std::unique_ptr<CWorkItem> discarded(packet->item);
        }
        m_workItemQueue.reset();
        m_ready.store(0);
        m_pending.store(0);
    }
    return hr;
}

void CWorkItemPool::ReapRetiredThreads()
{
    std::erase_if(m_retired, [](const ThreadPtr& thread) { return !thread->IsRunning(); });
}

void CWorkItemPool::RunPacket(Packet& packet)
{
    packet.item->Execute(m_terminating.GetHandle());
    if (packet.hDone != nullptr)
        SetEvent(packet.hDone);
    if (packet.bDelete)
        std::unique_ptr<CWorkItem> done(packet.item);
}

DWORD CWorkItemPool::Run(CWorkItemThread* thread)
{
    DWORD lastError = 0;
    ZBTRY
    {
        for (;;)
        {
            ULONG_PTR key = 0;
            m_ready.fetch_add(1, std::memory_order_acq_rel);
            const BOOL got = m_workItemQueue->Get(nullptr, &key, nullptr, m_idleMs);
            const DWORD err = got ? ERROR_SUCCESS : win::GetLastError();
            m_ready.fetch_sub(1, std::memory_order_acq_rel);
            if (!got)
            {
                lastError = err;
                if (err != ERROR_WAIT_TIMEOUT)
                {
                    TraceError(L"Failed to remove next work item: err %d", err);
                    break;
                }
                TraceInfo(L"Thread Timeout");
                zbLib::CScopedLock lock(m_lock);
                // QueueWorkItem posts under the lock: a packet posted before this look is
                // seen here, and one posted after it finds this thread gone from the count.
                if (!m_workItemQueue->Get(nullptr, &key, nullptr, 0))
                {
                    auto found = m_threads.find(thread->GetId());
                    if (found != m_threads.end())
                    {
                        m_retired.push_back(std::move(found->second));
                        m_threads.erase(found);
                        TraceInfo(L"Removed thread from pool");
                    }
                    else
                        TraceError(L"Failed to find thread %d in pool", thread->GetId());
                    ReapRetiredThreads();
                    return lastError;
                }
                TraceInfo(L"Got work item during timeout, processing (last err %d)", win::GetLastError());
            }
            if (key == 0)
            {
                TraceInfo(L"Shutting down...");
                break;
            }
            std::unique_ptr<Packet> packet(reinterpret_cast<Packet*>(key));
            const int32_t pending = m_pending.fetch_sub(1, std::memory_order_acq_rel) - 1;
            TraceInfo(L"%d pending requests in the queue", pending);
            RunPacket(*packet);
        }
    }
    ZBCATCH
    if (ZBCAUGHT())
        return 8;
    return lastError;
}

size_t CWorkItemPool::GetThreadCount() const
{
    zbLib::CScopedLock lock(m_lock);
    return m_threads.size();
}
} // namespace rv::utils
