// A thread object whose work is the virtual Run. It can be started again after it stopped.
#pragma once

#include "platform/zblib/event.h"

#include <atomic>
#include <condition_variable>
#include <functional>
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
    // Clears an earlier exit request. afterRun, when given, is called on the thread once Run
    // has returned and the thread counts as finished; it is the thread's last use of the
    // object, so it may drop a reference that kept the object alive while Run ran (the
    // object may then be destroyed on its own thread).
    int Create(std::function<void()> afterRun = nullptr);
    void RequestExit();
    bool IsExitRequested() const { return m_exitRequested.load(std::memory_order_acquire); }
    // Set while an exit is requested: lets Run wait on it together with other handles.
    HANDLE GetExitRequestHandle() const { return m_exitEvent.GetHandle(); }
    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
    // WAIT_OBJECT_0 once Run has returned (at once if it never ran), else WAIT_TIMEOUT.
    DWORD Wait(DWORD milliseconds);
    DWORD GetExitCode() const { return m_exitCode.load(std::memory_order_acquire); }
    // True on the thread that runs Run, from Run's first line until it returns. A finished
    // thread's identifier is handed to new threads by the system, so it is forgotten then.
    bool IsCurrentThread() const;

protected:
    virtual DWORD Run() = 0;

private:
    void ThreadMain(std::function<void()> afterRun);

    std::mutex m_stateLock;
    std::condition_variable m_finished;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_exitRequested{false};
    std::atomic<DWORD> m_exitCode{0};
    // Set by the thread itself, so that Run can ask before Create has stored m_thread; cleared
    // when Run returns.
    std::atomic<std::thread::id> m_runId{};
    CEvent m_exitEvent;
};
} // namespace zbLib
