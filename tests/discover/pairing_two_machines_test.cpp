// Two machines pair over the real trust-store facade, gatekeeper, firewall and stores. Each runs
// in a child process of its own with its own state directory (the facade and the stores are one
// per process); the parent carries each datagram one sends to the other's task, no sockets.
#include "core/kvc_access.h"
#include "discover/gatekeeper.h"
#include "discover/initial_setup_task.h"
#include "discover/trust_store.h"
#include "tests/discover/pairing_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/fw_rules.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>

namespace
{
using namespace rv::discover;
using namespace qltest;

constexpr const char* kMachineVariable = "QLTEST_PAIRING_MACHINE";
constexpr const char* kChildBody = "PairingMachineChild.Run";

std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (BYTE b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text.empty() ? "-" : text;
}

Bytes FromHex(const std::string& text)
{
    Bytes bytes;
    if (text == "-")
        return bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string MacText(QWORD mac)
{
    char text[17];
    std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(mac));
    return text;
}

std::string Dotted(DWORD ipv4)
{
    in_addr a{};
    a.s_addr = ipv4;
    return inet_ntoa(a);
}

Bytes MemoryOf(zbLib::KVC* kvc, DWORD key)
{
    rv::SmartPtr<zbLib::IMemory> memory;
    if (!rv::KvcGetMemory(kvc, key, memory.GetAddressOf()) || memory->GetSize() == 0)
        return {};
    return Bytes(memory->GetData(), memory->GetData() + memory->GetSize());
}

// ---- The parent's side.

struct Identity
{
    Bytes machineID;
    Bytes certHash;
};

// What one datagram made a machine do.
struct Step
{
    std::vector<std::pair<std::string, Bytes>> sent; // destination, datagram
    std::string result;
    size_t told = 0;
};

// What a machine holds at the end.
struct Report
{
    std::vector<std::string> trusted; // "<mac> <cert hash> <machine id>"
    std::vector<std::string> allowed; // MACs of the firewall's allow rule
    std::vector<std::string> told;    // "<mac> <ip> <node class> <machine id> <cert hash>"
    std::string authorized;           // key 7 of the peer's entry
};

class CMachineProcess
{
public:
    bool Start(const char* name, const std::string& stateDir)
    {
        return m_child.Start(kChildBody, {{"QLMOD_STATE_DIR", stateDir}, {kMachineVariable, name}});
    }

    bool Ready(Identity& identity)
    {
        std::string line;
        if (!m_child.ReadLine(line))
            return false;
        std::istringstream in(line);
        std::string word, id, hash;
        in >> word >> id >> hash;
        identity = {FromHex(id), FromHex(hash)};
        return word == "ready";
    }

    Step Deliver(const std::string& from, const Bytes& datagram)
    {
        Step step;
        EXPECT_TRUE(m_child.WriteLine("datagram " + from + " " + Hex(datagram)));
        std::string line;
        while (m_child.ReadLine(line))
        {
            std::istringstream in(line);
            std::string word;
            in >> word;
            if (word == "sent")
            {
                std::string to, hex;
                in >> to >> hex;
                step.sent.emplace_back(to, FromHex(hex));
                continue;
            }
            if (word == "done")
                in >> step.result >> step.told;
            break;
        }
        return step;
    }

    Report Query()
    {
        Report report;
        EXPECT_TRUE(m_child.WriteLine("report"));
        std::string line;
        while (m_child.ReadLine(line) && line != "done")
        {
            const size_t space = line.find(' ');
            const std::string word = line.substr(0, space);
            const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
            if (word == "trusted")
                report.trusted.push_back(rest);
            else if (word == "allowed")
                report.allowed.push_back(rest);
            else if (word == "told")
                report.told.push_back(rest);
            else if (word == "authorized")
                report.authorized = rest;
        }
        return report;
    }

    int Finish()
    {
        m_child.WriteLine("quit");
        return m_child.Wait();
    }

private:
    CChildProcess m_child;
};

TEST(PairingTwoMachines, EachTrustsTheOtherInItsStoresAndFirewallAndTellsItsHostOnce)
{
    CTempDir dirA;
    CTempDir dirB;
    CMachineProcess a;
    CMachineProcess b;
    ASSERT_TRUE(a.Start("A", dirA.Path()));
    ASSERT_TRUE(b.Start("B", dirB.Path()));
    Identity idA;
    Identity idB;
    ASSERT_TRUE(a.Ready(idA)) << "A did not set up";
    ASSERT_TRUE(b.Ready(idB)) << "B did not set up";
    EXPECT_NE(idA.machineID, idB.machineID);

    const MachineProfile profileA = MachineA();
    const MachineProfile profileB = MachineB();
    // B hears A's Advertise, then each datagram goes to the other machine. The client (A) is
    // told after the Authorize, the server (B) only after the AuthorizeACK.
    const struct
    {
        CMachineProcess& to;
        const char* from;
        const char* toAddress;
        BYTE expectedReply; // 0: none
        size_t told;
    } steps[] = {
        {b, profileA.ip, profileB.ip, kSubTypeChallenge, 0},
        {a, profileB.ip, profileA.ip, kSubTypeResponse, 0},
        {b, profileA.ip, profileB.ip, kSubTypeAuthorize, 0},
        {a, profileB.ip, profileA.ip, kSubTypeAuthorizeACK, 1},
        {b, profileA.ip, profileB.ip, 0, 1},
    };
    Bytes datagram = Advertise();
    for (size_t i = 0; i < std::size(steps); ++i)
    {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const Step step = steps[i].to.Deliver(steps[i].from, datagram);
        ASSERT_EQ("00000000", step.result);
        EXPECT_EQ(steps[i].told, step.told);
        if (steps[i].expectedReply == 0)
        {
            EXPECT_TRUE(step.sent.empty());
            break;
        }
        ASSERT_EQ(1u, step.sent.size());
        EXPECT_EQ(steps[i].from, step.sent[0].first) << "the reply goes back to the sender";
        ASSERT_EQ(steps[i].expectedReply, KindOf(step.sent[0].second));
        datagram = step.sent[0].second;
    }

    const struct
    {
        CMachineProcess& machine;
        const MachineProfile& peer;
        const Identity& peerIdentity;
    } sides[] = {{a, profileB, idB}, {b, profileA, idA}};
    for (const auto& side : sides)
    {
        SCOPED_TRACE("the machine paired with " + side.peer.name);
        const Report report = side.machine.Query();
        const std::string mac = MacText(CanonicalMac(side.peer.mac));
        EXPECT_EQ(std::vector<std::string>{mac + " " + Hex(side.peerIdentity.certHash) + " " +
                                           Hex(side.peerIdentity.machineID)},
                  report.trusted);
        EXPECT_EQ(std::vector<std::string>{mac}, report.allowed);
        EXPECT_EQ(std::vector<std::string>{mac + " " + side.peer.ip + " 1 " +
                                           Hex(side.peerIdentity.machineID) + " " +
                                           Hex(side.peerIdentity.certHash)},
                  report.told);
        EXPECT_EQ("1", report.authorized);
    }
    EXPECT_EQ(0, a.Finish());
    EXPECT_EQ(0, b.Finish());
}

// ---- One machine, in its child process.

// The host: remembers what it was told.
std::string NodeLine(const DiscoveredNode& node)
{
    std::string ip = node.ips.empty() ? "-" : std::string(node.ips[0].begin(), node.ips[0].end());
    return MacText(node.mac) + " " + ip + " " + std::to_string(node.nodeClass.value_or(0)) + " " +
           Hex(node.machineID) + " " + Hex(node.certHash);
}

void ReportTo(CChildChannel& channel, CMachine& machine, DWORD peer)
{
    rv::SmartPtr<rv::ql::CTrustStore> facade;
    facade.Attach(rv::ql::CTrustStore::Instance());
    rv::SmartPtr<zbLib::IVC> entries;
    EXPECT_EQ(S_OK, facade->GetAll(entries.GetAddressOf()));
    for (DWORD i = 0; entries && i < entries->GetCount(); ++i)
    {
        rv::SmartPtr<zbLib::KVC> entry;
        if (!entries->GetObjectAs(i, zbLib::KVC::IID, entry.GetVoidAddressOf()))
            continue;
        QWORD mac = 0;
        rv::KvcGetQword(entry.Get(), rv::ql::eTrustEntry_MAC, &mac);
        channel.WriteLine("trusted " + MacText(mac) + " " +
                          Hex(MemoryOf(entry.Get(), rv::ql::eTrustEntry_CertHash)) + " " +
                          Hex(MemoryOf(entry.Get(), rv::ql::eTrustEntry_MachineID)));
    }
    for (const FwRuleView& rule : CommittedRules())
        if (rule.identifier == L"MUI" + std::to_wstring(CGatekeeper::kAllowRuleNumber))
            for (QWORD mac : rule.Addresses())
                channel.WriteLine("allowed " + MacText(mac));
    for (const DiscoveredNode& node : machine.Host()->nodes)
        channel.WriteLine("told " + NodeLine(node));
    channel.WriteLine(std::string("authorized ") +
                      (EntryBool(machine.Entry(peer), eClientEntry_Authorized) ? "1" : "0"));
    channel.WriteLine("done");
}

void Serve(CChildChannel& channel, CMachine& machine, DWORD peer)
{
    std::string line;
    while (channel.ReadLine(line))
    {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "quit")
            return;
        if (command == "report")
        {
            ReportTo(channel, machine, peer);
            continue;
        }
        ASSERT_EQ("datagram", command);
        std::string from, hex;
        in >> from >> hex;
        const HRESULT hr = machine.Receive(FromHex(hex), IPv4(from.c_str()));
        for (const SentDatagram& d : machine.TakeSent())
            channel.WriteLine("sent " + Dotted(d.ipv4) + " " + Hex(d.bytes));
        char result[9];
        std::snprintf(result, sizeof result, "%08X", static_cast<unsigned>(hr));
        channel.WriteLine(std::string("done ") + result + " " + std::to_string(machine.Host()->nodes.size()));
    }
}

// Started by PairingTwoMachines only (suites named ...Child are not registered as tests).
TEST(PairingMachineChild, Run)
{
    CChildChannel channel;
    const char* name = std::getenv(kMachineVariable);
    if (!channel.Open() || name == nullptr)
        GTEST_SKIP() << "runs only as a machine of PairingTwoMachines";
    CScopedTraceCapture trace;
    const PacketHeader expected{0, 0, 0, kPacketType, 0};
    ASSERT_EQ(S_OK, CPacket::InitializeStaticValues(&expected));
    {
        const bool isA = std::string(name) == "A";
        CMachine machine(isA ? MachineA() : MachineB());
        machine.UseTrustStoreFacade();
        const DWORD peer = IPv4(isA ? MachineB().ip : MachineA().ip);
        {
            // What the discover-mode server does at each start: set up the machine and take its
            // identifier and certificate hash into the settings.
            rv::SmartPtr<CInitialSetupTask> setup;
            setup.Attach(CInitialSetupTask::Instance());
            const HRESULT ran = setup->Run();
            const HRESULT cached = setup->CacheMachineInformation(machine.Settings());
            if (FAILED(ran) || FAILED(cached))
            {
                channel.WriteLine("failed setup");
                FAIL() << std::hex << ran << " " << cached;
            }
        }
        channel.WriteLine("ready " + Hex(MemoryOf(machine.Settings(), eDMSettings_LocalMachineID)) + " " +
                          Hex(MemoryOf(machine.Settings(), eDMSettings_LocalCertHash)));
        Serve(channel, machine, peer);
    }
    if (HasFailure())
        for (const auto& line : trace->Lines())
            std::cerr << "  " << name << " trace: " << line.text << "\n";
}
} // namespace
