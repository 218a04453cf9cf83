// A module static that runs a release step at unload, set by the code that needs it.
#pragma once

#include "platform/zblib/critical_section.h"

#include <functional>
#include <utility>

namespace rv::core
{
class CUnloadHook
{
public:
    CUnloadHook() = default;
    ~CUnloadHook() { Run(); }
    CUnloadHook(const CUnloadHook&) = delete;
    CUnloadHook& operator=(const CUnloadHook&) = delete;

    // Replaces the step; the old one is dropped without running.
    void Set(std::function<void()> step)
    {
        zbLib::CScopedLock guard(m_lock);
        m_step = std::move(step);
    }

    // Runs the step once, if any.
    void Run()
    {
        std::function<void()> step;
        {
            zbLib::CScopedLock guard(m_lock);
            step = std::exchange(m_step, nullptr);
        }
        if (step)
            step();
    }

private:
    zbLib::CCriticalSection m_lock;
    std::function<void()> m_step;
};
} // namespace rv::core
