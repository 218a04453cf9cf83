// What each module of the object model keeps for itself: its live-object count, its
// handle (load address) and its trace source. Every module defines these once.
#pragma once

#include "platform/win/win_types.h"
#include "platform/zblib/trace.h"

#include <atomic>

namespace rv::core
{
std::atomic<int32_t>& LiveObjectCount();
HMODULE ModuleHandle();
const zbLib::CTrace& ModuleTrace();

// The handle of the module that holds the given address.
HMODULE ModuleHandleOf(const void* address);
} // namespace rv::core

// Defines the module state of a sibling module whose trace source has the given name.
#define QL_DEFINE_MODULE_STATE(traceName)                                                                    \
    namespace rv::core                                                                                       \
    {                                                                                                        \
    std::atomic<int32_t>& LiveObjectCount()                                                                  \
    {                                                                                                        \
        static std::atomic<int32_t> count{0};                                                                \
        return count;                                                                                        \
    }                                                                                                        \
    HMODULE ModuleHandle()                                                                                   \
    {                                                                                                        \
        static const HMODULE handle = ModuleHandleOf(reinterpret_cast<const void*>(&LiveObjectCount));       \
        return handle;                                                                                       \
    }                                                                                                        \
    const zbLib::CTrace& ModuleTrace()                                                                       \
    {                                                                                                        \
        static const zbLib::CTrace trace(traceName);                                                         \
        return trace;                                                                                        \
    }                                                                                                        \
    }
