#include "tests/support/resident_memory.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace qltest
{
uint64_t ResidentBytes()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return 0;
    unsigned long long size = 0;
    unsigned long long resident = 0;
    const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
    std::fclose(statm);
    return read == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

CResidentPeak::CResidentPeak() : m_peak(ResidentBytes())
{
    m_thread = std::thread(
        [this]
        {
            while (!m_stop.load())
            {
                const uint64_t now = ResidentBytes();
                if (now > m_peak.load())
                    m_peak.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
}

CResidentPeak::~CResidentPeak()
{
    m_stop.store(true);
    m_thread.join();
}
} // namespace qltest
