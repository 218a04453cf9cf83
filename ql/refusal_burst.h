// The connections a listener closed at once because of the limits, gathered into bursts, so
// that the host hears of each burst once and not of every connection: when no refusal came for
// a second, or when the burst has gone on for ten seconds. The report says how many were
// refused, from which address most, from how many addresses, and why.
//
// The report goes to the listener's sinks as an error callback with the result 0x800704D6
// (the connection limit was reached) and the words in the description.
#pragma once

#include "ql/handshake_admission.h"
#include "qlmod/kvc.h"
#include "qlmod/result_codes.h"

#include <cstdint>
#include <map>
#include <string>

namespace rv::ql
{
class CRefusalBurst
{
public:
    // A burst ends after this long without a refusal...
    static constexpr ULONGLONG kQuietMs = 1000;
    // ... or once it has gone on this long; the next refusal opens a new one.
    static constexpr ULONGLONG kLongestMs = 10000;
    // ERROR_CONNECTION_COUNT_LIMIT, the result the host hears.
    static constexpr HRESULT kHrRefused = MakeHresult(0x800704D6);

    struct CReport
    {
        DWORD count = 0;
        // The address refused most often (as in sockaddr_in), and how many addresses there were.
        uint32_t address = 0;
        DWORD addresses = 0;
        // What the host is told: why, and how many.
        std::wstring words;
    };

    void Add(uint32_t address, ERefusal reason, ULONGLONG now);
    bool IsOpen() const { return m_count != 0; }
    // When the open burst is to be reported; 0 when none is open.
    ULONGLONG DueAt() const;
    // The report of a burst that is due by now, which ends it; false when none is.
    bool Take(ULONGLONG now, CReport* report);

    // The error data of a report for the sinks: result, description and the network address
    // of the address refused most. False without memory.
    static bool MakeErrorData(const CReport& report, zbLib::KVC** ppData);

private:
    DWORD m_count = 0;
    ULONGLONG m_first = 0;
    ULONGLONG m_last = 0;
    DWORD m_byReason[4] = {};
    // Refusals by address, as far as they are kept apart.
    std::map<uint32_t, DWORD> m_byAddress;
    DWORD m_untracked = 0;
};
} // namespace rv::ql
