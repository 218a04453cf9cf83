// Counts and traces the live instances of one class, as a diagnostic aid.
//
//     class CFoo { CLiveObjectCounter<CFoo> m_liveCounter; };
#pragma once

#include "core/trace.h"

#include <atomic>
#include <string>
#include <typeinfo>

namespace rv
{
// "class ns::Name", the run-time type name in the form the traces show.
std::string LiveObjectTypeName(const std::type_info& type);

template <class T> class CLiveObjectCounter
{
public:
    CLiveObjectCounter() : m_serial(s_serial.fetch_add(1) + 1)
    {
        const int32_t alive = s_alive.fetch_add(1) + 1;
        TraceInfoRaw(L"\t\t+++ %hs (# %d) - %d alive", LiveObjectTypeName(typeid(T)), m_serial, alive);
    }
    ~CLiveObjectCounter()
    {
        const int32_t alive = s_alive.fetch_sub(1) - 1;
        TraceInfoRaw(L"\t\t--- %hs (# %d) - %d alive", LiveObjectTypeName(typeid(T)), m_serial, alive);
    }
    CLiveObjectCounter(const CLiveObjectCounter&) = delete;
    CLiveObjectCounter& operator=(const CLiveObjectCounter&) = delete;

    int32_t Serial() const { return m_serial; }
    static int32_t Alive() { return s_alive.load(); }
    static int32_t Made() { return s_serial.load(); }

private:
    static inline std::atomic<int32_t> s_serial{0};
    static inline std::atomic<int32_t> s_alive{0};
    const int32_t m_serial;
};
} // namespace rv
