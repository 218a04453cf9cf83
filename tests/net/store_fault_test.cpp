// A machine's state directory damaged file by file, as a user might find it: what qlctl and
// qlhost say about it (which file, what is wrong with it) and how they exit. Machines 1 and 2
// pair once through discovery; every case works on a copy of machine 1's state directory, and
// runs qlhost inside machine 1's namespace so that nothing it sends leaves the lab.
#include "tests/net/lab_host.h"
#include "tests/net/network_lab.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using qltest::CChildProgram;
using qltest::CLabHost;
using qltest::CNetworkLab;
using qltest::CTempDir;
using qltest::ProgramResult;
using namespace std::chrono_literals;

constexpr auto kPairingTime = 40s;
constexpr auto kCommandTime = 60s;

size_t Lines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Garbage(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 17) ^ (i >> 3));
    return bytes;
}

class StoreFaults : public ::testing::Test
{
public:
    static std::string Mac(int machine) { return s_lab->MacText(machine); }

protected:
    static void SetUpTestSuite()
    {
        s_lab = new CNetworkLab("sf", 46);
        if (!s_lab->Made())
            return;
        for (int machine : {1, 2})
        {
            if (!s_lab->AddMachine(machine))
                return;
            s_hosts.push_back(new CLabHost(*s_lab, machine));
        }
        for (CLabHost* host : s_hosts)
            if (!host->Configure(qltest::kLabPort, "the store suite's password"))
                return;
        s_ready = qltest::PairHosts(*s_lab, *s_hosts[0], *s_hosts[1], &s_pairingFailure);
    }

    static void TearDownTestSuite()
    {
        for (CLabHost* host : s_hosts)
            delete host;
        s_hosts.clear();
        delete s_lab;
        s_lab = nullptr;
    }

    void SetUp() override
    {
        if (!s_lab->Made())
            GTEST_SKIP() << qltest::kNoNamespaceRights;
        ASSERT_TRUE(s_ready) << "machines 1 and 2 did not pair: " << s_pairingFailure;
    }

    // A copy of paired machine 1's state directory, in a directory of the caller's.
    static void CopyMachineOne(const std::string& to)
    {
        std::filesystem::create_directories(to);
        std::filesystem::copy(s_hosts[0]->StateDir(), to, std::filesystem::copy_options::recursive);
        ::chmod(to.c_str(), 0700);
    }

    static ProgramResult Qlctl(const std::string& state, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {qltest::OutDir() + "/qlctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return qltest::RunProgram(argv, {{"QLMOD_STATE_DIR", state}}, std::string(), kCommandTime);
    }

    static qltest::Environment HostEnvironment(const std::string& state)
    {
        return {{"QLMOD_STATE_DIR", state}, {"QLMOD_LIBRARY", ""}};
    }

    static std::vector<std::string> InMachineOne(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {qltest::OutDir() + "/qlhost"};
        argv.insert(argv.end(), args.begin(), args.end());
        return s_lab->InMachine(1, argv);
    }

    // qlhost discover for a second, to its end.
    static ProgramResult Discover(const std::string& state)
    {
        return qltest::RunProgram(
            InMachineOne({"discover", "--adapter", CNetworkLab::kAdapter, "--timeout", "1"}),
            HostEnvironment(state), std::string(), kCommandTime);
    }

    // qlhost serve until it listens (then SIGINT) or until it ends by itself.
    static ProgramResult Serve(const std::string& state)
    {
        CTempDir files;
        CChildProgram serve;
        ProgramResult result;
        if (!serve.Start(InMachineOne({"serve", "--adapter", CNetworkLab::kAdapter}), HostEnvironment(state),
                         files.File("out"), files.File("err")))
            return result;
        const auto deadline = std::chrono::steady_clock::now() + kCommandTime;
        while (serve.Running() && std::chrono::steady_clock::now() < deadline &&
               qltest::ReadFile(files.File("out")).find("listening on") == std::string::npos)
            std::this_thread::sleep_for(20ms);
        if (serve.Running())
            serve.Signal(SIGINT);
        result.status = serve.Wait(30s);
        result.out = qltest::ReadFile(files.File("out"));
        result.err = qltest::ReadFile(files.File("err"));
        return result;
    }

    static CNetworkLab* s_lab;
    static std::vector<CLabHost*> s_hosts;
    static std::string s_pairingFailure;
    static bool s_ready;
};

CNetworkLab* StoreFaults::s_lab = nullptr;
std::vector<CLabHost*> StoreFaults::s_hosts;
std::string StoreFaults::s_pairingFailure;
bool StoreFaults::s_ready = false;

// What one command is expected to do: its exit code, the fragments its stderr holds (none: it
// writes nothing there) in as many lines, and what its stdout holds and lacks.
struct SOutcome
{
    int status;
    std::vector<std::string> err;
    std::string out;
    std::string outLacks;
};

void ExpectOutcome(const char* command, const SOutcome& expected, const ProgramResult& got)
{
    SCOPED_TRACE(command);
    EXPECT_EQ(expected.status, got.status) << "stderr: " << got.err << "stdout: " << got.out;
    if (expected.err.empty())
    {
        EXPECT_EQ("", got.err);
    }
    else
    {
        for (const std::string& fragment : expected.err)
            EXPECT_NE(std::string::npos, got.err.find(fragment)) << fragment << "\nin: " << got.err;
        EXPECT_EQ(expected.err.size(), Lines(got.err)) << got.err;
        EXPECT_EQ(std::string::npos, got.err.find("failure 0x")) << "a code without words: " << got.err;
    }
    if (!expected.out.empty())
    {
        EXPECT_NE(std::string::npos, got.out.find(expected.out)) << expected.out << "\nin: " << got.out;
    }
    if (!expected.outLacks.empty())
    {
        EXPECT_EQ(std::string::npos, got.out.find(expected.outLacks)) << got.out;
    }
}

// The MAC of machine 2 stands for itself in the table.
constexpr const char* kPeer = "<peer>";

std::string WithPeer(std::string text)
{
    const size_t at = text.find(kPeer);
    if (at != std::string::npos)
        text.replace(at, std::char_traits<char>::length(kPeer), StoreFaults::Mac(2));
    return text;
}

SOutcome WithPeer(SOutcome outcome)
{
    outcome.out = WithPeer(outcome.out);
    outcome.outLacks = WithPeer(outcome.outLacks);
    return outcome;
}

struct SFaultCase
{
    const char* name;
    std::function<void(const std::string& state)> damage;
    SOutcome trusted;
    SOutcome firewall;
    SOutcome discover;
    SOutcome serve;
};

constexpr const char* kLost = "warning: the settings store registry.db was lost (removed or emptied) while "
                              "machine.key and firewall.rules remain";
constexpr const char* kDamagedStore = "0x80070570 (the settings store registry.db is damaged";
constexpr const char* kRulesDamaged = "(the rule file is damaged: the firewall's rules in firewall.rules";

const SOutcome kTrustsPeer = {0, {}, kPeer, ""};
const SOutcome kAllowsPeer = {0, {}, kPeer, ""};
const SOutcome kDiscovers = {0, {}, "discovery ended: discovery timed out", ""};
const SOutcome kServes = {0, {}, "listening on", ""};

SOutcome SetupFails(const std::string& words)
{
    return {1, {"qlhost: the initial setup failed: " + words}, "", ""};
}

SOutcome TrustedFails(const std::string& words)
{
    return {1, {"qlctl: cannot read the trusted machines: " + words}, "", ""};
}

// A store that was lost: said once, the trust list empty, the rules let nobody in; qlhost then
// finds no port, which went with the store.
const SOutcome kLostTrusted = {0, {std::string("qlctl: ") + kLost}, "no trusted machines", ""};
const SOutcome kLostFirewall = {0, {std::string("qlctl: ") + kLost}, "Ravelink Block Rule", kPeer};
const SOutcome kLostDiscover = {
    1,
    {std::string("qlhost: ") + kLost, "qlhost: no port is set: set one with 'qlctl set-port PORT'"},
    "",
    ""};
const SOutcome kLostServe = {
    1,
    {std::string("qlhost: ") + kLost, "qlhost: no port is set: give --port or set one with 'qlctl set-port"},
    "",
    ""};

const std::vector<SFaultCase>& FaultCases()
{
    static const std::vector<SFaultCase> cases = {
        {"nothing damaged", [](const std::string&) {}, kTrustsPeer, kAllowsPeer, kDiscovers, kServes},
        {"registry.db emptied", [](const std::string& s) { WriteFile(s + "/registry.db", ""); }, kLostTrusted,
         kLostFirewall, kLostDiscover, kLostServe},
        {"registry.db missing", [](const std::string& s) { std::filesystem::remove(s + "/registry.db"); },
         kLostTrusted, kLostFirewall, kLostDiscover, kLostServe},
        {"registry.db garbage",
         [](const std::string& s) { WriteFile(s + "/registry.db", Garbage(20480)); },
         TrustedFails(kDamagedStore),
         kAllowsPeer,
         {1, {std::string("qlhost: cannot read the port: ") + kDamagedStore}, "", ""},
         {1, {std::string("qlhost: cannot read the port: ") + kDamagedStore}, "", ""}},
        {"registry.db truncated",
         [](const std::string& s) { std::filesystem::resize_file(s + "/registry.db", 8192); },
         TrustedFails(kDamagedStore),
         kAllowsPeer,
         {1, {std::string("qlhost: cannot read the port: ") + kDamagedStore}, "", ""},
         {1, {std::string("qlhost: cannot read the port: ") + kDamagedStore}, "", ""}},
        {"machine.key replaced", [](const std::string& s) { WriteFile(s + "/machine.key", Garbage(32)); },
         TrustedFails("0x80071771 (a protected value does not open with the machine key machine.key"),
         kAllowsPeer,
         SetupFails("0x80071771 (a protected value does not open with the machine key machine.key"),
         SetupFails("0x80071771 (a protected value does not open with the machine key machine.key")},
        {"machine.key cut short",
         [](const std::string& s) { std::filesystem::resize_file(s + "/machine.key", 7); },
         TrustedFails("0x80040312 (the machine key machine.key is damaged: it is not a file of 32 bytes)"),
         kAllowsPeer, SetupFails("0x80040312 (the machine key machine.key is damaged"),
         SetupFails("0x80040312 (the machine key machine.key is damaged")},
        {"machine.key readable by others",
         [](const std::string& s) { ::chmod((s + "/machine.key").c_str(), 0644); },
         TrustedFails("0x80040313 (the machine key machine.key may be read or written by group or others"),
         kAllowsPeer, SetupFails("0x80040313 (the machine key machine.key may be read or written by group"),
         SetupFails("0x80040313 (the machine key machine.key may be read or written by group")},
        {"machine.key of another user",
         [](const std::string& s) { ASSERT_EQ(0, ::chown((s + "/machine.key").c_str(), 4242, 4242)); },
         TrustedFails("0x80040314 (the machine key machine.key belongs to another user"), kAllowsPeer,
         SetupFails("0x80040314 (the machine key machine.key belongs to another user"),
         SetupFails("0x80040314 (the machine key machine.key belongs to another user")},
        {"firewall.rules damaged",
         [](const std::string& s)
         {
             std::fstream rules(s + "/firewall.rules", std::ios::binary | std::ios::in | std::ios::out);
             rules.seekp(20);
             rules.write("xx", 2);
         },
         kTrustsPeer,
         {1, {std::string("qlctl: cannot read the firewall rules: 0x80000041 ") + kRulesDamaged}, "", ""},
         SetupFails(std::string("0x80040321 ") + kRulesDamaged),
         SetupFails(std::string("0x80040321 ") + kRulesDamaged)},
    };
    return cases;
}

TEST_F(StoreFaults, EveryCommandNamesTheDamagedFileAndWhatIsWrongWithIt)
{
    CTempDir work;
    int copies = 0;
    for (const SFaultCase& c : FaultCases())
    {
        SCOPED_TRACE(c.name);
        // Each command meets the damage afresh: a lost store is made good by the first that
        // finds it.
        const struct
        {
            const char* command;
            const SOutcome& expected;
            std::function<ProgramResult(const std::string&)> run;
        } commands[] = {
            {"qlctl trusted", c.trusted, [](const std::string& s) { return Qlctl(s, {"trusted"}); }},
            {"qlctl firewall", c.firewall, [](const std::string& s) { return Qlctl(s, {"firewall"}); }},
            {"qlhost discover", c.discover, Discover},
            {"qlhost serve", c.serve, Serve},
        };
        for (const auto& command : commands)
        {
            const std::string state = work.File("state" + std::to_string(++copies));
            CopyMachineOne(state);
            c.damage(state);
            ExpectOutcome(command.command, WithPeer(command.expected), command.run(state));
        }
    }
}

// A lost store is said by the first command that finds it, which has the component make the
// firewall rules anew for the empty trust list; the commands after it say nothing more.
TEST_F(StoreFaults, ALostStoreIsSaidOnceAndTheRulesFollowTheEmptyTrustList)
{
    CTempDir work;
    const std::string state = work.File("state");
    CopyMachineOne(state);
    std::filesystem::remove(state + "/registry.db");

    ProgramResult r = Qlctl(state, {"firewall", "--json"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(1u, Lines(r.err)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(kLost)) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find(Mac(2)))
        << "the allow rule let a machine in that nobody trusts: " << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Ravelink Block Rule")) << "the port stays closed: " << r.out;

    r = Qlctl(state, {"trusted"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err) << "said once";
    EXPECT_EQ("no trusted machines\n", r.out);
    r = Qlctl(state, {"set-port", std::to_string(qltest::kLabPort)});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

// Another process holds the store in a write transaction: the commands that only read go on
// as usual (a reader never waits for a writer), and those that write say after the busy
// time-out that the store is held, and change nothing.
TEST_F(StoreFaults, ALockedStoreStopsOnlyTheCommandsThatWrite)
{
    CTempDir work;
    const std::string state = work.File("state");
    CopyMachineOne(state);
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_open_v2((state + "/registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));

    // All at once: the writers each wait for the store's busy time-out.
    ProgramResult results[6];
    std::vector<std::thread> runs;
    runs.emplace_back([&] { results[0] = Qlctl(state, {"trusted"}); });
    runs.emplace_back([&] { results[1] = Qlctl(state, {"firewall"}); });
    runs.emplace_back([&] { results[2] = Discover(state); });
    runs.emplace_back([&] { results[3] = Serve(state); });
    runs.emplace_back([&] { results[4] = Qlctl(state, {"set-port", "31078"}); });
    runs.emplace_back([&] { results[5] = Qlctl(state, {"untrust", Mac(2)}); });
    for (std::thread& run : runs)
        run.join();
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    const std::string locked =
        "0x800700AA (the settings store registry.db is locked: another process held it";
    ExpectOutcome("qlctl trusted", WithPeer(kTrustsPeer), results[0]);
    ExpectOutcome("qlctl firewall", WithPeer(kAllowsPeer), results[1]);
    ExpectOutcome("qlhost discover", kDiscovers, results[2]);
    ExpectOutcome("qlhost serve", kServes, results[3]);
    ExpectOutcome("qlctl set-port", {1, {"qlctl: cannot store the port: " + locked}, "", ""}, results[4]);
    EXPECT_EQ(1, results[5].status) << results[5].err;
    EXPECT_NE(std::string::npos, results[5].err.find(locked)) << results[5].err;

    const ProgramResult after = Qlctl(state, {"trusted"});
    EXPECT_NE(std::string::npos, after.out.find(Mac(2))) << "the untrust changed nothing: " << after.out;
}

// A small tmpfs of the test's own, filled to the last byte on demand.
class CSmallDisk
{
public:
    CSmallDisk()
    {
        if (::geteuid() != 0)
            return;
        const std::string command =
            "mount -t tmpfs -o size=2m,mode=0700 tmpfs " + m_dir.Path() + " >/dev/null 2>&1";
        m_mounted = std::system(command.c_str()) == 0;
    }
    ~CSmallDisk()
    {
        if (m_mounted)
            std::system(("umount " + m_dir.Path() + " >/dev/null 2>&1").c_str());
    }
    CSmallDisk(const CSmallDisk&) = delete;
    CSmallDisk& operator=(const CSmallDisk&) = delete;

    bool Mounted() const { return m_mounted; }
    std::string File(const std::string& name) const { return m_dir.File(name); }

    // Writes a filler until the disk has no byte left.
    void Fill()
    {
        const int fd = ::open(File("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, '\0');
        while (::write(fd, block.data(), block.size()) > 0)
        {
        }
        while (::write(fd, block.data(), 1) > 0)
        {
        }
        ::close(fd);
    }
    void MakeRoom() { std::filesystem::remove(File("filler")); }

private:
    CTempDir m_dir;
    bool m_mounted = false;
};

constexpr const char* kNoMount = "mounting a small tmpfs needs root: a full disk is not tested";
constexpr const char* kDiskFull = "0x80070070 (the disk that holds the state directory is full";

TEST_F(StoreFaults, AFullDiskFailsTheWriteWithItsCauseAndLeavesTheStoreAsItWas)
{
    CSmallDisk disk;
    if (!disk.Mounted())
        GTEST_SKIP() << kNoMount;
    const std::string state = disk.File("state");
    CopyMachineOne(state);
    disk.Fill();

    // The store's shared-memory file goes with its last connection, and a reader must make it
    // again: on a full disk even the port that set-port replaces cannot be read.
    ProgramResult r = Qlctl(state, {"set-port", "31078"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qlctl: cannot read the port: " + std::string(kDiskFull) + ": make room on it and try again)\n",
              r.err);
    r = Serve(state);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(std::string("qlhost: cannot read the port: ") + kDiskFull))
        << r.err << "not 'no port is set': the port is set";

    disk.MakeRoom();
    r = Qlctl(state, {"trusted"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(Mac(2))) << "nothing was lost: " << r.out;
}

// A pairing whose result cannot be stored here is told to the host as a failure with its cause,
// and qlhost discover ends with exit 1 and the cause in words. Machine 3 pairs with machine 1,
// whose state directory is on a disk that fills up once discovery runs: once answering, once
// advertising (then machine 3 has stored its side, as the README says).
TEST_F(StoreFaults, APairingThatCannotBeStoredIsAFailureWithItsCause)
{
    if (!s_lab->AddMachine(3))
        FAIL() << "machine 3 was not made";
    for (const bool oneAdvertises : {false, true})
    {
        SCOPED_TRACE(oneAdvertises ? "machine 1 advertises" : "machine 1 answers");
        CSmallDisk disk;
        if (!disk.Mounted())
            GTEST_SKIP() << kNoMount;
        const std::string state = disk.File("state");
        ::mkdir(state.c_str(), 0700);
        CTempDir files;
        for (const auto& args : {std::vector<std::string>{"set-port", std::to_string(qltest::kLabPort)},
                                 std::vector<std::string>{"set-password"}})
        {
            std::vector<std::string> argv = {qltest::OutDir() + "/qlctl"};
            argv.insert(argv.end(), args.begin(), args.end());
            ASSERT_EQ(
                0, qltest::RunProgram(argv, {{"QLMOD_STATE_DIR", state}}, "a full disk's password\n").status);
        }
        CLabHost three(*s_lab, 3);
        ASSERT_TRUE(three.Configure(qltest::kLabPort, "a full disk's password"));

        std::vector<std::string> args = {"discover", "--adapter", CNetworkLab::kAdapter,
                                         "--json",   "--timeout", "60"};
        if (oneAdvertises)
            args.push_back("--advertise");
        CChildProgram one;
        qltest::Environment environment = HostEnvironment(state);
        environment.push_back({"QLMOD_TRACE", files.File("trace")});
        environment.push_back({"QLMOD_TRACE_LEVEL", "info"});
        ASSERT_TRUE(one.Start(InMachineOne(args), environment, files.File("out"), files.File("err")));
        const auto started = std::chrono::steady_clock::now();
        while (one.Running() && std::chrono::steady_clock::now() - started < kCommandTime &&
               qltest::ReadFile(files.File("trace")).find("Server has successfully started") ==
                   std::string::npos)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(one.Running()) << qltest::ReadFile(files.File("err"));
        disk.Fill();
        ASSERT_TRUE(three.StartDiscover(oneAdvertises ? std::vector<std::string>{}
                                                      : std::vector<std::string>{"--advertise"}));

        const int status = one.Wait(kPairingTime);
        three.Interrupt();
        if (status < 0)
            one.Signal(SIGINT);
        const std::string out = qltest::ReadFile(files.File("out"));
        const std::string err = qltest::ReadFile(files.File("err"));
        EXPECT_EQ(1, status) << out << err;
        EXPECT_NE(std::string::npos,
                  out.find("\"event\":\"pairing_not_stored\",\"mac\":\"" + s_lab->MacText(3) +
                           "\",\"result\":\"0x80004005\",\"reason\":\"0x80070070\""))
            << out;
        EXPECT_EQ(1u, Lines(err)) << err;
        EXPECT_NE(std::string::npos, err.find("qlhost: the pairing with " + s_lab->MacText(3) +
                                              " was not stored here: " + kDiskFull))
            << err;
        EXPECT_EQ(std::string::npos, out.find("node_discovered")) << "the host is not told of a machine it "
                                                                     "does not trust: "
                                                                  << out;

        disk.MakeRoom();
        const ProgramResult trusted = Qlctl(state, {"trusted"});
        EXPECT_EQ(0, trusted.status) << trusted.err;
        EXPECT_EQ("no trusted machines\n", trusted.out);
        // The side that answered stores the advertiser before it sends its proof.
        EXPECT_EQ(oneAdvertises ? std::set<std::string>{s_lab->MacText(1)} : std::set<std::string>{},
                  three.TrustedMacs());
    }
}
} // namespace
