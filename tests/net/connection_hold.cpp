// qlnet_connection_hold: a stranger that holds as many TCP connections to one address and port
// as it can, from each of several source addresses of the namespace it runs in, and opens a
// new one whenever one is closed. First it says nothing on them; then it sends bytes that are
// no TLS on every connection it has and on every one it opens.
//
//     qlnet_connection_hold <destination IPv4> <port> <per source> <opens per second> <quiet ms>
//                           <garbage ms> <source>...
//
// Once every connection was opened, opens per second bounds how fast it opens new ones in place
// of those that were closed (0: as fast as it can).
// Prints "holding" once every connection was opened once, "garbage" when the garbage begins,
// and at the end "opened N ended-at-once E held-at-most H": how many connections it opened,
// how many of them the other side closed within half a second, and the most that had been
// open for longer than that at one time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr auto kAtOnce = std::chrono::milliseconds(500);

struct CSlot
{
    in_addr source{};
    int fd = -1;
    bool connected = false;
    bool garbageSent = false;
    Clock::time_point since;
};

bool Open(CSlot& slot, const sockaddr_in& to)
{
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0)
        return false;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = slot.source;
    if (::bind(slot.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(slot.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS))
    {
        ::close(slot.fd);
        slot.fd = -1;
        return false;
    }
    slot.connected = false;
    slot.garbageSent = false;
    slot.since = Clock::now();
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 8)
    {
        std::fprintf(stderr, "usage: qlnet_connection_hold <destination IPv4> <port> <per source> <opens per "
                             "second> <quiet ms> <garbage ms> <source>...\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &to.sin_addr) != 1)
    {
        std::fprintf(stderr, "qlnet_connection_hold: not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    const int perSource = std::atoi(argv[3]);
    const long pace = std::atol(argv[4]);
    const auto quiet = std::chrono::milliseconds(std::atoi(argv[5]));
    const auto garbage = std::chrono::milliseconds(std::atoi(argv[6]));
    std::vector<CSlot> slots;
    for (int i = 7; i < argc; ++i)
    {
        CSlot slot;
        if (::inet_pton(AF_INET, argv[i], &slot.source) != 1)
        {
            std::fprintf(stderr, "qlnet_connection_hold: not an IPv4 address: %s\n", argv[i]);
            return 2;
        }
        slots.insert(slots.end(), static_cast<size_t>(perSource), slot);
    }

    long opened = 0;
    long endedAtOnce = 0;
    size_t heldAtMost = 0;
    const char noTls[] = "GET / HTTP/1.0\r\n\r\nthis is no TLS record at all, only bytes\r\n";
    const auto start = Clock::now();
    bool holding = false;
    bool sending = false;
    std::vector<pollfd> fds(slots.size());
    for (;;)
    {
        const auto now = Clock::now();
        if (now - start >= quiet + garbage)
            break;
        if (!sending && now - start >= quiet)
        {
            sending = true;
            std::printf("garbage\n");
        }
        size_t held = 0;
        for (size_t i = 0; i < slots.size(); ++i)
        {
            CSlot& slot = slots[i];
            // All at once first, then not faster than the pace.
            const bool due =
                pace <= 0 ||
                opened <
                    pace * std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() / 1000 +
                        static_cast<long>(slots.size());
            if (slot.fd < 0 && due && Open(slot, to))
                ++opened;
            if (slot.connected && now - slot.since > kAtOnce)
                ++held;
            if (slot.connected && sending && !slot.garbageSent)
                slot.garbageSent = ::send(slot.fd, noTls, sizeof noTls - 1, MSG_NOSIGNAL) > 0;
            fds[i] = pollfd{slot.fd, static_cast<short>(slot.connected ? POLLIN : POLLOUT), 0};
        }
        if (held > heldAtMost)
            heldAtMost = held;
        if (!holding && opened >= static_cast<long>(slots.size()))
        {
            holding = true;
            std::printf("holding\n");
        }
        if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR)
        {
            std::perror("qlnet_connection_hold: poll");
            return 1;
        }
        for (size_t i = 0; i < slots.size(); ++i)
        {
            CSlot& slot = slots[i];
            if (slot.fd < 0 || fds[i].revents == 0)
                continue;
            bool ended = (fds[i].revents & (POLLERR | POLLHUP)) != 0;
            if (!ended && !slot.connected)
            {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                ended = error != 0;
                slot.connected = !ended;
            }
            else if (!ended)
            {
                char buffer[4096];
                const ssize_t got = ::recv(slot.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            }
            if (!ended)
                continue;
            if (Clock::now() - slot.since <= kAtOnce)
                ++endedAtOnce;
            ::close(slot.fd);
            slot.fd = -1;
            slot.connected = false;
        }
    }
    for (CSlot& slot : slots)
        if (slot.fd >= 0)
            ::close(slot.fd);
    std::printf("opened %ld ended-at-once %ld held-at-most %zu\n", opened, endedAtOnce, heldAtMost);
    return 0;
}
