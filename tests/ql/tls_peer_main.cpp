// A second machine for the connection tests, run as its own process on its own state
// directory (QLMOD_STATE_DIR), so that it has a credential and a trust list of its own.
//
//   qltls_peer identity [--crypto-type N]
//       creates the machine's credential; prints "id <machine id> <certificate hash>"
//   qltls_peer serve [--trust <machine id>:<certificate hash>]... [--connections N]
//       trusts the machines named, listens on 127.0.0.1 and prints "port <port>"; then for
//       each of N connections (1 by default) runs the server side of the handshake and
//       prints what its sink heard ("auth <id> <hash>", "error <result> <socket error>")
//       and "done <handshake result>"; "end" at the end.
// Values are hexadecimal. Exit status 0 when every step could be run, 1 otherwise.
#include "config/default_parameter.h"
#include "tests/ql/tls_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using namespace tlstest;

int Fail(const char* what)
{
    std::fprintf(stderr, "qltls_peer: %s\n", what);
    return 1;
}

void Print(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string Code(HRESULT hr)
{
    char text[16] = {};
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
    return text;
}

int Identity(const std::vector<std::string>& args)
{
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--crypto-type" && !SetCryptoType(static_cast<DWORD>(std::stoul(args[i + 1]))))
            return Fail("cannot set the crypto type");
    CMachineCredential credential;
    if (!LoadMachineCredential(&credential))
        return Fail("cannot make the machine credential");
    Print("id " + Hex(credential.machineID) + " " + Hex(credential.certHash));
    return 0;
}

int Serve(const std::vector<std::string>& args)
{
    int connections = 1;
    QWORD mac = 0x020000000100ull;
    CMachineCredential credential;
    if (!LoadMachineCredential(&credential))
        return Fail("cannot load the machine credential");
    for (size_t i = 0; i + 1 < args.size(); ++i)
    {
        if (args[i] == "--connections")
            connections = std::stoi(args[i + 1]);
        if (args[i] == "--trust")
        {
            const std::string& value = args[i + 1];
            const size_t colon = value.find(':');
            if (colon == std::string::npos ||
                !TrustMachine(mac++, FromHex(value.substr(0, colon)), FromHex(value.substr(colon + 1))))
                return Fail("cannot trust the machine named");
        }
    }
    int status = 0;
    {
        CConnectionQueues queues;
        SmartPtr<CRecordingSink> sink = CRecordingSink::Create();
        WORD port = 0;
        SmartPtr<CConnectionContext> listener = NewListener(credential, queues, sink.Get(), &port);
        if (!listener)
            return Fail("cannot listen");
        Print("port " + std::to_string(port));
        size_t reported = 0;
        for (int n = 0; n < connections; ++n)
        {
            SmartPtr<CConnectionContext> accepted =
                AcceptConnection(listener.Get(), credential, queues, 30000);
            if (!accepted)
            {
                status = Fail("no connection came");
                break;
            }
            CHandshakeDriver driver(accepted.Get());
            const HRESULT hr = driver.Join();
            FlushCallbacks(accepted.Get());
            const auto events = sink->Events();
            for (; reported < events.size(); ++reported)
            {
                const CRecordingSink::CEvent& event = events[reported];
                if (event.kind == CRecordingSink::CEvent::Authenticated)
                    Print("auth " + Hex(event.machineID) + " " + Hex(event.certHash));
                else
                    Print("error " + Code(event.result) + " " + std::to_string(event.socketError));
            }
            Print("done " + Code(hr));
            accepted->Cleanup(true);
        }
        listener->Cleanup(true);
    }
    Print("end");
    return status;
}
} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return Fail("usage: qltls_peer identity|serve ...");
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "identity")
        return Identity(rest);
    if (args[0] == "serve")
        return Serve(rest);
    return Fail("unknown action");
}
