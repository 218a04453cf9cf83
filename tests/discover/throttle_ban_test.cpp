// The throttle and ban rule of the client entries, step by step on the injected clock, and
// the own-packet filter over the wire.
#include "discover/client_entry.h"
#include "tests/discover/server_test_util.h"
#include "tests/support/live_object_fixture.h"

#include <cstring>
#include <iterator>
#include <string>

namespace
{
using namespace rv::discover;
using namespace qltest;
using rv::CSyncKeyValueCollection;
using rv::SmartPtr;

constexpr DWORD kBannedKey = 8;

struct Step
{
    uint64_t advanceMs;  // monotonic time before this datagram
    int64_t wallSeconds; // wall-clock change before this datagram
    bool goesOn;         // queued for processing
    bool bannedAfter;    // the entry's ban flag afterwards
};

struct ThrottleCase
{
    const char* name;
    DWORD threshold;
    DWORD duration;
    std::vector<Step> steps;
};

// n datagrams at the same instant that all go on without a ban.
std::vector<Step> Burst(size_t n)
{
    return std::vector<Step>(n, Step{0, 0, true, false});
}

std::vector<Step> Concat(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class ThrottleBanTest : public CLiveObjectFixture
{
protected:
    void TearDown() override
    {
        if (m_server)
            m_server->PostUnUnitServer();
        m_server.SmartPtrRelease();
        CLiveObjectFixture::TearDown();
    }

    // A server prepared for a run, its reader not started: the test is the reader.
    void Prepare(DWORD threshold, DWORD duration)
    {
        if (m_server)
            m_server->PostUnUnitServer();
        m_server = CTestServer::Create();
        SmartPtr<zbLib::KVC> settings = DiscoverySettings(FreePort(), FreePort());
        settings->SetBool(eDMSettings_BindSenderIP, false);
        settings->SetDWORD(eDMSettings_ThrottleThreshold, threshold);
        settings->SetDWORD(eDMSettings_ThrottleDuration, duration);
        ASSERT_EQ(S_OK, m_server->Initialize(settings.Get()));
        ASSERT_EQ(S_OK, m_server->InitServer());
    }

    SmartPtr<CSyncKeyValueCollection> NewEntry(const wchar_t* ip)
    {
        SmartPtr<CSyncKeyValueCollection> entry;
        EXPECT_EQ(S_OK, m_server->HandleClientEntry(ip, entry.GetAddressOf()));
        return entry;
    }

    static bool Banned(CSyncKeyValueCollection* entry)
    {
        bool banned = false;
        rv::KvcGetBool(entry, kBannedKey, &banned);
        return banned;
    }

    CScopedTestClock m_clock;
    SmartPtr<CTestServer> m_server;
};

TEST_F(ThrottleBanTest, ThrottleTable)
{
    const ThrottleCase cases[] = {
        // The 23rd datagram in a second finds 21 > 20, is banned and still goes on.
        {"defaults", 20, 1,
         Concat({Burst(22), {{0, 0, true, true}, {0, 0, false, true}, {5000, 0, false, true}}})},
        {"threshold 0 bans at the third",
         0,
         1,
         {{0, 0, true, false}, {0, 0, true, false}, {0, 0, true, true}, {0, 0, false, true}}},
        // A datagram a whole duration after the window's start opens a new one.
        {"windows renew", 2, 1,
         Concat({Burst(3),
                 {{999, 0, true, false}, {1, 0, true, false}},
                 Burst(3),
                 {{0, 0, true, true}, {0, 0, false, true}}})},
        {"duration 0 never bans", 0, 0, Burst(50)},
        // A clock set forward an hour at every datagram opens no window...
        {"wall clock forward",
         1,
         1,
         {{0, 3600, true, false},
          {0, 3600, true, false},
          {0, 3600, true, false},
          {0, 3600, true, true},
          {0, 3600, false, true}}},
        // ...and one set back after a window opened (daylight saving) does not keep it open.
        {"wall clock back",
         2,
         1,
         {{0, 0, true, false},
          {2000, -3600, true, false},
          {2000, 0, true, false},
          {2000, 0, true, false},
          {2000, 0, true, false},
          {2000, 0, true, false}}},
    };
    for (const ThrottleCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Prepare(c.threshold, c.duration);
        SmartPtr<CSyncKeyValueCollection> entry = NewEntry(L"192.168.1.20");
        ASSERT_TRUE(entry);
        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            const Step& step = c.steps[i];
            m_clock.AdvanceMs(step.advanceMs);
            m_clock.AdvanceWallClock(step.wallSeconds);
            bool goesOn = !step.goesOn;
            ASSERT_EQ(S_OK, m_server->CheckThrottleBan(L"192.168.1.20", entry.Get(), &goesOn));
            EXPECT_EQ(step.goesOn, goesOn) << "datagram " << i + 1;
            EXPECT_EQ(step.bannedAfter, Banned(entry.Get())) << "datagram " << i + 1;
        }
    }
}

TEST_F(ThrottleBanTest, ThrottleTracesAndArguments)
{
    Prepare(0, 1);
    SmartPtr<CSyncKeyValueCollection> entry = NewEntry(L"192.168.1.20");
    bool goesOn = false;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(S_OK, m_server->CheckThrottleBan(L"192.168.1.20", entry.Get(), &goesOn));
    EXPECT_EQ(1u,
              m_trace->Count("BANNING IP [192.168.1.20].  dwThrottlePacketCount [1] dwThrottleThreshold [0]",
                             kInfo));
    EXPECT_EQ(1u, m_trace->Count("[Server] : Client [192.168.1.20] is BANNED. Dropping packet", kInfo));
    EXPECT_EQ(E_INVALIDARG, m_server->CheckThrottleBan(L"192.168.1.20", nullptr, &goesOn));
}

TEST_F(ThrottleBanTest, ABanFromThePairingChecksDropsTheNextDatagram)
{
    Prepare(20, 1);
    SmartPtr<CSyncKeyValueCollection> entry = NewEntry(L"192.168.1.20");
    bool goesOn = false;
    ASSERT_EQ(S_OK, m_server->CheckThrottleBan(L"192.168.1.20", entry.Get(), &goesOn));
    EXPECT_TRUE(goesOn) << "the first datagram of an address is never throttled";
    // The worker bans an address for bad packets or failed pairings through the same flag.
    ASSERT_TRUE(entry->SetBool(kBannedKey, true));
    ASSERT_EQ(S_OK, m_server->CheckThrottleBan(L"192.168.1.20", entry.Get(), &goesOn));
    EXPECT_FALSE(goesOn);
}

TEST_F(ThrottleBanTest, EachBanLastsTwiceTheOneBeforeUpToTheLongest)
{
    Prepare(0, 1);
    SmartPtr<CSyncKeyValueCollection> entry = NewEntry(L"192.168.1.20");
    const auto check = [&](bool goesOn, bool bannedAfter)
    {
        bool result = !goesOn;
        ASSERT_EQ(S_OK, m_server->CheckThrottleBan(L"192.168.1.20", entry.Get(), &result));
        EXPECT_EQ(goesOn, result);
        EXPECT_EQ(bannedAfter, Banned(entry.Get()));
    };
    check(true, false); // opens the window
    const DWORD lengths[] = {20, 40, 80, 160, 320, 600, 600};
    for (DWORD seconds : lengths)
    {
        SCOPED_TRACE(seconds);
        // Threshold 0: the third datagram of the window is banned, and still goes on.
        check(true, false);
        check(true, true);
        m_clock.AdvanceMs(static_cast<uint64_t>(seconds) * 1000 - 1);
        check(false, true);
        // A whole hour of wall-clock change is no time passed.
        m_clock.AdvanceWallClock(3600);
        check(false, true);
        m_clock.AdvanceMs(1);
        check(true, false); // the first datagram of a new window
    }
    EXPECT_EQ(std::size(lengths), m_trace->Count("has ended; its counts start afresh", kInfo));
}

TEST_F(ThrottleBanTest, AnEndedBanStartsTheSendersCountsAfresh)
{
    Prepare(20, 1);
    SmartPtr<CSyncKeyValueCollection> entry = NewEntry(L"192.168.1.20");
    bool goesOn = false;
    ASSERT_EQ(S_OK, m_server->CheckThrottleBan(L"192.168.1.20", entry.Get(), &goesOn));
    ASSERT_TRUE(entry->SetDWORD(eClientEntry_ThrottleCount, 15));
    // The pairing checks ban a sender past its bad-packet or failed-pairing limit.
    ASSERT_TRUE(entry->SetDWORD(eClientEntry_BadPackets, 101));
    ASSERT_TRUE(entry->SetDWORD(eClientEntry_FailedAuth, 411));
    ASSERT_TRUE(BanClient(entry.Get(), GetTickCount64()));
    ASSERT_EQ(S_OK, m_server->CheckThrottleBan(L"192.168.1.20", entry.Get(), &goesOn));
    EXPECT_FALSE(goesOn);

    m_clock.AdvanceMs(kFirstBanSeconds * 1000);
    ASSERT_EQ(S_OK, m_server->CheckThrottleBan(L"192.168.1.20", entry.Get(), &goesOn));
    EXPECT_TRUE(goesOn);
    EXPECT_FALSE(Banned(entry.Get()));
    for (DWORD key : {eClientEntry_ThrottleCount, eClientEntry_BadPackets, eClientEntry_FailedAuth})
    {
        DWORD value = 99;
        EXPECT_TRUE(rv::KvcGetDword(entry.Get(), key, &value));
        EXPECT_EQ(0u, value) << "key " << key;
    }
    QWORD windowStart = 0;
    EXPECT_TRUE(rv::KvcGetQword(entry.Get(), eClientEntry_ThrottleStart, &windowStart));
    EXPECT_EQ(GetTickCount64(), windowStart) << "a new throttle window from this datagram";
    EXPECT_FALSE(entry->Exists(eClientEntry_BanEnd));
    DWORD bans = 0;
    EXPECT_TRUE(rv::KvcGetDword(entry.Get(), eClientEntry_Bans, &bans));
    EXPECT_EQ(1u, bans) << "the next ban is a repeated one";
}

TEST_F(ThrottleBanTest, ABanByTheFlagAloneLastsFromWhenItIsSeen)
{
    Prepare(20, 1);
    SmartPtr<CSyncKeyValueCollection> entry = NewEntry(L"192.168.1.20");
    ASSERT_TRUE(entry->SetBool(kBannedKey, true));
    bool goesOn = true;
    ASSERT_EQ(S_OK, m_server->CheckThrottleBan(L"192.168.1.20", entry.Get(), &goesOn));
    EXPECT_FALSE(goesOn);
    m_clock.AdvanceMs(kFirstBanSeconds * 1000 - 1);
    ASSERT_EQ(S_OK, m_server->CheckThrottleBan(L"192.168.1.20", entry.Get(), &goesOn));
    EXPECT_FALSE(goesOn);
    m_clock.AdvanceMs(1);
    ASSERT_EQ(S_OK, m_server->CheckThrottleBan(L"192.168.1.20", entry.Get(), &goesOn));
    EXPECT_TRUE(goesOn);
}

TEST_F(ThrottleBanTest, ANewEntryHoldsItsAddressAndAFoundOneIsTheSame)
{
    Prepare(20, 1);
    SmartPtr<CSyncKeyValueCollection> entry = NewEntry(L"192.168.1.20");
    ASSERT_TRUE(entry);
    SmartPtr<zbLib::IString> ip;
    ASSERT_TRUE(rv::KvcGetString(entry.Get(), 0, ip.GetAddressOf()));
    EXPECT_STREQ(L"192.168.1.20", ip->GetStringW());
    EXPECT_TRUE(m_trace->Contains("[Server] : Creating new ClientEntry for IP 192.168.1.20", kInfo));
    SmartPtr<CSyncKeyValueCollection> again = NewEntry(L"192.168.1.20");
    EXPECT_EQ(entry.Get(), again.Get());
    EXPECT_TRUE(m_trace->Contains("Found an existing ClientEntry for IP 192.168.1.20", kInfo));
    EXPECT_EQ(1u, m_server->ClientCount());
}

TEST_F(ThrottleBanTest, AFullMapMakesRoomButNeverLiftsABan)
{
    Prepare(20, 1);
    std::vector<SmartPtr<CSyncKeyValueCollection>> banned;
    for (size_t i = 0; i < kMaxClientEntries; ++i)
    {
        const std::wstring ip = L"10.0." + std::to_wstring(i / 256) + L"." + std::to_wstring(i % 256);
        SmartPtr<CSyncKeyValueCollection> entry = NewEntry(ip.c_str());
        ASSERT_TRUE(entry);
        // Every address but the second is banned.
        if (i != 1)
            entry->SetBool(kBannedKey, true);
    }
    ASSERT_EQ(kMaxClientEntries, m_server->ClientCount());
    SmartPtr<CSyncKeyValueCollection> newcomer = NewEntry(L"10.9.9.9");
    ASSERT_TRUE(newcomer) << "the one entry that is not banned made room";
    EXPECT_EQ(kMaxClientEntries, m_server->ClientCount());
    EXPECT_FALSE(m_server->Entry(L"10.0.0.1"));
    EXPECT_TRUE(m_server->Entry(L"10.0.0.0")) << "a banned entry stays";
    newcomer->SetBool(kBannedKey, true);

    // Now all are banned: a new address gets no entry and its datagram is dropped.
    SmartPtr<CSyncKeyValueCollection> refused;
    EXPECT_EQ(S_FALSE, m_server->HandleClientEntry(L"10.9.9.10", refused.GetAddressOf()));
    EXPECT_FALSE(refused);
    EXPECT_EQ(kMaxClientEntries, m_server->ClientCount());
}

// ---- Own packets over the wire -----------------------------------------------------------

class OwnPacketTest : public CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        SetUpMachine();
    }
    void TearDown() override
    {
        if (m_server)
            m_server->Stop();
        m_server.SmartPtrRelease();
        CLiveObjectFixture::TearDown();
    }

    CScopedTestClock m_clock;
    SmartPtr<CTestServer> m_server;
};

TEST_F(OwnPacketTest, OwnPacketTable)
{
    struct Case
    {
        const char* sender;
        bool withLocalList;
        bool own;
        bool checkFails;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true, false},  // the bound address
        {"127.0.0.1", false, true, false}, // the bound address needs no list
        {"127.0.0.3", true, true, false},  // one of the local addresses
        {"127.0.0.2", true, false, false}, // a peer
        {"127.0.0.3", false, false, true}, // without the list a failed check: handled as foreign
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.sender) + (c.withLocalList ? " with" : " without") + " the local list");
        CUdpEndpoint peer("127.0.0.2");
        const WORD port = FreePort();
        SmartPtr<zbLib::KVC> settings = DiscoverySettings(port, peer.Port());
        if (c.withLocalList)
        {
            SmartPtr<zbLib::IVC> local = AddressList({L"127.0.0.1", L"::1", L"127.0.0.3"});
            settings->SetObject(eDMSettings_LocalIPList, local.Get());
        }
        else
            settings->Remove(eDMSettings_LocalIPList);
        SmartPtr<CRecordingCallback> callback = CRecordingCallback::Create();
        SmartPtr<IIPAddress> bindIP = Address(L"127.0.0.1");
        m_server = CTestServer::Create();
        m_trace->Clear();
        ASSERT_EQ(S_OK, m_server->Initialize(settings.Get()));
        ASSERT_EQ(S_OK, m_server->Start(bindIP.Get(), callback.Get()));
        ASSERT_TRUE(WaitFor([this] { return m_trace->Contains("Server has successfully started"); }));

        CUdpEndpoint sender(c.sender);
        ASSERT_TRUE(sender.SendTo(Bytes(8, 0), V4("127.0.0.1", port)));
        ASSERT_TRUE(WaitFor([this] { return m_server->received.load() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const std::wstring text(c.sender, c.sender + std::strlen(c.sender));
        EXPECT_EQ(!c.own, static_cast<bool>(m_server->Entry(text.c_str())));
        EXPECT_EQ(c.own,
                  m_trace->Contains("Ignoring own packet from [" + std::string(c.sender) + "]", kInfo));
        EXPECT_EQ(c.checkFails, m_trace->Contains("Failed to get local ip list from settings", kError));
        ASSERT_EQ(S_OK, m_server->Stop());
        m_server.SmartPtrRelease();
    }
}
} // namespace
