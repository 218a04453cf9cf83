/*
 * Runs the virtual Run on a thread that can be stopped, waited for and started again. Create marks
 * the object running before the thread exists, and ThreadMain clears the mark under m_stateLock
 * and wakes the waiters. Stopping is cooperative: RequestExit only signals, and Run has to notice.
 */
#include "platform/zblib/thread.h"

#include "platform/zblib/trace.h"

#include <chrono>
#include <new>
#include <system_error>

namespace zbLib
{
CThread::CThread()
{
    m_exitEvent.Create(TRUE, FALSE);
}

CThread::~CThread()
{
    std::unique_lock<std::mutex> guard(m_stateLock);
    if (m_thread.joinable())
    {
        // Reached when afterRun drops the last reference: a thread can't join itself, and
        // destroying a joinable std::thread ends the process.
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
        {
            m_exitRequested.store(true, std::memory_order_release);
            m_exitEvent.Set();
            // The wait releases m_stateLock, which ThreadMain needs to report its end; joining
            // straight away would deadlock.
            m_finished.wait(guard, [this] { return !m_running.load(); });
            m_thread.join();
        }
    }
}

int CThread::Create(std::function<void()> afterRun)
{
    std::lock_guard<std::mutex> guard(m_stateLock);
    if (m_running.load())
        return 0;
    // A finished run stays joinable until joined, and assigning over a joinable std::thread would
    // end the process.
    if (m_thread.joinable())
    {
        if (m_thread.get_id() == std::this_thread::get_id())
            return 0;
        m_thread.join();
    }
    m_exitRequested.store(false, std::memory_order_release);
    m_exitEvent.Reset();
    m_exitCode.store(0);
    m_running.store(true, std::memory_order_release);
    try
    {
        m_thread = std::thread(&CThread::ThreadMain, this, std::move(afterRun));
    }
    catch (const std::system_error& e)
    {
        // No thread will clear the mark, so it is undone here; otherwise Wait would block for
        // ever.
        m_running.store(false);
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Failed to start a thread: %hs", e.what());
        return 0;
    }
    catch (const std::bad_alloc&)
    {
        m_running.store(false);
        ZB_TRACE(LibraryTrace(), TraceLevel::Error, L"Out of memory starting a thread");
        return 0;
    }
    return 1;
}

void CThread::RequestExit()
{
    // The flag is set before the event, so a Run woken by the event already sees the request.
    m_exitRequested.store(true, std::memory_order_release);
    m_exitEvent.Set();
}

DWORD CThread::Wait(DWORD milliseconds)
{
    std::unique_lock<std::mutex> guard(m_stateLock);
    auto done = [this] { return !m_running.load(); };
    // INFINITE needs its own branch: taken as a number it would be about 49.7 days.
    if (milliseconds == INFINITE)
        m_finished.wait(guard, done);
    else if (!m_finished.wait_for(guard, std::chrono::milliseconds(milliseconds), done))
        return WAIT_TIMEOUT;
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    return WAIT_OBJECT_0;
}

bool CThread::IsCurrentThread() const
{
    return m_runId.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void CThread::ThreadMain(std::function<void()> afterRun)
{
    m_runId.store(std::this_thread::get_id(), std::memory_order_release);
    const DWORD code = Run();
    m_runId.store(std::thread::id(), std::memory_order_release);
    // Stored before m_running is cleared, so whoever Wait releases reads this run's code.
    m_exitCode.store(code, std::memory_order_release);
    {
        // The lock keeps a waiter from missing the notification between its test and its sleep.
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_running.store(false, std::memory_order_release);
        m_finished.notify_all();
    }
    // The callable lives on this thread, not in the object, which may be gone after it.
    if (afterRun)
        afterRun();
}
} // namespace zbLib
