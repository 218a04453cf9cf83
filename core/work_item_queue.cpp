#include "core/work_item_queue.h"

#include "core/trace.h"
#include "core/work_item_pool.h"

namespace rv::utils
{
namespace
{
// The task list's lock as the condition variable wants it.
class CLockable
{
public:
    explicit CLockable(zbLib::CCriticalSection& lock) : m_lock(lock) {}
    void lock() { m_lock.Enter(); }
    void unlock() { m_lock.Leave(); }

private:
    zbLib::CCriticalSection& m_lock;
};
} // namespace

CWorkItemQueue::CWorkItemQueue() : m_item(*this) {}

CWorkItemQueue::~CWorkItemQueue()
{
    CLockable lock(GetLock());
    std::unique_lock<CLockable> guard(lock);
    ++m_destroyWaiters;
    m_runEnded.wait(guard, [this] { return !m_launched; });
    --m_destroyWaiters;
}

HRESULT CWorkItemQueue::Initialize(CWorkItemPool* pool, int itemType)
{
    zbLib::CScopedLock lock(GetLock());
    m_pWorkPool = pool;
    m_item.m_type = itemType;
    if (pool == nullptr)
    {
        TraceError(L"m_pWorkPool == NULL");
        return E_INVALIDARG;
    }
    return S_OK;
}

bool CWorkItemQueue::Add(zbLib::CTask* task, DWORD ahead, DWORD owned)
{
    // The lock is held until the task is in the list, so a run that was just posted cannot
    // find the list empty and end before the task arrives.
    zbLib::CScopedLock lock(GetLock());
    if (m_pWorkPool == nullptr)
    {
        TraceError(L"m_pWorkPool == NULL");
        return false;
    }
    if (!m_launched)
    {
        const HRESULT hr = m_pWorkPool->QueueWorkItem(&m_item, nullptr, false);
        if (FAILED(hr))
        {
            TraceError(L"Failed to launch queue work thread: 0x%08X", hr);
            return false;
        }
        m_launched = true;
        TraceInfo(L"Launched queue work thread");
    }
    if (!CTaskList::Add(task, ahead, owned))
    {
        TraceError(L"Failed to add task to scheduler");
        // The run already posted finds the list empty and ends.
        return false;
    }
    return true;
}

bool CWorkItemQueue::IsLaunched() const
{
    zbLib::CScopedLock lock(GetLock());
    return m_launched;
}

bool CWorkItemQueue::TryRunInline(zbLib::CTask* task)
{
    if (task == nullptr)
        return false;
    HANDLE hTerminate = nullptr;
    {
        zbLib::CScopedLock lock(GetLock());
        if (m_pWorkPool == nullptr || m_launched || GetLength() != 0)
            return false;
        m_launched = true;
        hTerminate = m_pWorkPool->GetTerminatingEvent();
    }
    task->Execute(hTerminate);
    zbLib::CScopedLock lock(GetLock());
    if (GetLength() != 0)
    {
        // Added while the task ran: the pool runs them, the queue stays launched.
        const HRESULT hr = m_pWorkPool->QueueWorkItem(&m_item, nullptr, false);
        if (SUCCEEDED(hr))
            return true;
        // They were accepted, so they run here rather than being lost; on a pool being
        // destroyed they see its terminating event.
        TraceError(L"Failed to launch queue work thread: 0x%08X", hr);
    }
    RunQueued(lock, hTerminate);
    return true;
}

void CWorkItemQueue::Execute(HANDLE hTerminate)
{
    TraceInfo(L"Enter...");
    {
        zbLib::CScopedLock lock(GetLock());
        RunQueued(lock, hTerminate);
    }
    TraceInfo(L"Exit...");
}

void CWorkItemQueue::RunQueued(zbLib::CScopedLock& lock, HANDLE hTerminate)
{
    for (;;)
    {
        CEntry entry = TakeNext();
        if (!entry)
            break;
        lock.Leave();
        RunItem(entry, hTerminate);
        lock.Enter();
    }
    OnIdle();
    m_launched = false;
    // Under the lock: once it is left, the destructor may free the queue.
    if (m_destroyWaiters != 0)
        m_runEnded.notify_all();
}
} // namespace rv::utils
