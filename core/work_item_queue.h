// A serial work queue: runs its tasks one at a time, in the order added, on the threads of
// the work-item pool. While it holds tasks it is itself one item of the pool.
#pragma once

#include "core/work_item.h"
#include "platform/zblib/task_list.h"

#include <condition_variable>

namespace rv::utils
{
class CWorkItemPool;

class CWorkItemQueue : public zbLib::CTaskList
{
public:
    CWorkItemQueue();
    // Waits for a run on the pool to end first: the pool still holds the queue until then.
    ~CWorkItemQueue() override;

    // itemType is the type the queue's runs have in the pool: CWorkItem::kTypeNeedsThread for
    // a queue whose tasks may block (they then never wait for a free thread of the pool).
    HRESULT Initialize(CWorkItemPool* pool, int itemType = 0);
    // Queues task (ahead and owned as for the task list; the component passes 0 and 1) and
    // posts the queue to the pool if it is not posted yet. False: the task stays with the
    // caller.
    bool Add(zbLib::CTask* task, DWORD ahead, DWORD owned) override;
    // Runs task at once on the calling thread when the queue is idle (not posted, not running,
    // empty), which saves waking a pool thread. The queue counts as launched meanwhile, as
    // for a run on the pool, so its tasks still run one at a time; what was added during the
    // run is posted to the pool afterwards. False: the queue was busy or has no pool, and
    // task stays with the caller unrun. The task is never owned by the queue.
    bool TryRunInline(zbLib::CTask* task);

    // True while the queue is posted to the pool or running on it.
    bool IsLaunched() const;

private:
    // The queue's own item in the pool; the pool never frees it.
    class CQueueItem : public CWorkItem
    {
    public:
        explicit CQueueItem(CWorkItemQueue& queue) : m_queue(queue) {}
        void Execute(HANDLE hTerminate) override { m_queue.Execute(hTerminate); }
        int GetType() override { return m_type; }

        int m_type = 0;

    private:
        CWorkItemQueue& m_queue;
    };

    void Execute(HANDLE hTerminate);
    // Under the lock: runs the queued tasks, leaving the lock while each runs, then marks the
    // queue idle.
    void RunQueued(zbLib::CScopedLock& lock, HANDLE hTerminate);

    CQueueItem m_item;
    bool m_launched = false;
    CWorkItemPool* m_pWorkPool = nullptr;
    std::condition_variable_any m_runEnded;
    int m_destroyWaiters = 0;
};
} // namespace rv::utils
