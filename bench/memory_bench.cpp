// What the connection road leaves in memory after a load, on loopback in one process (both
// sides count):
//   - large-echoes: concurrent synchronous echoes of large requests, the resident set at its
//     peak and once they are done and their connections closed;
//   - connect-rounds: rounds of connections set up and closed, and of handshakes refused for
//     an untrusted certificate, the resident set after each round; the growth per round is
//     taken from the end of the first round on, which fills the pools and caches once.
//
//     memory_bench [echoes [MiB [rounds [connects [refused]]]]]     (defaults 8 64 4 3000 500)
//
// Prints one line per measure on standard output, "<measure> <figure> MiB", and what is
// behind each on standard error.
#include "core/object_impl.h"
#include "ql/connection_context.h"
#include "tests/ql/exchange_test_support.h"
#include "tests/support/resident_memory.h"
#include "tests/support/temp_dir.h"

#include <malloc.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using namespace exchangetest;

constexpr QWORD kServerMac = 0x020000008C01ull;
constexpr QWORD kClientMac = 0x020000008D01ull;
constexpr double kMiB = 1024.0 * 1024.0;

double MiB(uint64_t bytes)
{
    return static_cast<double>(bytes) / kMiB;
}

int Argument(int argc, char** argv, int index, int fallback)
{
    return argc > index && std::atoi(argv[index]) > 0 ? std::atoi(argv[index]) : fallback;
}

// The resident set once what the load freed has had a moment to go back.
uint64_t Settled()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return qltest::ResidentBytes();
}
} // namespace

int main(int argc, char** argv)
{
    const int echoes = Argument(argc, argv, 1, 8);
    const int mib = Argument(argc, argv, 2, 64);
    const int rounds = Argument(argc, argv, 3, 4);
    const int connects = Argument(argc, argv, 4, 3000);
    const int refused = Argument(argc, argv, 5, 500);
    qltest::CScopedStateDir stateDir;
    CLoopbackManager manager;
    if (!manager.Ok())
    {
        std::fprintf(stderr, "the connection manager did not start\n");
        return 2;
    }
    SmartPtr<CEchoSink> echo = CEchoSink::Create();
    SmartPtr<CEchoSink> clientSink = CEchoSink::Create();
    const WORD port = FreeLoopbackPort();
    std::unique_ptr<CQLObjectBase> server = MakeNode(kServerMac, port);
    if (FAILED(manager->StartServer(server.get(), echo.Get())))
    {
        std::fprintf(stderr, "the server did not start\n");
        return 2;
    }
    const uint64_t start = Settled();

    // Concurrent echoes, each over a connection of its own. One machine connects to one
    // listener once (a newer connection ends the older one), so each has a server of its own.
    {
        std::vector<std::unique_ptr<CQLObjectBase>> servers;
        std::vector<std::unique_ptr<CQLObjectBase>> clients;
        for (int i = 0; i < echoes; ++i)
        {
            const WORD echoPort = FreeLoopbackPort();
            servers.push_back(MakeNode(kServerMac + 1 + static_cast<QWORD>(i), echoPort));
            if (FAILED(manager->StartServer(servers.back().get(), echo.Get())))
            {
                std::fprintf(stderr, "server %d did not start\n", i);
                return 2;
            }
            clients.push_back(MakeNode(kClientMac + static_cast<QWORD>(i), echoPort));
            if (FAILED(manager->StartClient(clients.back().get(), clientSink.Get())))
            {
                std::fprintf(stderr, "client %d did not connect\n", i);
                return 2;
            }
        }
        SmartPtr<zbLib::IMemory> input = Memory(Bytes(static_cast<size_t>(mib) * 1024 * 1024, 0x42));
        const uint64_t before = qltest::ResidentBytes();
        uint64_t peak = 0;
        {
            qltest::CResidentPeak sampler;
            std::vector<std::thread> threads;
            std::atomic<int> failed{0};
            for (int i = 0; i < echoes; ++i)
                threads.emplace_back(
                    [&, i]
                    {
                        SmartPtr<zbLib::IMemory> output;
                        const HRESULT hr = manager->SendClientData(clients[static_cast<size_t>(i)].get(),
                                                                   input.Get(), output.GetAddressOf());
                        if (FAILED(hr))
                            std::fprintf(stderr, "echo %d: 0x%08X\n", i, static_cast<unsigned>(hr));
                        if (FAILED(hr) || !output || output->GetSize() != input->GetSize())
                        {
                            failed.fetch_add(1);
                        }
                    });
            for (std::thread& thread : threads)
                thread.join();
            peak = sampler.Peak();
            if (failed.load() != 0)
            {
                std::fprintf(stderr, "%d echoes failed\n", failed.load());
                return 2;
            }
        }
        input.SmartPtrRelease();
        for (const auto& client : clients)
            manager->StopClient(client.get());
        for (const auto& echoServer : servers)
            manager->StopServer(echoServer.get());
        const uint64_t after = Settled();
        std::fprintf(stderr,
                     "large-echoes: %d x %d MiB: resident %.1f MiB at the start, %.1f MiB with the input, "
                     "peak %.1f MiB, %.1f MiB once done\n",
                     echoes, mib, MiB(start), MiB(before), MiB(peak), MiB(after));
        std::printf("large-echoes-peak %.1f MiB\n", MiB(peak - start));
        std::printf("large-echoes-left %.1f MiB\n", MiB(after > start ? after - start : 0));
        std::fflush(stdout);
    }

    // Rounds of connections and of refused handshakes.
    {
        const uint64_t base = Settled();
        tlstest::CTestIdentity stranger = tlstest::MakeTestIdentity();
        tlstest::CRawTlsConfig untrusted;
        untrusted.cert = stranger.cert.get();
        std::vector<uint64_t> after;
        for (int round = 0; round < rounds; ++round)
        {
            for (int i = 0; i < connects; ++i)
            {
                std::unique_ptr<CQLObjectBase> client = MakeNode(kClientMac + 100, port);
                if (FAILED(manager->StartClient(client.get(), clientSink.Get())))
                {
                    std::fprintf(stderr, "round %d: connect %d failed\n", round, i);
                    return 2;
                }
                manager->StopClient(client.get());
            }
            for (int i = 0; i < refused; ++i)
                if (tlstest::RunRawTlsClient(port, untrusted))
                {
                    std::fprintf(stderr, "round %d: an untrusted client was accepted\n", round);
                    return 2;
                }
            after.push_back(Settled());
            const struct mallinfo2 heap = mallinfo2();
            std::fprintf(
                stderr,
                "connect-rounds: round %d: %d connects, %d refused, resident %.1f MiB (allocated %.2f "
                "MiB, free in the heap %.2f MiB)\n",
                round + 1, connects, refused, MiB(after.back()), MiB(heap.uordblks), MiB(heap.fordblks));
        }
        const double perRound = after.size() > 1 ? (MiB(after.back()) - MiB(after.front())) /
                                                       static_cast<double>(after.size() - 1)
                                                 : 0;
        std::fprintf(stderr, "connect-rounds: %.1f MiB before the first round\n", MiB(base));
        std::printf("connect-rounds-growth-per-round %.2f MiB\n", perRound);
    }
    manager->StopServer(server.get());
    manager.Stop();
    return 0;
}
