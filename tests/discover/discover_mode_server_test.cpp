// The discover-mode server against real UDP sockets on loopback, with the module's clock in
// the test's hands: its life from Initialize to a second start, every end of discovery and
// what the host hears of it, and the reader's handling of each datagram.
#include "discover/client_entry.h"
#include "discover/srp_impl.h"
#include "tests/discover/server_test_util.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

namespace
{
using namespace rv::discover;
using namespace qltest;
using rv::SmartPtr;

using DiscoverModeServerTest = CServerFixture;

// ---- Life cycle ------------------------------------------------------------------------

TEST_F(DiscoverModeServerTest, StartNeedsInitialize)
{
    // Both arguments are given here, so the missing settings are the one thing left for Start to
    // refuse. The result is E_FAIL, while a null collection handed to Initialize is E_INVALIDARG.
    EXPECT_EQ(E_FAIL, m_server->Start(m_bindIP.Get(), m_callback.Get()));
    EXPECT_TRUE(m_trace->Contains("[Server] : Not Initialized", kError));
    EXPECT_FALSE(m_server->IsStarted());
    EXPECT_EQ(E_INVALIDARG, m_server->Initialize(nullptr));
}

TEST_F(DiscoverModeServerTest, StartWhileRunningChangesNothing)
{
    StartServer();
    SmartPtr<CRecordingCallback> second = CRecordingCallback::Create();
    // The second settings name another listen port, so a datagram that still arrives on the first
    // port shows which settings the running server uses.
    SmartPtr<zbLib::KVC> other = DiscoverySettings(FreePort(), m_peer.Port());
    EXPECT_EQ(S_OK, m_server->Initialize(other.Get()));
    EXPECT_TRUE(m_trace->Contains("[Server] : Already initialized", kWarning));
    // A null bind address is refused with E_INVALIDARG when a stopped server is started with these
    // kinds of settings. S_OK here means Start saw the running server and returned before using
    // its arguments.
    EXPECT_EQ(S_OK, m_server->Start(nullptr, second.Get()));
    EXPECT_TRUE(m_trace->Contains("[Server] : Server already started", kInfo));
    EXPECT_TRUE(m_server->IsStarted());

    // Still the first run's port, and the first callback hears of the end.
    Send(Bytes(8, 0));
    EXPECT_EQ(1u, m_server->ClientCount());
    ASSERT_EQ(S_OK, m_server->Stop());
    EXPECT_EQ(1u, m_callback->Errors().size());
    EXPECT_TRUE(second->Errors().empty());
}

TEST_F(DiscoverModeServerTest, StopReportsOneStoppedEnd)
{
    StartServer();
    EXPECT_TRUE(m_server->IsStarted());
    ASSERT_EQ(S_OK, m_server->Stop());
    EXPECT_FALSE(m_server->IsStarted());
    // The reports are read without waiting, so the callback must have been told by the time Stop
    // returns. A host may rely on hearing nothing new after that.
    const std::vector<ErrorReport> errors = m_callback->Errors();
    ASSERT_EQ(1u, errors.size());
    ExpectReport(errors[0], S_OK, kStopped);
    EXPECT_TRUE(m_trace->Contains("[Server] : Server has stopped", kInfo));

    EXPECT_EQ(S_OK, m_server->Stop()) << "a second stop has nothing to do";
    EXPECT_EQ(1u, m_callback->Errors().size());
}

TEST_F(DiscoverModeServerTest, AStoppedServerStartsAgainWithNewSettings)
{
    StartServer();
    Send(Bytes(8, 0));
    // The map has to hold an entry before the stop; otherwise the count of 0 after the restart
    // would prove nothing.
    ASSERT_EQ(1u, m_server->ClientCount());
    ASSERT_EQ(S_OK, m_server->Stop());

    // The end let the settings go: a start needs them again.
    EXPECT_EQ(E_FAIL, m_server->Start(m_bindIP.Get(), m_callback.Get()));
    m_listenPort = FreePort();
    m_settings = DiscoverySettings(m_listenPort, m_peer.Port());
    m_trace->Clear();
    StartServer();
    EXPECT_EQ(0u, m_server->ClientCount()) << "a new run starts with an empty client map";
    Send(Bytes(8, 0));
    EXPECT_EQ(1u, m_server->ClientCount()) << "listening on the new port";
    ASSERT_EQ(S_OK, m_server->Stop());
    // The same callback serves both runs and hears one end from each, which makes two reports in
    // all.
    EXPECT_EQ(2u, m_callback->Errors().size());
}

TEST_F(DiscoverModeServerTest, AFailedStartLeavesTheServerUninitialised)
{
    struct Case
    {
        const char* name;
        std::function<void(zbLib::KVC*)> spoil;
        bool withBindIP;
        HRESULT result;
    };
    // Each case breaks one thing in settings that otherwise work. Group 13 is one past the last
    // known group, 12, and 70000 is above 65535, the largest UDP port. The last case leaves the
    // settings alone and passes no bind address while sender binding is on.
    const Case cases[] = {
        {"unknown SRP group", [](zbLib::KVC* s) { s->SetDWORD(eDMSettings_SRPIndex, 13); }, true,
         HRESULT_SRP_UNKNOWN_GROUP},
        {"no listen port", [](zbLib::KVC* s) { s->Remove(eDMSettings_ListenPort); }, true, E_FAIL},
        {"no read buffer", [](zbLib::KVC* s) { s->Remove(eDMSettings_ReadBuffer); }, true, E_FAIL},
        {"port out of range", [](zbLib::KVC* s) { s->SetDWORD(eDMSettings_ListenPort, 70000); }, true,
         E_INVALIDARG},
        {"sender bound to no address", [](zbLib::KVC*) {}, false, E_INVALIDARG},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SmartPtr<zbLib::KVC> bad = DiscoverySettings(m_listenPort, m_peer.Port());
        c.spoil(bad.Get());
        // Initialize takes even spoiled settings; it is Start that checks them. Every round uses
        // the same server, so a failed start must let its settings go. If the first round's were
        // kept, the second would report the unknown group again instead of E_FAIL.
        ASSERT_EQ(S_OK, m_server->Initialize(bad.Get()));
        EXPECT_EQ(c.result, m_server->Start(c.withBindIP ? m_bindIP.Get() : nullptr, m_callback.Get()));
        EXPECT_FALSE(m_server->IsStarted());
        EXPECT_TRUE(m_callback->Errors().empty()) << "a refused start is told by its result";
    }
    // The next Initialize is not "already initialized": its settings are the ones used.
    m_trace->Clear();
    StartServer();
    EXPECT_FALSE(m_trace->Contains("Already initialized"));
    Send(Bytes(8, 0));
    EXPECT_EQ(1u, m_server->ClientCount());
}

TEST_F(DiscoverModeServerTest, WithoutSenderBindingTheServerListensOnAnyAddress)
{
    // With sender binding off, Start accepts the null address that it refuses with E_INVALIDARG
    // when binding is on. The subnet check is turned off too, so that the entry below depends on
    // listening alone.
    ASSERT_TRUE(m_settings->SetBool(eDMSettings_BindSenderIP, false));
    ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_CheckSameSubnet, 0));
    ASSERT_EQ(S_OK, m_server->Initialize(m_settings.Get()));
    ASSERT_EQ(S_OK, m_server->Start(nullptr, m_callback.Get()));
    // Start returns before the reader has bound its socket, so the test waits for the trace line.
    // A datagram sent earlier could find no listener.
    ASSERT_TRUE(WaitFor([this] { return m_trace->Contains("Listen binding to IP [INADDR_ANY]"); }));
    Send(Bytes(8, 0));
    EXPECT_EQ(1u, m_server->ClientCount());
}

TEST_F(DiscoverModeServerTest, BoundToNoAddressTheMachinesOwnAddressesSayWhatIsOwnAndWhatIsNear)
{
    // What a host gets that starts discovery on no address with the defaults: the same-subnet
    // check on, and no list of local addresses.
    ASSERT_TRUE(m_settings->SetBool(eDMSettings_BindSenderIP, false));
    m_settings->Remove(eDMSettings_LocalIPList);
    ASSERT_EQ(S_OK, m_server->Initialize(m_settings.Get()));
    ASSERT_EQ(S_OK, m_server->Start(nullptr, m_callback.Get()));
    ASSERT_TRUE(WaitFor([this] { return m_trace->Contains("Server has successfully started"); }));

    // A peer on the network of the loopback interface's 127.0.0.1 is heard and its datagram
    // processed (this one does not parse, and counts as bad).
    Send(Bytes(8, 0));
    SmartPtr<rv::CSyncKeyValueCollection> peer = m_server->Entry(L"127.0.0.2");
    ASSERT_TRUE(peer);
    // The entry is stored before its datagram has been judged, so the count is polled. KvcGetDword
    // may also find no count yet, which simply means another round of waiting.
    EXPECT_TRUE(WaitFor(
        [&]
        {
            DWORD bad = 0;
            return rv::KvcGetDword(peer.Get(), eClientEntry_BadPackets, &bad) && bad == 1;
        }));
    EXPECT_FALSE(m_trace->Contains("non-link-local"));

    struct Case
    {
        const char* from;
        const char* trace;
    };
    const Case cases[] = {
        {"127.0.1.5",
         "Dropping non-link-local packet from IP [127.0.1.5]. No address of this machine is on its "
         "network"},
        {"127.0.0.1", "[Server] : Ignoring own packet from [127.0.0.1]"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.from);
        CUdpEndpoint sender(c.from);
        Send(Bytes(8, 0), &sender);
        EXPECT_TRUE(m_trace->Contains(c.trace));
        const std::string from(c.from);
        // Widening the text char by char is enough because a dotted address is plain ASCII. A
        // dropped sender must leave no entry behind, so the peer's remains the single one counted
        // after the loop.
        EXPECT_FALSE(m_server->Entry(std::wstring(from.begin(), from.end()).c_str()));
    }
    EXPECT_EQ(1u, m_server->ClientCount());
    EXPECT_FALSE(m_trace->Contains("Failed to get local ip list")) << "no list of local addresses is needed";
    EXPECT_FALSE(m_trace->Contains("Failed to check own packet"));
}

TEST_F(DiscoverModeServerTest, ThePlaintextPasswordIsWipedWhenTheSettingsGo)
{
    // Settings are let go on two paths, after a refused start and at the end of a run, and the
    // password has to be wiped on both.
    for (bool refused : {false, true})
    {
        SCOPED_TRACE(refused ? "refused start" : "stopped run");
        m_settings = DiscoverySettings(m_listenPort, m_peer.Port());
        // The test keeps its own reference to the string. It can then look into the same buffer
        // after the settings have dropped theirs.
        SmartPtr<zbLib::IString> password;
        ASSERT_EQ(BRX_S_OK, zbLib::CreateString(L"correct horse", password.GetAddressOf()));
        ASSERT_TRUE(m_settings->SetObject(eDMSettings_Password, password.Get()));
        if (refused)
        {
            ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_SRPIndex, 99));
            ASSERT_EQ(S_OK, m_server->Initialize(m_settings.Get()));
            EXPECT_EQ(HRESULT_SRP_UNKNOWN_GROUP, m_server->Start(m_bindIP.Get(), m_callback.Get()));
        }
        else
        {
            StartServer();
            ASSERT_EQ(S_OK, m_server->Stop());
        }
        EXPECT_FALSE(m_settings->Exists(eDMSettings_Password));
        const DWORD length = password->GetLength();
        // The text has 13 characters. The length is asserted first because all_of is true for an
        // empty range, so a string cut to length 0 would pass the check below without any
        // character having been wiped.
        ASSERT_EQ(13u, length) << "wiped in place, not replaced";
        const wchar_t* text = password->GetBufferW();
        EXPECT_TRUE(std::all_of(text, text + length, [](wchar_t c) { return c == 0; }));
    }
}

// ---- The ends of discovery ---------------------------------------------------------------

TEST_F(DiscoverModeServerTest, EveryEndIsReportedAndLeavesTheServerReadyToStartAgain)
{
    struct Case
    {
        const char* name;
        std::function<void()> end;
        DWORD result;
        DWORD detail;
    };
    // The time-out case moves the clock by 1,800,001 ms, one past 1800 seconds. The receive
    // failure differs from it in both values: the result is E_FAIL and the detail is kStopped.
    const Case cases[] = {
        {"stop", [this] { EXPECT_EQ(S_OK, m_server->Stop()); }, S_OK, kStopped},
        {"time-out", [this] { m_clock.AdvanceMs(1800 * 1000 + 1); }, S_OK, kTimedOut},
        {"receive failure",
         [this]
         {
             // The failure is armed before the datagram is sent. In the other order the reader
             // could take the datagram normally and then have nothing left to fail on.
             m_server->failNextReceive = WSAECONNRESET;
             m_peer.SendTo(Bytes(8, 0), V4("127.0.0.1", m_listenPort));
         },
         static_cast<DWORD>(E_FAIL), kStopped},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new callback for each round keeps the reports apart, so the count of one below belongs
        // to this end alone.
        m_callback = CRecordingCallback::Create();
        m_settings = DiscoverySettings(m_listenPort, m_peer.Port());
        m_trace->Clear();
        StartServer();
        c.end();
        const std::vector<ErrorReport> errors = m_callback->WaitErrors(1);
        ASSERT_EQ(1u, errors.size());
        ExpectReport(errors[0], c.result, c.detail);
        // The report can arrive while the server still counts as started. Without this wait the
        // Start below could meet a running server and return S_OK instead of E_FAIL.
        ASSERT_TRUE(WaitFor([this] { return !m_server->IsStarted(); }));
        EXPECT_EQ(E_FAIL, m_server->Start(m_bindIP.Get(), m_callback.Get())) << "settings were let go";
        EXPECT_EQ(S_OK, m_server->Stop());
    }
}

TEST_F(DiscoverModeServerTest, APortInUseIsAFailedStartUpWithItsCode)
{
    {
        // The squatter holds the port until the end of this block. Its destructor frees the port
        // for the clean start that follows.
        CUdpEndpoint squatter("127.0.0.1", m_listenPort);
        ASSERT_EQ(S_OK, m_server->Initialize(m_settings.Get()));
        // Start succeeds although the port is taken, because binding happens later on the reader's
        // thread. The host learns of the failure through its callback.
        ASSERT_EQ(S_OK, m_server->Start(m_bindIP.Get(), m_callback.Get()));
        const std::vector<ErrorReport> errors = m_callback->WaitErrors(1);
        ASSERT_EQ(1u, errors.size());
        // The detail is the Winsock error as an HRESULT: 10048 is 0x2740, and 0x8007 in front
        // marks a failed Win32 code. The trace below shows the same error in decimal.
        ExpectReport(errors[0], static_cast<DWORD>(E_FAIL), 0x80072740);
        EXPECT_TRUE(m_trace->Contains("[Server] : Failed to bind: 10048", kError));
        ASSERT_TRUE(WaitFor([this] { return !m_server->IsStarted(); }));
    }
    // The port is free again: the same settings start cleanly.
    m_settings = DiscoverySettings(m_listenPort, m_peer.Port());
    m_trace->Clear();
    StartServer();
    Send(Bytes(8, 0));
    EXPECT_EQ(1u, m_server->ClientCount());
}

TEST_F(DiscoverModeServerTest, AMachineNotSetUpFailsItsStartUpWithTheCause)
{
    // No configuration and no credential: the reader cannot take the machine's identity.
    CScopedStateDir fresh;
    // Initialize and Start both succeed on a machine that is not set up, since the identity is
    // read by the reader. The failure therefore comes as a report and not as a result of Start.
    ASSERT_EQ(S_OK, m_server->Initialize(m_settings.Get()));
    ASSERT_EQ(S_OK, m_server->Start(m_bindIP.Get(), m_callback.Get()));
    const std::vector<ErrorReport> errors = m_callback->WaitErrors(1);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(static_cast<DWORD>(E_FAIL), errors[0].result);
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(errors[0].detail)));
    char cause[64];
    // The expected line is built from the reported detail, so the trace and the report must carry
    // the same code, whichever code that is.
    std::snprintf(cause, sizeof cause, "Failed to cache initial setup info: %08X", errors[0].detail);
    EXPECT_TRUE(m_trace->Contains(cause, kError)) << "the report carries the failure itself";
    ASSERT_TRUE(WaitFor([this] { return !m_server->IsStarted(); }));
    EXPECT_FALSE(m_trace->Contains("Listen binding")) << "nothing after the failed step";
    EXPECT_EQ(E_FAIL, m_server->Start(m_bindIP.Get(), m_callback.Get()));
}

TEST_F(DiscoverModeServerTest, TheDeadlineFollowsTheMonotonicClockOnly)
{
    ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_Timeout, 30));
    StartServer();
    // A year of wall-clock change (or a change of daylight saving time) is no time passed.
    m_clock.AdvanceWallClock(365 * 86400);
    // Together with the step below this checks the edge: at 30,000 ms the run goes on, and at
    // 30,001 ms it ends. The time-out counts once more than 30 seconds have passed.
    m_clock.AdvanceMs(30 * 1000);
    // That nothing happens cannot be waited for as an event. The real pause gives the reader time
    // to end the run too early if it would.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(m_server->IsStarted()) << "the deadline itself has not passed";
    EXPECT_TRUE(m_callback->Errors().empty());
    m_clock.AdvanceMs(1);
    const std::vector<ErrorReport> errors = m_callback->WaitErrors(1);
    ASSERT_EQ(1u, errors.size());
    ExpectReport(errors[0], S_OK, kTimedOut);
    EXPECT_TRUE(m_trace->Contains("Timeout reached.  Exiting Listening Thread.", kInfo));
}

// ---- Stop and release from the host's callbacks --------------------------------------------

TEST_F(DiscoverModeServerTest, StopFromTheCallbackIsAnErrorNotADeadlock)
{
    // The promise carries the result of Stop from the reader's thread to the test. Expectations
    // are then checked here and not inside the callback.
    std::promise<HRESULT> fromCallback;
    CTestServer* server = m_server.Get();
    m_callback->OnNextError([&] { fromCallback.set_value(server->Stop()); });
    StartServer();
    m_clock.AdvanceMs(1800 * 1000 + 1);
    std::future<HRESULT> result = fromCallback.get_future();
    // A Stop that waited for the reader from the reader's own thread would never return. The limit
    // of five seconds turns such a deadlock into a failed test instead of a hang.
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(HRESULT_STOP_FROM_CALLBACK, result.get());
    // Stop from the test's own thread is allowed and finds a run that is ending or has ended. It
    // adds no second report, so the callback still holds the one from the time-out.
    EXPECT_EQ(S_OK, m_server->Stop());
    EXPECT_FALSE(m_server->IsStarted());
    EXPECT_EQ(1u, m_callback->Errors().size());
}

TEST_F(DiscoverModeServerTest, TheHostMayLetGoOfTheServerInItsCallback)
{
    // The fixture's server is part of this count, so before - 1 is reached once the server itself
    // is gone along with everything its run created.
    const int before = LiveObjects();
    StartServer();
    // The host's only reference goes to the callback, which drops it on the reader's thread.
    SmartPtr<CTestServer> handed = std::move(m_server);
    m_callback->OnNextError([&handed] { handed.SmartPtrRelease(); });
    // The server is kept running by its reader alone; a stop comes from the time-out.
    m_clock.AdvanceMs(1800 * 1000 + 1);
    ASSERT_EQ(1u, m_callback->WaitErrors(1).size());
    EXPECT_TRUE(WaitFor([&] { return LiveObjects() == before - 1; }))
        << "the server went on its own thread once its reader finished";
}

TEST_F(DiscoverModeServerTest, LettingGoOfTheLastReferenceEndsDiscovery)
{
    const int before = LiveObjects();
    StartServer();
    // No Stop is called. The reader still holds a reference of its own, so dropping the host's
    // last one must by itself tell the reader to end, with the same report a Stop gives.
    m_server.SmartPtrRelease();
    const std::vector<ErrorReport> errors = m_callback->WaitErrors(1);
    ASSERT_EQ(1u, errors.size());
    ExpectReport(errors[0], S_OK, kStopped);
    EXPECT_TRUE(WaitFor([&] { return LiveObjects() == before - 1; }));
}

TEST_F(DiscoverModeServerTest, TwoLastReferencesLetGoAtOnceEndDiscovery)
{
    // The race is between two releases: many rounds, each with its two releases started together.
    constexpr int kRounds = 200;
    // The fixture's server goes first, so that the count taken next includes no server and each
    // round can be expected to return exactly to it.
    m_server.SmartPtrRelease();
    const int before = LiveObjects();
    for (int round = 0; round < kRounds; ++round)
    {
        SmartPtr<CRecordingCallback> callback = CRecordingCallback::Create();
        SmartPtr<zbLib::KVC> settings = DiscoverySettings(m_listenPort, m_peer.Port());
        SmartPtr<CTestServer> first = CTestServer::Create();
        // The plain pointer is kept for the rescue below, when both smart pointers have been
        // emptied.
        CTestServer* server = first.Get();
        ASSERT_EQ(S_OK, server->Initialize(settings.Get()));
        ASSERT_EQ(S_OK, server->Start(m_bindIP.Get(), callback.Get()));
        SmartPtr<CTestServer> second(server);
        std::atomic<int> ready{0};
        const auto letGo = [&ready](SmartPtr<CTestServer>& held)
        {
            ready.fetch_add(1);
            // Each thread spins until both have arrived. Sleeping or blocking here would spread
            // the two releases apart and make the race much rarer.
            while (ready.load() < 2)
            {
            }
            held.SmartPtrRelease();
        };
        std::thread a(letGo, std::ref(first));
        std::thread b(letGo, std::ref(second));
        a.join();
        b.join();
        // Only the reader holds the server now; unless it was told to end, it runs on.
        if (callback->WaitErrors(1).size() != 1)
        {
            // With no report the reader is still running and still holds the server, so the
            // pointer is valid. Stopping it keeps the thread from outliving the failed test.
            SmartPtr<CTestServer> rescue(server);
            rescue->Stop();
            FAIL() << "discovery ran on after its last reference went, round " << round;
        }
        ExpectReport(callback->Errors()[0], S_OK, kStopped);
        // The callback and the settings were created after the count was taken. They have to go
        // before the comparison, or the number of live objects could not come back to it.
        callback.SmartPtrRelease();
        settings.SmartPtrRelease();
        // Gone on its own thread, and its port free for the next round.
        ASSERT_TRUE(WaitFor([&] { return LiveObjects() == before; })) << "round " << round;
    }
}

// ---- Datagrams -------------------------------------------------------------------------------

TEST_F(DiscoverModeServerTest, AnOversizedDatagramIsDroppedAndTheLoopGoesOn)
{
    StartServer();
    // At 513 bytes the datagram is one byte over the buffer of 512. The next one fills the buffer
    // exactly and must be taken, which also shows that the reader went on after the drop.
    Send(Bytes(513, 0));
    EXPECT_TRUE(m_trace->Contains("Received packet that was too large! (max buffer: 512)", kWarning));
    EXPECT_EQ(0u, m_server->ClientCount());
    Send(Bytes(512, 0));
    EXPECT_TRUE(m_trace->Contains("Received 512 bytes from 127.0.0.2", kInfo));
    EXPECT_EQ(1u, m_server->ClientCount());
    EXPECT_TRUE(m_server->IsStarted());
}

TEST_F(DiscoverModeServerTest, TheReadBufferFitsTheLargeGroupsWhateverReadBufferSays)
{
    ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_SRPIndex, 10));
    StartServer();
    EXPECT_TRUE(m_trace->Contains("ReadBuffer raised to", kInfo));
    // These 600 bytes would be dropped as too large by a buffer of 512, so their arrival shows
    // that the raised size is the one in use.
    Send(Bytes(600, 0));
    EXPECT_TRUE(m_trace->Contains("Received 600 bytes from 127.0.0.2", kInfo));
    EXPECT_FALSE(m_trace->Contains("too large"));
}

TEST_F(DiscoverModeServerTest, OwnDatagramsAreDroppedUnlessTheyAreWanted)
{
    for (bool ignore : {true, false})
    {
        SCOPED_TRACE(ignore ? "ignored" : "wanted");
        m_settings = DiscoverySettings(m_listenPort, m_peer.Port());
        ASSERT_TRUE(m_settings->SetBool(eDMSettings_IgnoreOwnPackets, ignore));
        m_trace->Clear();
        StartServer();
        CUdpEndpoint self("127.0.0.1");
        Send(Bytes(8, 0), &self);
        // Comparing with the flag checks both rounds in one line: the trace must be there when own
        // datagrams are ignored and absent when they are wanted.
        EXPECT_EQ(ignore, m_trace->Contains("[Server] : Ignoring own packet from [127.0.0.1]", kInfo));
        EXPECT_EQ(ignore ? 0u : 1u, m_server->ClientCount());
        // The run has to end before the next round. A server still running would keep its old
        // settings and answer Initialize with S_OK all the same.
        ASSERT_EQ(S_OK, m_server->Stop());
    }
}

TEST_F(DiscoverModeServerTest, SendersOfOtherNetworksGetNoEntryWhileTheCheckIsOn)
{
    CUdpEndpoint stranger("127.0.1.5");
    for (DWORD check : {1u, 0u})
    {
        SCOPED_TRACE(check);
        m_settings = DiscoverySettings(m_listenPort, m_peer.Port());
        ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_CheckSameSubnet, check));
        m_trace->Clear();
        StartServer();
        Send(Bytes(8, 0), &stranger);
        // One stranger is tried under both settings. With the check on it is traced and gets no
        // entry; with the check off there is no such trace and it is entered like a near peer.
        EXPECT_EQ(check != 0,
                  m_trace->Contains("Dropping non-link-local packet from IP [127.0.1.5]. Server is "
                                    "bound to IP [127.0.0.1]",
                                    kWarning));
        EXPECT_EQ(check != 0 ? 0u : 1u, m_server->ClientCount());
        ASSERT_EQ(S_OK, m_server->Stop());
    }
}

TEST_F(DiscoverModeServerTest, ABanOutlivesSilenceForItsTimeAndEndsWithTheRun)
{
    StartServer();
    // The clock stands still: every datagram falls in one throttle window.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(m_peer.SendTo(Bytes(8, 0), V4("127.0.0.1", m_listenPort)));
    // Being received is not yet being handled, so the test also waits for the traces. Of the 30
    // datagrams 7 are dropped under the ban, which leaves 23 that got past the ban check.
    ASSERT_TRUE(WaitFor([this] { return m_server->received.load() == 30; }));
    ASSERT_TRUE(WaitFor([this] { return m_trace->Count("Dropping packet") == 7; }));
    EXPECT_EQ(1u,
              m_trace->Count("BANNING IP [127.0.0.2].  dwThrottlePacketCount [21] dwThrottleThreshold [20]"));

    // The clock stood still during the burst, so the start of the ban is known exactly. This step
    // stops 1 ms short of its end, and the eighth drop shows that it still holds.
    m_clock.AdvanceMs(kFirstBanSeconds * 1000 - 1);
    Send(Bytes(8, 0));
    EXPECT_EQ(8u, m_trace->Count("[Server] : Client [127.0.0.2] is BANNED. Dropping packet", kInfo));
    // Its time is up: the sender is heard again, as a new one.
    m_clock.AdvanceMs(1);
    // The datagram dropped a moment ago did not prolong the ban: 1 ms later the sender is heard,
    // and the number of drops stays at 8.
    Send(Bytes(8, 0));
    EXPECT_EQ(8u, m_trace->Count("is BANNED. Dropping packet"));
    EXPECT_TRUE(m_trace->Contains("The ban of client [127.0.0.2] has ended; its counts start afresh", kInfo));
    // The start value of 99 cannot be mistaken for the expected 0, so a read that left the
    // variable untouched would show.
    DWORD count = 99;
    EXPECT_TRUE(rv::KvcGetDword(m_server->Entry(L"127.0.0.2").Get(), eClientEntry_ThrottleCount, &count));
    EXPECT_EQ(0u, count) << "a new throttle window";

    ASSERT_EQ(S_OK, m_server->Stop());
    m_settings = DiscoverySettings(m_listenPort, m_peer.Port());
    m_trace->Clear();
    StartServer();
    Send(Bytes(8, 0));
    EXPECT_FALSE(m_trace->Contains("BANNED"));
    bool banned = false;
    SmartPtr<rv::CSyncKeyValueCollection> entry = m_server->Entry(L"127.0.0.2");
    ASSERT_TRUE(entry);
    // Either a missing flag or one stored as false means that the sender is not banned.
    EXPECT_FALSE(rv::KvcGetBool(entry.Get(), 8, &banned) && banned);
}
} // namespace
