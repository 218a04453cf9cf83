#include "platform/win/sync_handles.h"

#include "platform/win/clock.h"
#include "platform/win/win_errors.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{
constexpr uint32_t kEventMagic = 0x51455654; // "QEVT"

struct EventObject
{
    uint32_t magic = kEventMagic;
    int fd = -1;
    bool manualReset = false;
    // Orders what the setter wrote before SetEvent with what the woken waiter reads; the
    // kernel's eventfd gives that order too, but race detectors cannot see it.
    std::atomic<uint64_t> generation{0};
};

EventObject* AsEvent(HANDLE h)
{
    auto* e = static_cast<EventObject*>(h);
    if (e == nullptr || e->magic != kEventMagic)
        return nullptr;
    return e;
}

// Consumes the event's signal; false when another waiter took it first.
bool Consume(const EventObject& e)
{
    eventfd_t value = 0;
    return eventfd_read(e.fd, &value) == 0;
}

bool Peek(const EventObject& e)
{
    pollfd p{e.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}
} // namespace

HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, LPCWSTR)
{
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
    {
        win::SetLastError(win::WsaErrorFromErrno(errno));
        return nullptr;
    }
    auto e = std::make_unique<EventObject>();
    e->fd = fd;
    e->manualReset = manualReset != FALSE;
    if (initialState)
        eventfd_write(fd, 1);
    // Ownership passes to the handle; CloseHandle takes it back.
    return e.release();
}

BOOL SetEvent(HANDLE h)
{
    EventObject* e = AsEvent(h);
    if (e == nullptr)
    {
        win::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->generation.fetch_add(1, std::memory_order_release);
    // A set event stays readable with a counter of 1; setting it again keeps it at 1.
    if (!Peek(*e))
        eventfd_write(e->fd, 1);
    return TRUE;
}

BOOL ResetEvent(HANDLE h)
{
    EventObject* e = AsEvent(h);
    if (e == nullptr)
    {
        win::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Consume(*e);
    return TRUE;
}

BOOL CloseHandle(HANDLE h)
{
    EventObject* e = AsEvent(h);
    if (e == nullptr)
    {
        win::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::unique_ptr<EventObject> owned(e);
    ::close(owned->fd);
    owned->magic = 0;
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || waitAll)
    {
        win::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    EventObject* events[MAXIMUM_WAIT_OBJECTS];
    pollfd fds[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i)
    {
        events[i] = AsEvent(handles[i]);
        if (events[i] == nullptr)
        {
            win::SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        fds[i] = pollfd{events[i]->fd, POLLIN, 0};
    }

    const uint64_t start = win::MonotonicMilliseconds();
    for (;;)
    {
        int timeout = -1;
        if (milliseconds != INFINITE)
        {
            const uint64_t elapsed = win::MonotonicMilliseconds() - start;
            timeout = elapsed >= milliseconds ? 0 : static_cast<int>(milliseconds - elapsed);
        }
        int n = ::poll(fds, count, timeout);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            win::SetLastError(win::WsaErrorFromErrno(errno));
            return WAIT_FAILED;
        }
        for (DWORD i = 0; i < count && n > 0; ++i)
        {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            // An auto-reset event is won by the waiter that consumes it; a lost race polls again.
            if (events[i]->manualReset || Consume(*events[i]))
            {
                events[i]->generation.load(std::memory_order_acquire);
                return WAIT_OBJECT_0 + i;
            }
        }
        if (n == 0 && timeout == 0)
            return WAIT_TIMEOUT;
    }
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &h, FALSE, milliseconds);
}

namespace win
{
bool IsHandleSignalled(HANDLE h)
{
    EventObject* e = AsEvent(h);
    return e != nullptr && Peek(*e);
}

int EventDescriptor(HANDLE h)
{
    EventObject* e = AsEvent(h);
    return e == nullptr ? -1 : e->fd;
}
} // namespace win
