// A unit of work that a task list, a worker thread or the work-item pool runs once.
#pragma once

#include "platform/win/win_types.h"

namespace zbLib
{
class CTask
{
public:
    CTask() = default;
    virtual ~CTask() = default;
    CTask(const CTask&) = delete;
    CTask& operator=(const CTask&) = delete;

    // hEvent is the runner's stop signal (set once the runner is shutting down); a long
    // task may watch it.
    virtual void Execute(HANDLE hEvent) = 0;
};
} // namespace zbLib
