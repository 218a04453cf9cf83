// A first-in first-out list of tasks with its own lock and an optional length bound.
#pragma once

#include "platform/zblib/critical_section.h"
#include "platform/zblib/task.h"

#include <cstddef>
#include <deque>
#include <memory>

namespace zbLib
{
class CTaskList
{
public:
    // One queued task. When the list was handed the task, the entry owns it and destroys it
    // when the entry goes away (after the task ran, or unrun with the list).
    class CEntry
    {
    public:
        CEntry() = default;
        CEntry(CTask* task, bool owned);
        CEntry(CEntry&& other) noexcept;
        CEntry& operator=(CEntry&& other) noexcept;

        CTask* Get() const { return m_task; }
        bool IsOwned() const { return m_owned != nullptr; }
        explicit operator bool() const { return m_task != nullptr; }

    private:
        CTask* m_task = nullptr;
        std::unique_ptr<CTask> m_owned;
    };

    CTaskList() = default;
    virtual ~CTaskList() = default;
    CTaskList(const CTaskList&) = delete;
    CTaskList& operator=(const CTaskList&) = delete;

    // Queues a task. ahead != 0 puts it before the tasks already queued; owned != 0 hands
    // it to the list, which destroys it after it ran. False (the caller keeps the task) when
    // task is NULL, the list is at its maximum length or memory runs out.
    virtual bool Add(CTask* task, DWORD ahead, DWORD owned);
    // The oldest task, or an empty entry.
    virtual CEntry TakeNext();
    // Runs the entry's task once and destroys it if the list owned it. Call without the lock.
    virtual void RunItem(CEntry& entry, HANDLE hEvent);
    // Called under the lock by a runner that found the list empty.
    virtual void OnIdle() {}

    // 0 means unbounded; a smaller bound keeps the tasks already queued.
    void SetMaxLength(size_t maxLength);
    size_t GetMaxLength() const;
    size_t GetLength() const;
    // Destroys the owned tasks still queued and forgets the others.
    void RemoveAll();

    CCriticalSection& GetLock() const { return m_lock; }

private:
    mutable CCriticalSection m_lock;
    std::deque<CEntry> m_tasks;
    size_t m_maxLength = 0;
};
} // namespace zbLib
