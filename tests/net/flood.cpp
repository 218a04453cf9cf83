// qlnet_flood: sends one datagram over and over, as a misbehaving machine would, from the
// namespace it runs in (broadcast allowed) until it is stopped or its time is up.
//
//     qlnet_flood <datagram file> <destination IPv4> <port> <seconds> <datagrams per second>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 6)
    {
        std::fprintf(stderr,
                     "usage: qlnet_flood <datagram file> <destination IPv4> <port> <seconds> <rate>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> datagram((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    const int seconds = std::atoi(argv[4]);
    const int rate = std::atoi(argv[5]);
    if (datagram.empty() || inet_pton(AF_INET, argv[2], &to.sin_addr) != 1 || seconds <= 0 || rate <= 0)
    {
        std::fprintf(stderr, "qlnet_flood: bad arguments\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
    {
        std::perror("qlnet_flood: socket");
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    const auto gap = std::chrono::microseconds(1000000 / rate);
    unsigned long sent = 0;
    for (auto next = Clock::now(); Clock::now() < end; next += gap)
    {
        if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0)
            ++sent;
        std::this_thread::sleep_until(next);
    }
    close(fd);
    std::printf("%lu\n", sent);
    return 0;
}
