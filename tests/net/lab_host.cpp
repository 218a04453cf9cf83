#include "tests/net/lab_host.h"

#include <csignal>
#include <thread>

namespace qltest
{
namespace
{
constexpr const char* kMacMember = "\"mac\":\"";
} // namespace

std::set<std::string> MacsIn(const std::string& text)
{
    std::set<std::string> macs;
    for (size_t at = text.find(kMacMember); at != std::string::npos; at = text.find(kMacMember, at + 1))
    {
        const size_t start = at + std::char_traits<char>::length(kMacMember);
        const size_t end = text.find('"', start);
        if (end != std::string::npos)
            macs.insert(text.substr(start, end - start));
    }
    return macs;
}

bool PairHosts(const CNetworkLab& lab, CLabHost& advertiser, CLabHost& other, std::string* failure)
{
    constexpr auto kPairingTime = std::chrono::seconds(40);
    if (!advertiser.StartDiscover({"--advertise"}) || !other.StartDiscover({}))
        return false;
    const bool paired =
        advertiser.WaitFor([&](const std::string&)
                           { return advertiser.Discovered(lab.MacText(other.Machine())); },
                           kPairingTime) &&
        other.WaitFor([&](const std::string&) { return other.Discovered(lab.MacText(advertiser.Machine())); },
                      std::chrono::seconds(10));
    advertiser.Interrupt();
    other.Interrupt();
    if (!paired && failure != nullptr)
        *failure = advertiser.Lines() + advertiser.Errors() + other.Lines() + other.Errors();
    return paired;
}

std::string DiscoveredMachineId(const std::string& lines)
{
    const std::string member = "\"machine_id\":\"";
    const size_t at = lines.find(member);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + member.size();
    const size_t end = lines.find('"', start);
    return end == std::string::npos ? std::string() : lines.substr(start, end - start);
}

long RefusedInReports(const std::string& lines)
{
    // "...; 12 connections refused" or "...; 1 connection refused".
    long refused = 0;
    for (size_t at = lines.find(" refused"); at != std::string::npos; at = lines.find(" refused", at + 1))
    {
        size_t word = lines.rfind(' ', at - 1);
        if (word == std::string::npos)
            continue;
        const std::string noun = lines.substr(word + 1, at - word - 1);
        if (noun != "connection" && noun != "connections")
            continue;
        const size_t number = lines.rfind("; ", word);
        if (number == std::string::npos || number + 2 >= word)
            continue;
        const std::string digits = lines.substr(number + 2, word - number - 2);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
            refused += std::stol(digits);
    }
    return refused;
}

CLabHost::CLabHost(const CNetworkLab& lab, int machine) : m_lab(lab), m_machine(machine) {}

ProgramResult CLabHost::Qlctl(const std::vector<std::string>& args, const std::string& input,
                              const std::vector<std::string>& prefix) const
{
    std::vector<std::string> argv = prefix;
    argv.push_back(OutDir() + "/qlctl");
    argv.insert(argv.end(), args.begin(), args.end());
    // Rules that go to a packet filter go only to the machine's own.
    if (m_firewall != "record")
        argv = m_lab.InMachine(m_machine, argv);
    return RunProgram(argv, {{"QLMOD_STATE_DIR", m_state.Path()}, {"QLMOD_FIREWALL", m_firewall}}, input);
}

bool CLabHost::Configure(int port, const std::string& password)
{
    return Qlctl({"set-port", std::to_string(port)}).status == 0 &&
           Qlctl({"set-password"}, password + "\n").status == 0;
}

Environment CLabHost::HostEnvironment() const
{
    return {{"QLMOD_STATE_DIR", m_state.Path()},
            {"QLMOD_TRACE", m_files.File("trace")},
            {"QLMOD_TRACE_LEVEL", "info"},
            {"QLMOD_LIBRARY", ""},
            {"QLMOD_FIREWALL", m_firewall}};
}

Environment CLabHost::ConnectionEnvironment(const std::string& traceFile) const
{
    // Warnings and errors only: every connection writes many information lines, and a flood
    // of them would slow the machine down more than the flood itself.
    return {{"QLMOD_STATE_DIR", m_state.Path()},
            {"QLMOD_TRACE", m_files.File(traceFile)},
            {"QLMOD_TRACE_LEVEL", "warning"},
            {"QLMOD_LIBRARY", ""},
            {"QLMOD_FIREWALL", m_firewall}};
}

bool CLabHost::StartDiscover(const std::vector<std::string>& extra)
{
    std::vector<std::string> argv = {OutDir() + "/qlhost", "discover", "--adapter", CNetworkLab::kAdapter,
                                     "--json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return m_host.Start(m_lab.InMachine(m_machine, argv), HostEnvironment(), m_files.File("events.jsonl"),
                        m_files.File("stderr"));
}

bool CLabHost::StartServe(const std::vector<std::string>& extra, std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv = {OutDir() + "/qlhost", "serve", "--adapter", CNetworkLab::kAdapter};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!m_serve.Start(m_lab.InMachine(m_machine, argv), ConnectionEnvironment("serve.trace"),
                       m_files.File("serve.out"), m_files.File("serve.err")))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && m_serve.Running())
    {
        if (ServeLines().find("listening") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ServeLines().find("listening") != std::string::npos;
}

int CLabHost::StopServe(std::chrono::milliseconds timeout)
{
    m_serve.Signal(SIGINT);
    return m_serve.Wait(timeout);
}

ProgramResult CLabHost::Send(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                             const std::string& input) const
{
    std::vector<std::string> argv = {OutDir() + "/qlhost", "send", "--adapter", CNetworkLab::kAdapter};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(m_lab.InMachine(m_machine, argv), ConnectionEnvironment("send.trace"), input, timeout);
}

bool CLabHost::StartSend(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {OutDir() + "/qlhost", "send", "--adapter", CNetworkLab::kAdapter};
    argv.insert(argv.end(), args.begin(), args.end());
    return m_send.Start(m_lab.InMachine(m_machine, argv), ConnectionEnvironment("send.trace"),
                        m_files.File("send.out"), m_files.File("send.err"));
}

bool CLabHost::WaitFor(const std::function<bool(const std::string&)>& predicate,
                       std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (predicate(Lines()))
            return true;
        if (!m_host.Running() || std::chrono::steady_clock::now() >= deadline)
            return predicate(Lines());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int CLabHost::Interrupt(std::chrono::milliseconds timeout)
{
    m_host.Signal(SIGINT);
    return m_host.Wait(timeout);
}

bool CLabHost::Discovered(const std::string& mac) const
{
    const std::string lines = Lines();
    for (size_t start = 0; start < lines.size();)
    {
        const size_t end = lines.find('\n', start);
        const std::string line =
            lines.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.find("\"event\":\"node_discovered\"") != std::string::npos && MacsIn(line).count(mac) != 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}
} // namespace qltest

namespace qltest
{
namespace
{
constexpr const char* kAllowRuleName = "\"name\":\"Ravelink Allow Rule\"";
constexpr const char* kAddressesMember = "\"addresses\":[";

// The strings of the first "addresses" array after the allow rule's name.
std::set<std::string> AllowRuleAddresses(const std::string& json)
{
    std::set<std::string> addresses;
    const size_t rule = json.find(kAllowRuleName);
    if (rule == std::string::npos)
        return addresses;
    const size_t list = json.find(kAddressesMember, rule);
    if (list == std::string::npos)
        return addresses;
    const size_t end = json.find(']', list);
    for (size_t at = json.find('"', list + std::char_traits<char>::length(kAddressesMember));
         at != std::string::npos && at < end; at = json.find('"', at + 1))
    {
        const size_t close = json.find('"', at + 1);
        if (close == std::string::npos || close > end)
            break;
        addresses.insert(json.substr(at + 1, close - at - 1));
        at = close;
    }
    return addresses;
}
} // namespace

std::set<std::string> CLabHost::TrustedMacs(int* status) const
{
    const ProgramResult r = Qlctl({"trusted", "--json"});
    if (status != nullptr)
        *status = r.status;
    return MacsIn(r.out);
}

std::set<std::string> CLabHost::FirewallMacs(int* status) const
{
    const ProgramResult r = Qlctl({"firewall", "--json"});
    if (status != nullptr)
        *status = r.status;
    return AllowRuleAddresses(r.out);
}
} // namespace qltest
