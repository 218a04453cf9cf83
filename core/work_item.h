// The work item that the work-item pool runs.
#pragma once

#include "platform/win/win_errors.h"
#include "platform/zblib/task.h"

namespace rv::utils
{
class CWorkItem : public zbLib::CTask
{
public:
    // Items of this type get a thread of their own even when the pool is at its maximum:
    // they may wait for other items of the pool.
    static constexpr int kTypeNeedsThread = 1;

    // hTerminate is the pool's terminating event, set once the pool's destruction began.
    void Execute(HANDLE hTerminate) override = 0;
    virtual int GetType() { return 0; }
};
} // namespace rv::utils
