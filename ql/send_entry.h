// One packet waiting in a connection's send queue: its header and header digest, as the
// packet wrote them, and the host's payload, each with the count of bytes already written.
#pragma once

#include "qlmod/memory.h"
#include "qlmod/smart_ptr.h"

namespace rv::ql
{
class CSendEntry
{
public:
    CSendEntry() = default;
    CSendEntry(const CSendEntry&) = delete;
    CSendEntry& operator=(const CSendEntry&) = delete;

    // Releases the payload and zeroes both counts; the header's bytes are replaced when the
    // entry is used again.
    void Reset()
    {
        m_pPayload.SmartPtrRelease();
        m_pCombined.SmartPtrRelease();
        m_headerSent = 0;
        m_payloadSent = 0;
    }

    DWORD HeaderSize() const { return m_pHeader ? m_pHeader->GetSize() : 0; }
    DWORD PayloadSize() const { return m_pPayload ? m_pPayload->GetSize() : 0; }

    SmartPtr<zbLib::IMemory> m_pHeader;
    DWORD m_headerSent = 0;
    SmartPtr<zbLib::IMemory> m_pPayload;
    DWORD m_payloadSent = 0;
    // Header and the payload's first bytes in one buffer, written as one TLS record. Kept
    // until the write went through: a write that must be retried passes the very same buffer.
    SmartPtr<zbLib::IMemory> m_pCombined;
};
} // namespace rv::ql
