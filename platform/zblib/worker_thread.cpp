/*
 * Runs queued tasks one at a time on a thread of its own. Add puts a task on the bounded list and
 * sets the wake-up event; Run takes tasks until the list is empty, reports idle under the list's
 * lock and then waits for the exit request or that event.
 */
#include "platform/zblib/worker_thread.h"

#include "platform/win/win_errors.h"
#include "platform/zblib/trace.h"

namespace zbLib
{
CWorkerThread::CWorkerThread() : m_tasks(m_ready)
{
    if (!m_ready.Create(FALSE, FALSE))
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Failed to create the worker's wake-up event");
}

CWorkerThread::~CWorkerThread()
{
    // The thread is stopped and waited for here, while m_ready and m_tasks, which Run uses, still
    // exist.
    RequestExit();
    Wait(INFINITE);
}

bool CWorkerThread::CSignallingList::Add(CTask* task, DWORD ahead, DWORD owned)
{
    if (!CTaskList::Add(task, ahead, owned))
        return false;
    // Set only after the task is on the list, so that the woken thread finds it.
    m_ready.Set();
    return true;
}

DWORD CWorkerThread::Run()
{
    const HANDLE handles[2] = {GetExitRequestHandle(), m_ready.GetHandle()};
    while (!IsExitRequested())
    {
        CTaskList::CEntry entry = m_tasks.TakeNext();
        if (entry)
        {
            m_tasks.RunItem(entry, handles[0]);
            continue;
        }
        {
            CScopedLock lock(m_tasks.GetLock());
            m_tasks.OnIdle();
        }
        // The wake-up event is set after every Add, so a task added since TakeNext looked
        // ends this wait at once.
        const DWORD wait = WaitForAny(handles, 2, INFINITE);
        if (wait == WAIT_FAILED)
        {
            ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Worker wait failed: %lu", win::GetLastError());
            return WAIT_FAILED;
        }
    }
    return 0;
}
} // namespace zbLib
