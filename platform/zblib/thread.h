// A thread object whose work is the virtual Run. It can be started again after it stopped.
#pragma once

#include "platform/zblib/event.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zbLib
{
class CThread
{
public:
    CThread();
    // A derived class stops its thread in its own destructor (RequestExit, Wait), since
    // Run must not outlive it; this one only joins a thread that has already finished.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Starts Run on a new thread; 1 on success, 0 if it is still running or cannot start.
    // Clears an earlier exit request.
    int Create();
    void RequestExit();
    bool IsExitRequested() const { return m_exitRequested.load(std::memory_order_acquire); }
    // Set while an exit is requested: lets Run wait on it together with other handles.
    HANDLE GetExitRequestHandle() const { return m_exitEvent.GetHandle(); }
    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
    // WAIT_OBJECT_0 once Run has returned (at once if it never ran), else WAIT_TIMEOUT.
    DWORD Wait(DWORD milliseconds);
    DWORD GetExitCode() const { return m_exitCode.load(std::memory_order_acquire); }
    // True on the thread that runs Run.
    bool IsCurrentThread() const;

protected:
    virtual DWORD Run() = 0;

private:
    void ThreadMain();

    std::mutex m_stateLock;
    std::condition_variable m_finished;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_exitRequested{false};
    std::atomic<DWORD> m_exitCode{0};
    CEvent m_exitEvent;
};
} // namespace zbLib
