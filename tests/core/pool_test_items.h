// Work items and tasks for the pool and queue tests.
#pragma once

#include "core/work_item.h"
#include "platform/zblib/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace qltest
{
// Generous: a wait only runs out when something is broken.
constexpr DWORD kWaitMs = 10000;

inline bool WaitSignalled(HANDLE handle, DWORD milliseconds = kWaitMs)
{
    return WaitForSingleObject(handle, milliseconds) == WAIT_OBJECT_0;
}

// A one-way gate on a mutex and a condition variable, so that what a thread wrote before
// opening it is seen by the threads it lets through.
class CGate
{
public:
    void Open()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
        m_opened.notify_all();
    }
    bool IsOpen() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_open;
    }
    bool WaitOpen(DWORD milliseconds = kWaitMs) const
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_opened.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return m_open; });
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_opened;
    bool m_open = false;
};

// The completion event handed to QueueWorkItem. The pool sets it from its own thread, so a
// test destroys the pool before the event goes.
class CDoneEvent
{
public:
    CDoneEvent() { EXPECT_EQ(TRUE, m_event.Create(TRUE, FALSE)); }
    HANDLE Handle() const { return m_event.GetHandle(); }
    bool IsSet() const { return m_event.IsSignalled() != FALSE; }
    bool WaitSet(DWORD milliseconds = kWaitMs) const
    {
        return WaitSignalled(m_event.GetHandle(), milliseconds);
    }

private:
    zbLib::CEvent m_event;
};

// Runs a function; counts its destruction.
class CFunctionItem : public rv::utils::CWorkItem
{
public:
    explicit CFunctionItem(std::function<void(HANDLE)> body, int type = 0,
                           std::atomic<int>* destroyed = nullptr)
        : m_body(std::move(body)), m_type(type), m_destroyed(destroyed)
    {
    }
    ~CFunctionItem() override
    {
        if (m_destroyed != nullptr)
            ++*m_destroyed;
    }
    void Execute(HANDLE hTerminate) override { m_body(hTerminate); }
    int GetType() override { return m_type; }

private:
    std::function<void(HANDLE)> m_body;
    int m_type;
    std::atomic<int>* m_destroyed;
};

// A plain task (the kind a serial queue runs); counts its destruction.
class CFunctionTask : public zbLib::CTask
{
public:
    explicit CFunctionTask(std::function<void(HANDLE)> body, std::atomic<int>* destroyed = nullptr)
        : m_body(std::move(body)), m_destroyed(destroyed)
    {
    }
    ~CFunctionTask() override
    {
        if (m_destroyed != nullptr)
            ++*m_destroyed;
    }
    void Execute(HANDLE hEvent) override { m_body(hEvent); }

private:
    std::function<void(HANDLE)> m_body;
    std::atomic<int>* m_destroyed;
};

// Opens its gate once Arrive has been called count times.
class CCountdown
{
public:
    explicit CCountdown(int count) : m_left(count) {}
    void Arrive()
    {
        if (m_left.fetch_sub(1) == 1)
            m_gate.Open();
    }
    bool WaitDone(DWORD milliseconds = kWaitMs) const { return m_gate.WaitOpen(milliseconds); }

private:
    std::atomic<int> m_left;
    CGate m_gate;
};
} // namespace qltest
