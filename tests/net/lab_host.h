// One machine of a network lab: its own state directory with a port and a network password
// set through qlctl, and qlhost run inside its namespace with its lines and traces in files.
#pragma once

#include "tests/net/network_lab.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace qltest
{
class CLabHost
{
public:
    CLabHost(const CNetworkLab& lab, int machine);

    // From now on the machine's programs hand the firewall rules to the packet filter of its
    // namespace, and qlctl runs inside the namespace too; until then the rules are only
    // recorded (and qlctl runs outside, beside the test).
    void EnforceFirewall() { m_firewall = "kernel"; }
    // qlctl with the arguments on the machine's state directory; prefix (setpriv, say) runs it.
    ProgramResult Qlctl(const std::vector<std::string>& args, const std::string& input = std::string(),
                        const std::vector<std::string>& prefix = {}) const;

    // qlctl set-port and set-password on the machine's state directory.
    bool Configure(int port, const std::string& password);
    // qlhost discover --adapter eth0 --json with the extra arguments.
    bool StartDiscover(const std::vector<std::string>& extra);
    // qlhost serve --adapter eth0 with the extra arguments, in the background; true once it
    // reported that it listens.
    bool StartServe(const std::vector<std::string>& extra, std::chrono::milliseconds timeout);
    // SIGINT to serve, then its exit status (-1 when it did not end within the time-out).
    int StopServe(std::chrono::milliseconds timeout);
    std::string ServeLines() const { return ReadFile(m_files.File("serve.out")); }
    std::string ServeErrors() const { return ReadFile(m_files.File("serve.err")); }
    // The component's warnings and errors while serve ran.
    std::string ServeTrace() const { return ReadFile(m_files.File("serve.trace")); }
    // qlhost send --adapter eth0 with the arguments, to its end.
    ProgramResult Send(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                       const std::string& input = std::string()) const;
    // The same in the background, for a test that signals it.
    bool StartSend(const std::vector<std::string>& args);
    CChildProgram& Sender() { return m_send; }
    std::string SendErrors() const { return ReadFile(m_files.File("send.err")); }
    // Waits until the predicate holds for the lines written so far (or qlhost ended).
    bool WaitFor(const std::function<bool(const std::string&)>& predicate, std::chrono::milliseconds timeout);
    // SIGINT, then the exit status (-1 when it did not end within the time-out).
    int Interrupt(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    int Wait(std::chrono::milliseconds timeout) { return m_host.Wait(timeout); }
    void Kill() { m_host.Signal(9); }

    // What qlhost wrote: its JSON lines, its stderr and the component's trace lines.
    std::string Lines() const { return ReadFile(m_files.File("events.jsonl")); }
    std::string Errors() const { return ReadFile(m_files.File("stderr")); }
    std::string Trace() const { return ReadFile(m_files.File("trace")); }

    // qlctl untrust of the MAC on the machine's state directory, to its end.
    ProgramResult Untrust(const std::string& mac) const { return Qlctl({"untrust", mac}); }
    // The MACs that qlctl lists as trusted and as let in by the firewall.
    std::set<std::string> TrustedMacs(int* status = nullptr) const;
    std::set<std::string> FirewallMacs(int* status = nullptr) const;

    // A node_discovered line for the peer's MAC.
    bool Discovered(const std::string& mac) const;
    int Machine() const { return m_machine; }
    const std::string& StateDir() const { return m_state.Path(); }

private:
    Environment HostEnvironment() const;
    // The environment of serve and send, their trace in the file of that name.
    Environment ConnectionEnvironment(const std::string& traceFile) const;

    const CNetworkLab& m_lab;
    int m_machine;
    std::string m_firewall = "record";
    CTempDir m_state;
    CTempDir m_files;
    CChildProgram m_host;
    CChildProgram m_serve;
    CChildProgram m_send;
};

// The values of every "mac":"..." member in the text.
std::set<std::string> MacsIn(const std::string& text);

// Pairs two configured machines as a user pairs them (discovery on both, the first
// advertising) and waits until each reported the other. On failure, what both said.
bool PairHosts(const CNetworkLab& lab, CLabHost& advertiser, CLabHost& other, std::string* failure);
// The machine identifier that discovery reported for the peer ("{...}"), empty when none.
std::string DiscoveredMachineId(const std::string& lines);
// The connections that serve's refusal lines count, over every such line.
long RefusedInReports(const std::string& lines);
} // namespace qltest
