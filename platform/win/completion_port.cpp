#include "platform/win/completion_port.h"

#include "platform/win/win_errors.h"

#include <chrono>
#include <new>

namespace win
{
BOOL CCompletionPort::Post(DWORD bytes, ULONG_PTR key, void* overlapped)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        try
        {
            m_packets.push_back(Packet{bytes, key, overlapped});
        }
        catch (const std::bad_alloc&)
        {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        wake = m_waiters > 0;
    }
    if (wake)
        m_posted.notify_one();
    return TRUE;
}

BOOL CCompletionPort::Get(DWORD* bytes, ULONG_PTR* key, void** overlapped, DWORD milliseconds)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_packets.empty() && milliseconds != 0)
    {
        auto posted = [this] { return !m_packets.empty(); };
        ++m_waiters;
        if (milliseconds == INFINITE)
            m_posted.wait(guard, posted);
        else
            m_posted.wait_for(guard, std::chrono::milliseconds(milliseconds), posted);
        --m_waiters;
    }
    if (m_packets.empty())
    {
        SetLastError(ERROR_WAIT_TIMEOUT);
        return FALSE;
    }
    const Packet packet = m_packets.front();
    m_packets.pop_front();
    guard.unlock();
    if (bytes != nullptr)
        *bytes = packet.bytes;
    if (key != nullptr)
        *key = packet.key;
    if (overlapped != nullptr)
        *overlapped = packet.overlapped;
    return TRUE;
}

size_t CCompletionPort::PendingCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_packets.size();
}
} // namespace win
