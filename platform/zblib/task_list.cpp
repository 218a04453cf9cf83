/*
 * Queues tasks under a lock and lets a runner take them one at a time. TakeNext moves an entry
 * out, and RunItem then executes it without taking the lock, so that other threads can go on
 * adding. Ownership travels inside the entry.
 */
#include "platform/zblib/task_list.h"

#include "platform/zblib/trace.h"

#include <new>
#include <utility>

namespace zbLib
{
CTaskList::CEntry::CEntry(CTask* task, bool owned) : m_task(task), m_owned(owned ? task : nullptr) {}

// The plain pointer is nulled by hand, so that a moved-from entry tests as empty.
CTaskList::CEntry::CEntry(CEntry&& other) noexcept
    : m_task(std::exchange(other.m_task, nullptr)), m_owned(std::move(other.m_owned))
{
}

CTaskList::CEntry& CTaskList::CEntry::operator=(CEntry&& other) noexcept
{
    if (this != &other)
    {
        m_owned = std::move(other.m_owned);
        m_task = std::exchange(other.m_task, nullptr);
    }
    return *this;
}

bool CTaskList::Add(CTask* task, DWORD ahead, DWORD owned)
{
    if (task == nullptr)
        return false;
    CScopedLock lock(m_lock);
    // Checked under the same lock as the insertion, so two callers can't both take the last place.
    // With a bound of 3 and 5 tasks queued, adding fails until 2 remain.
    if (m_maxLength != 0 && m_tasks.size() >= m_maxLength)
        return false;
    try
    {
        // Nothing may own the task until it is stored: a failed Add leaves it with the caller.
        if (ahead != 0)
            m_tasks.emplace_front();
        else
            m_tasks.emplace_back();
    }
    catch (const std::bad_alloc&)
    {
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Out of memory adding a task");
        return false;
    }
    (ahead != 0 ? m_tasks.front() : m_tasks.back()) = CEntry(task, owned != 0);
    return true;
}

CTaskList::CEntry CTaskList::TakeNext()
{
    CScopedLock lock(m_lock);
    if (m_tasks.empty())
        return CEntry();
    // Tasks added ahead come out newest first: with A and B queued, adding C and then D ahead
    // gives D, C, A, B.
    CEntry entry = std::move(m_tasks.front());
    m_tasks.pop_front();
    return entry;
}

void CTaskList::RunItem(CEntry& entry, HANDLE hEvent)
{
    if (!entry)
        return;
    entry.Get()->Execute(hEvent);
    // Destroys an owned task right after its run and merely forgets a borrowed one; running the
    // entry again does nothing.
    entry = CEntry();
}

void CTaskList::SetMaxLength(size_t maxLength)
{
    CScopedLock lock(m_lock);
    m_maxLength = maxLength;
}

size_t CTaskList::GetMaxLength() const
{
    CScopedLock lock(m_lock);
    return m_maxLength;
}

size_t CTaskList::GetLength() const
{
    CScopedLock lock(m_lock);
    return m_tasks.size();
}

void CTaskList::RemoveAll()
{
    // Declared outside the locked block so that it outlives the lock; a task's destructor may then
    // be slow without holding up the list.
    std::deque<CEntry> removed;
    {
        CScopedLock lock(m_lock);
        removed.swap(m_tasks);
    }
    // The owned tasks are destroyed here, outside the lock.
}
} // namespace zbLib
