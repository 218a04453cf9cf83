// The work-item pool: a growing and shrinking set of threads fed by one completion port.
#pragma once

#include "core/work_item.h"
#include "platform/win/completion_port.h"
#include "platform/zblib/critical_section.h"
#include "platform/zblib/event.h"
#include "platform/zblib/thread.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace rv::utils
{
class CWorkItemPool;

// One thread of the pool; its body is CWorkItemPool::Run.
class CWorkItemThread : public zbLib::CThread
{
public:
    CWorkItemThread(CWorkItemPool& pool, DWORD id) : m_pool(pool), m_id(id) {}
    ~CWorkItemThread() override;

    DWORD GetId() const { return m_id; }

protected:
    DWORD Run() override;

private:
    CWorkItemPool& m_pool;
    const DWORD m_id;
};

class CWorkItemPool
{
public:
    CWorkItemPool();
    // Destroys the pool (Destroy(INFINITE)) if it was created.
    ~CWorkItemPool();
    CWorkItemPool(const CWorkItemPool&) = delete;
    CWorkItemPool& operator=(const CWorkItemPool&) = delete;

    // Twice the number of processors.
    static int GetDefaultPoolSize();

    // maxThreads >= 1; idleMs >= 1000 and not INFINITE. Starts no thread.
    HRESULT Create(int maxThreads, DWORD idleMs);
    // Runs item once on a pool thread, sets hDone (if not NULL) after Execute returned and
    // then destroys the item if bDelete. On failure the item stays with the caller.
    HRESULT QueueWorkItem(CWorkItem* item, HANDLE hDone, bool bDelete);
    // Sets the terminating event and wakes every thread with an empty packet; items queued
    // before still run. QueueWorkItem answers E_ABORT from now on.
    HRESULT PrepareDestroy();
    // PrepareDestroy, then waits for the threads and frees them. From a pool thread:
    // 0x8007046B. Threads that did not end within timeoutMs are kept (and waited for by the
    // next Destroy).
    HRESULT Destroy(DWORD timeoutMs);

    // The body of every pool thread.
    DWORD Run(CWorkItemThread* thread);

    // Threads now in the pool (not counting those that left and are not yet joined).
    size_t GetThreadCount() const;
    HANDLE GetTerminatingEvent() const { return m_terminating.GetHandle(); }

private:
    // One queued item, carried through the port as its completion key.
    struct Packet
    {
        CWorkItem* item;
        HANDLE hDone;
        bool bDelete;
    };
    using ThreadPtr = std::shared_ptr<CWorkItemThread>;

    // Frees the threads that left the pool and have ended. Under the lock.
    void ReapRetiredThreads();
    void RunPacket(Packet& packet);

    int32_t m_maxThreads = 0;
    std::atomic<int32_t> m_ready{0};
    std::atomic<int32_t> m_pending{0};
    zbLib::CEvent m_terminating;
    // Mirrors m_terminating, so that queueing an item needs no system call.
    std::atomic<bool> m_isTerminating{false};
    mutable zbLib::CCriticalSection m_lock;
    DWORD m_idleMs = 0;
    std::map<DWORD, ThreadPtr> m_threads;
    // Threads that left the pool after their idle time. A thread cannot free its own object
    // while it still runs, so whoever comes next under the lock frees it once it has ended.
    std::vector<ThreadPtr> m_retired;
    DWORD m_nextThreadId = 0;
    std::unique_ptr<win::CCompletionPort> m_workItemQueue;
};
} // namespace rv::utils
