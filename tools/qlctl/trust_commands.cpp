/*
 * Lists, removes and clears trusted machines through the trust-store facade. Each command opens
 * its own client, reports a failure on stderr and turns it into an exit code. The answer for an
 * empty machine is an ordinary case here: an empty list, an unknown machine or nothing to clear.
 * Listing collects all the entries before it prints, so stdout does not get a partial list.
 */
#include "tools/qlctl/trust_commands.h"

#include "tools/common/json_text.h"
#include "tools/common/mac_text.h"
#include "tools/common/memory_text.h"
#include "tools/qlctl/failure_line.h"
#include "tools/qlctl/options_client.h"
#include "tools/qlctl/trust_client.h"
#include "tools/qlctl/usage.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qlctl
{
namespace
{
// What the component answers while nothing has been stored on the machine yet.
constexpr HRESULT kNothingStored = MakeHresult(0x80070490);

struct TrustedMachine
{
    QWORD mac = 0;
    std::string machineId;
    std::string certHash;
};

// Fills one machine from the list entry at index. False when the entry or one of its three fields
// cannot be read; mac may already be set by then, so the caller must drop the machine.
bool ReadMachine(zbLib::IVC* list, DWORD index, TrustedMachine& machine)
{
    rv::SmartPtr<zbLib::KVC> entry;
    rv::SmartPtr<zbLib::IMemory> id;
    rv::SmartPtr<zbLib::IMemory> hash;
    if (!list->GetObjectAs(index, zbLib::KVC::IID, entry.GetVoidAddressOf()) || !entry ||
        !entry->GetQword(rv::ql::eTrustEntry_MAC, &machine.mac) ||
        !entry->GetObjectAs(rv::ql::eTrustEntry_MachineID, zbLib::IMemory::IID, id.GetVoidAddressOf()) ||
        !entry->GetObjectAs(rv::ql::eTrustEntry_CertHash, zbLib::IMemory::IID, hash.GetVoidAddressOf()))
        return false;
    machine.machineId = qltools::MachineIdText(id.Get());
    machine.certHash = qltools::MemoryHex(hash.Get());
    return true;
}

void Print(const std::vector<TrustedMachine>& machines, bool json)
{
    if (json)
    {
        std::printf("[");
        // The comma goes before each element but the first, so an empty list prints as "[]" and
        // stays valid JSON. JsonString brings its own quotes, so the format has none around the
        // values.
        for (size_t i = 0; i < machines.size(); ++i)
            std::printf("%s{\"mac\":%s,\"machineId\":%s,\"certHash\":%s}", i == 0 ? "" : ",",
                        qltools::JsonString(qltools::FormatMac(machines[i].mac)).c_str(),
                        qltools::JsonString(machines[i].machineId).c_str(),
                        qltools::JsonString(machines[i].certHash).c_str());
        std::printf("]\n");
        return;
    }
    if (machines.empty())
    {
        std::printf("no trusted machines\n");
        return;
    }
    // A formatted MAC is 17 characters wide: six pairs of digits and five colons.
    std::printf("%-17s  %-38s  %s\n", "MAC", "MACHINE ID", "CERTIFICATE HASH");
    for (const TrustedMachine& machine : machines)
        std::printf("%-17s  %-38s  %s\n", qltools::FormatMac(machine.mac).c_str(), machine.machineId.c_str(),
                    machine.certHash.c_str());
}
} // namespace

int ListTrusted(bool json)
{
    CTrustClient trust;
    if (BRX_FAILED(trust.Open()))
        return kExitFailed;
    rv::SmartPtr<zbLib::IVC> list;
    const HRESULT hr = trust->GetAll(list.GetAddressOf());
    std::vector<TrustedMachine> machines;
    // With nothing stored the vector stays empty and is printed as an empty list, with exit code
    // 0.
    if (hr != kNothingStored)
    {
        if (FAILED(hr) || !list)
        {
            // A call that succeeds without giving a list has no failure code of its own, so
            // E_POINTER is shown.
            SayFailure("cannot read the trusted machines", static_cast<DWORD>(FAILED(hr) ? hr : E_POINTER));
            return kExitFailed;
        }
        for (DWORD i = 0; i < list->GetCount(); ++i)
        {
            TrustedMachine machine;
            if (!ReadMachine(list.Get(), i, machine))
            {
                // One bad entry fails the whole command, since a shortened list could be taken for
                // the full one.
                std::fprintf(stderr, "qlctl: trusted machine %lu does not read\n",
                             static_cast<unsigned long>(i));
                return kExitFailed;
            }
            machines.push_back(machine);
        }
    }
    Print(machines, json);
    return kExitOk;
}

int Untrust(const std::string& macText)
{
    QWORD mac = 0;
    if (!qltools::ParseMac(macText, mac))
        return UsageError(("not a MAC address: " + macText).c_str());
    CTrustClient trust;
    if (BRX_FAILED(trust.Open()))
        return kExitFailed;
    rv::SmartPtr<zbLib::KVC> entry;
    HRESULT hr = trust->Get(mac, entry.GetAddressOf());
    // These answers are read as "no such machine". They are failure codes themselves, so this test
    // must stay ahead of the general FAILED check, which would report a read fault.
    if (hr == E_FAIL || hr == E_INVALIDARG || hr == kNothingStored)
    {
        std::fprintf(stderr, "qlctl: %s is not a trusted machine\n", qltools::FormatMac(mac).c_str());
        return kExitFailed;
    }
    if (FAILED(hr))
    {
        SayFailure("cannot read the trusted machines", static_cast<DWORD>(hr));
        return kExitFailed;
    }
    hr = trust->Remove(mac);
    if (FAILED(hr))
    {
        SayFailure("cannot untrust " + qltools::FormatMac(mac), static_cast<DWORD>(hr));
        return kExitFailed;
    }
    return kExitOk;
}

int UntrustAll()
{
    // Both resets below need the port, so it is read first; if that fails, nothing has been
    // changed. The options client is released before the trust client opens.
    DWORD port = 0;
    {
        COptionsClient options;
        if (BRX_FAILED(options.Open()) || BRX_FAILED(options.ComponentPort(port)))
            return kExitFailed;
    }
    CTrustClient trust;
    if (BRX_FAILED(trust.Open()))
        return kExitFailed;
    // With nothing stored there is no trust list to empty; the rules are reset all the same.
    HRESULT hr = trust->Reset(port, rv::ql::eTrustReset_Stores);
    // kNothingStored is itself a failure code and has to be let through by name.
    if (FAILED(hr) && hr != kNothingStored)
    {
        SayFailure("cannot empty the trust list", static_cast<DWORD>(hr));
        return kExitFailed;
    }
    // By now the trust list is already empty, so a failure from here on does not mean that nothing
    // changed.
    hr = trust->Reset(port, rv::ql::eTrustReset_Gatekeeper);
    if (FAILED(hr))
    {
        SayFailure("cannot reset the firewall rules", static_cast<DWORD>(hr));
        return kExitFailed;
    }
    return kExitOk;
}
} // namespace qlctl
