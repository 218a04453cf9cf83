// qlnet_flood: sends one datagram over and over, as a misbehaving machine would, from the
// namespace it runs in (broadcast allowed) until it is stopped, its time is up or it has sent
// the number asked for.
//
//     qlnet_flood <datagram file> <destination IPv4> <port> <seconds> <datagrams per second>
//                 [--count N] [--from FIRST-IPv4 --to LAST-IPv4]
//
// With --from and --to the datagrams leave through a raw socket with forged sources, one
// address after the other from FIRST to LAST and round again, each from the destination port:
// a machine answering them answers addresses that nobody holds, and its replies wait for an
// address resolution that never comes, as on a real network.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
int Usage()
{
    std::fprintf(stderr, "usage: qlnet_flood <datagram file> <destination IPv4> <port> <seconds> <rate> "
                         "[--count N] [--from FIRST-IPv4 --to LAST-IPv4]\n");
    return 2;
}

// The IPv4 and UDP headers in front of the payload; the kernel fills the IP checksum and
// length, and a UDP checksum of 0 means none.
std::vector<char> ForgedDatagram(const std::vector<char>& payload, in_addr from, const sockaddr_in& to)
{
    std::vector<char> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    iphdr ip{};
    ip.version = 4;
    ip.ihl = sizeof(iphdr) / 4;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.saddr = from.s_addr;
    ip.daddr = to.sin_addr.s_addr;
    ip.tot_len = htons(static_cast<uint16_t>(packet.size()));
    udphdr udp{};
    udp.source = to.sin_port;
    udp.dest = to.sin_port;
    udp.len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    std::memcpy(packet.data(), &ip, sizeof ip);
    std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
    std::memcpy(packet.data() + sizeof ip + sizeof udp, payload.data(), payload.size());
    return packet;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 6)
        return Usage();
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> datagram((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    const int seconds = std::atoi(argv[4]);
    const int rate = std::atoi(argv[5]);
    unsigned long count = 0;
    in_addr first{};
    in_addr last{};
    bool forged = false;
    for (int i = 6; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return Usage();
        const char* value = argv[++i];
        if (option == "--count")
            count = std::strtoul(value, nullptr, 10);
        else if (option == "--from" && inet_pton(AF_INET, value, &first) == 1)
            forged = true;
        else if (option == "--to" && inet_pton(AF_INET, value, &last) == 1)
            forged = true;
        else
            return Usage();
    }
    if (datagram.empty() || inet_pton(AF_INET, argv[2], &to.sin_addr) != 1 || seconds <= 0 || rate <= 0 ||
        (forged && (first.s_addr == 0 || last.s_addr == 0 || ntohl(first.s_addr) > ntohl(last.s_addr))))
    {
        std::fprintf(stderr, "qlnet_flood: bad arguments\n");
        return 2;
    }
    const int fd = forged ? socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)
                          : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
    {
        std::perror("qlnet_flood: socket");
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    const auto gap = std::chrono::nanoseconds(1000000000LL / rate);
    uint32_t source = ntohl(first.s_addr);
    unsigned long sent = 0;
    for (auto next = Clock::now(); Clock::now() < end && (count == 0 || sent < count); next += gap)
    {
        ssize_t n = 0;
        if (forged)
        {
            const std::vector<char> packet = ForgedDatagram(datagram, in_addr{htonl(source)}, to);
            n = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            source = source == ntohl(last.s_addr) ? ntohl(first.s_addr) : source + 1;
        }
        else
            n = sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        if (n > 0)
            ++sent;
        std::this_thread::sleep_until(next);
    }
    close(fd);
    std::printf("%lu\n", sent);
    return 0;
}
