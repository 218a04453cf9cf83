// Floods of datagrams from many sources: the client map stays bounded, and so does memory.
// Sources that cannot be sent from on loopback are given to the reader at the point where it
// hands a received datagram on, with the datagram itself crossing a real socket.
#include "tests/discover/server_test_util.h"
#include "tests/support/live_object_fixture.h"

#include <cstdio>

namespace
{
using namespace rv::discover;
using namespace qltest;
using rv::SmartPtr;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed blocks out of use for a while, which shows as resident memory.
constexpr size_t kAllowedGrowth = 256u << 20;
#else
constexpr size_t kAllowedGrowth = 32u << 20;
#endif

class ClientMapFloodTest : public CServerFixture
{
protected:
    void SetUp() override
    {
        CServerFixture::SetUp();
        // A hundred thousand trace lines would be the growth measured.
        zbLib::SetTraceSink(nullptr, zbLib::TraceLevel::Error);
    }

    // Every datagram the reader takes is given the next source of the generator.
    void StartServer(std::function<DWORD(uint64_t)> source)
    {
        m_server->rewriteSource = [source = std::move(source), n = uint64_t{0}](sockaddr_in* from) mutable
        { from->sin_addr.s_addr = htonl(source(n++)); };
        ASSERT_EQ(S_OK, m_server->Initialize(m_settings.Get()));
        ASSERT_EQ(S_OK, m_server->Start(m_bindIP.Get(), m_callback.Get()));
        // The socket is bound once a datagram gets through.
        const sockaddr_in to = V4("127.0.0.1", m_listenPort);
        ASSERT_TRUE(WaitFor(
            [&]
            {
                m_peer.SendTo(Bytes(8, 0xEE), to);
                return WaitFor([this] { return m_server->received.load() > 0; }, 20);
            }));
    }

    // Sends count small datagrams in steps the socket's queue can hold, each step taken by
    // the reader before the next is sent.
    void Flood(uint64_t count)
    {
        const Bytes junk(8, 0xEE);
        const sockaddr_in to = V4("127.0.0.1", m_listenPort);
        uint64_t sent = 0;
        while (sent < count)
        {
            const uint64_t step = std::min<uint64_t>(64, count - sent);
            const uint64_t target = m_server->received.load() + step;
            for (uint64_t i = 0; i < step; ++i)
                ASSERT_TRUE(m_peer.SendTo(junk, to));
            sent += step;
            ASSERT_TRUE(WaitFor([&] { return m_server->received.load() >= target; }, 10000))
                << "the reader took " << m_server->received.load() << " of " << sent;
        }
    }

    static void Print(const char* what, size_t before, size_t after)
    {
        std::printf("%s: resident %zu KiB before, %zu KiB after (%+lld KiB)\n", what, before >> 10,
                    after >> 10, (static_cast<long long>(after) - static_cast<long long>(before)) / 1024);
    }
};

TEST_F(ClientMapFloodTest, SpoofedSourcesOfOtherNetworksLeaveTheMapEmpty)
{
    // 10.0.0.0/8, nowhere near the server's 127.0.0.0/24.
    StartServer([](uint64_t n) { return 0x0A000000u | static_cast<DWORD>(n & 0xFFFFFF); });
    Flood(5000);
    const size_t before = ResidentBytes();
    Flood(100000);
    const size_t after = ResidentBytes();
    Print("100000 datagrams from other networks", before, after);
    EXPECT_EQ(0u, m_server->ClientCount());
    EXPECT_LT(after, before + kAllowedGrowth);
    EXPECT_TRUE(m_server->IsStarted());
}

TEST_F(ClientMapFloodTest, WithTheCheckOffTheMapStopsAtItsCap)
{
    ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_CheckSameSubnet, 0));
    // 10.0.0.0 on: a new source for every datagram.
    StartServer([](uint64_t n) { return 0x0A000000u | static_cast<DWORD>(n); });
    Flood(kMaxClientEntries);
    // The last datagram taken is handled a moment later.
    ASSERT_TRUE(WaitFor([this] { return m_server->ClientCount() == kMaxClientEntries; }));
    const size_t before = ResidentBytes();
    Flood(10000);
    const size_t after = ResidentBytes();
    Print("10000 sources with the subnet check off", before, after);
    // The most recent sources hold the map; the first have gone.
    EXPECT_TRUE(WaitFor([this] { return m_server->Entry(L"10.0.43.15").Get() != nullptr; }))
        << "one of the most recent sources";
    EXPECT_EQ(kMaxClientEntries, m_server->ClientCount());
    EXPECT_LT(after, before + kAllowedGrowth);
    EXPECT_FALSE(m_server->Entry(L"10.0.0.0"));
}
} // namespace
