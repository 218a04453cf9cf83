// A thread that runs the tasks of its own bounded task list one after the other.
#pragma once

#include "platform/zblib/event.h"
#include "platform/zblib/task_list.h"
#include "platform/zblib/thread.h"

namespace zbLib
{
class CWorkerThread : public CThread
{
public:
    CWorkerThread();
    // Stops the thread; tasks still queued are destroyed with the list if it owns them.
    ~CWorkerThread() override;

    // The list the thread serves. Tasks queued while the thread is stopped run once it is
    // started again.
    CTaskList& GetTaskList() { return m_tasks; }
    bool Add(CTask* task, DWORD ahead, DWORD owned) { return m_tasks.Add(task, ahead, owned); }
    void SetMaxQueueLength(size_t maxLength) { m_tasks.SetMaxLength(maxLength); }
    size_t GetQueueLength() const { return m_tasks.GetLength(); }

protected:
    // Runs task after task until an exit is requested; each task gets the exit request
    // handle as its stop signal.
    DWORD Run() override;

private:
    // Wakes the thread for every task added.
    class CSignallingList : public CTaskList
    {
    public:
        explicit CSignallingList(CEvent& ready) : m_ready(ready) {}
        bool Add(CTask* task, DWORD ahead, DWORD owned) override;

    private:
        CEvent& m_ready;
    };

    CEvent m_ready;
    CSignallingList m_tasks;
};
} // namespace zbLib
