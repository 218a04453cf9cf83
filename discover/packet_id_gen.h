// Packet and transaction identifiers: one counter per owner, read and advanced atomically.
// The 8-bit and 16-bit forms share the counter and truncate it; the first identifier is 1.
#pragma once

#include "discover/internal_object.h"

#include <atomic>

namespace rv::discover
{
class CPacketIDGen : public CInternalObject
{
public:
    virtual HRESULT GetCurrentID(WORD* pID);
    virtual HRESULT GetCurrentID(BYTE* pID);
    virtual HRESULT GetNextID(WORD* pID);
    virtual HRESULT GetNextID(BYTE* pID);

private:
    DWORD Next() { return m_counter.fetch_add(1, std::memory_order_acq_rel) + 1; }
    DWORD Current() const { return m_counter.load(std::memory_order_acquire); }

    std::atomic<DWORD> m_counter{0};
};
} // namespace rv::discover
