// qlctl: administration of the machine's component: its port and network password, the
// machines it trusts and the firewall rules that let them in (see usage.cpp).
#include "core/base64.h"
#include "core/module_state.h"
#include "core/secure_memory_helper.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/state_errors.h"
#include "tools/common/mac_text.h"
#include "tools/qlctl/failure_line.h"
#include "tools/qlctl/firewall_command.h"
#include "tools/qlctl/options_client.h"
#include "tools/qlctl/password_prompt.h"
#include "tools/qlctl/port_command.h"
#include "tools/qlctl/store_check.h"
#include "tools/qlctl/trust_commands.h"
#include "tools/qlctl/usage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

QL_DEFINE_MODULE_STATE("qlctl")

namespace
{
using namespace qlctl;

// The store check for a command that needs the store: false (said) when the store is held by
// another process, which the command would only wait for again.
bool StoreUsable()
{
    // Only a locked store stops the command. Other results, a lost store among them, pass here,
    // and the command's own calls report what they then meet.
    const HRESULT loaded = CheckForLostStore();
    if (loaded != qlmod::HRESULT_STORE_LOCKED)
        return true;
    SayFailure("cannot use the settings store", static_cast<DWORD>(loaded));
    return false;
}

// Stores the port, then has the rules follow. The old port must be read before SetPort overwrites
// it, because MoveFirewallRules needs it for the way back. With no port set, "set-port 40000"
// reads previous as 31077; if the rules cannot move, 31077 is stored as the option.
int SetPort(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long port = std::strtoul(text, &end, 10);
    // errno catches numbers too big for unsigned long, end == text catches input without digits,
    // and *end catches a tail as in "80x". The minus sign needs its own test because strtoul
    // accepts it and wraps the value. 0 and 65536 fall to the range check.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || port == 0 || port > 65535)
        return UsageError((std::string("not a port: ") + text).c_str());
    if (!StoreUsable())
        return kExitFailed;
    COptionsClient options;
    if (BRX_FAILED(options.Open()))
        return kExitFailed;
    DWORD previous = 0;
    if (BRX_FAILED(options.ComponentPort(previous)))
        return kExitFailed;
    const BRXRESULT r = options->SetPort(static_cast<DWORD>(port));
    if (BRX_FAILED(r))
    {
        SayFailure("cannot store the port", r);
        return kExitFailed;
    }
    return MoveFirewallRules(options, previous, static_cast<DWORD>(port));
}

// The password is read, encrypted, written as Base64 and stored as an option. It is read before
// the store check, so an empty or mistyped password ends the command before that check can run the
// initial setup.
int SetPassword()
{
    rv::CSecureBytes password;
    std::string error;
    if (!qlctl::ReadNetworkPassword(password, error))
    {
        std::fprintf(stderr, "qlctl: %s\n", error.c_str());
        return kExitFailed;
    }
    if (!StoreUsable())
        return kExitFailed;
    // Only the protected blob leaves this function; the plaintext is wiped with its buffer.
    std::vector<BYTE> blob;
    HRESULT hr = CSecureMemoryHelper::Encrypt(password.data(), static_cast<DWORD>(password.size()), &blob);
    // Done before hr is looked at, so the plaintext goes on failure as well, and before the
    // options module is loaded. clear alone would keep the storage, so shrink_to_fit asks for its
    // release.
    password.clear();
    password.shrink_to_fit();
    if (FAILED(hr))
    {
        SayFailure("cannot protect the password", static_cast<DWORD>(hr));
        return kExitFailed;
    }
    // The option takes a wide string, while the blob is raw bytes that may hold zeros; Base64
    // makes it plain text.
    const std::wstring text = zbLib::Utf8ToWide(rv::utils::Base64Encode(blob.data(), blob.size()));
    COptionsClient options;
    if (BRX_FAILED(options.Open()))
        return kExitFailed;
    const BRXRESULT r = options->SetNetworkPassword(text.c_str());
    if (BRX_FAILED(r))
    {
        SayFailure("cannot store the password", r);
        return kExitFailed;
    }
    return kExitOk;
}
} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return UsageError("no command given");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help")
    {
        PrintUsage(stdout);
        return kExitOk;
    }
    if (command == "set-port")
        return args.size() == 2 ? SetPort(args[1].c_str()) : UsageError("set-port takes one port");
    if (command == "set-password")
    {
        // An extra argument is refused, not ignored: command lines can be seen in process lists
        // and shell history.
        if (args.size() != 1)
            return UsageError("the password is never taken from the command line");
        return SetPassword();
    }
    // True only for exactly one argument after the command. "trusted --json x" has three entries,
    // so json is false and the size test below ends in a usage error.
    const bool json = args.size() == 2 && args[1] == "--json";
    QWORD mac = 0;
    if (command == "trusted")
    {
        if (args.size() != 1 && !json)
            return UsageError("trusted takes only --json");
        if (!StoreUsable())
            return kExitFailed;
        return ListTrusted(json);
    }
    if (command == "firewall")
    {
        if (args.size() != 1 && !json)
            return UsageError("firewall takes only --json");
        // The result is not used: showing the rules goes on even when the store is locked. The
        // call is made for its warning and for the rules it may make anew, so it comes before
        // ShowFirewall.
        CheckForLostStore();
        return ShowFirewall(json);
    }
    if (command == "untrust")
    {
        if (args.size() != 2)
            return UsageError("untrust takes one MAC address or --all");
        // Checked before the store is touched, so a mistyped address gives the usage exit code at
        // once. The number is not used afterwards; Untrust takes the text and parses it again.
        if (args[1] != "--all" && !qltools::ParseMac(args[1], mac))
            return UsageError(("not a MAC address: " + args[1]).c_str());
        if (!StoreUsable())
            return kExitFailed;
        return args[1] == "--all" ? UntrustAll() : Untrust(args[1]);
    }
    return UsageError(("unknown command: " + command).c_str());
}
