// What the process holds in memory: its resident set now, and the highest it reached while a
// sampler ran, for tests and benchmarks that bound what a load leaves behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace qltest
{
// Resident bytes of this process (/proc/self/statm); 0 when it cannot be read.
uint64_t ResidentBytes();

// Samples the resident set every millisecond on a thread of its own while it lives.
class CResidentPeak
{
public:
    CResidentPeak();
    ~CResidentPeak();
    CResidentPeak(const CResidentPeak&) = delete;
    CResidentPeak& operator=(const CResidentPeak&) = delete;

    uint64_t Peak() const { return m_peak.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_peak{0};
    std::thread m_thread;
};

// Whether a sanitizer keeps freed memory (its quarantine) or shadows it: resident sizes then
// say nothing about what the code itself holds.
constexpr bool kMemoryIsShadowed =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif
} // namespace qltest
