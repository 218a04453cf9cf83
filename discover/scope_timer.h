// Measures the time a block takes and traces it, at information level, when the block ends.
#pragma once

#include "platform/win/win_types.h"

namespace rv::discover
{
class CScopeTimer
{
public:
    // name is kept, not copied: a literal.
    explicit CScopeTimer(const char* name);
    ~CScopeTimer();
    CScopeTimer(const CScopeTimer&) = delete;
    CScopeTimer& operator=(const CScopeTimer&) = delete;

private:
    const char* m_name;
    ULONGLONG m_start;
};
} // namespace rv::discover
