// This program replaces the process's allocation functions (malloc, free, realloc and the
// rest, operator new and delete) with thin layers over the C library's own allocator. While
// a quarantine is open, nothing is given back to the heap: every block freed (or moved by a
// realloc) is kept as it was at the moment it was freed, so that a test can look through
// what the code under test left behind in memory it no longer owned.
#pragma once

#include <cstddef>

namespace freedtest
{
constexpr int kMaxFrames = 12;

struct SFreedBlock
{
    const unsigned char* data;
    size_t size;
    void* frames[kMaxFrames]; // the call stack of the free
    int frameCount;
};

// Starts keeping freed blocks; the previous quarantine must have been released.
void OpenQuarantine();
// Stops keeping freed blocks (those kept so far stay until ReleaseQuarantine).
void CloseQuarantine();
// The blocks kept, in the order they were freed.
size_t QuarantinedCount();
const SFreedBlock& QuarantinedBlock(size_t index);
// Gives every kept block back to the heap.
void ReleaseQuarantine();
} // namespace freedtest
