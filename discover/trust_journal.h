// The trust changes under way, kept in the settings store while the facade writes its two
// stores: the trust list and the firewall's allow rule are separate files, so a process that
// dies between the two writes leaves them apart, and its record says for which machine a later
// use of the facade must bring them together again.
//
// Several processes change trust at once (a host pairing, qlctl untrusting), so each change
// has a record of its own under "TrustStore\Pending", named after the process that makes it
// (its pid and start time) and a number of that process. No process overwrites or forgets
// another's record; a record is finished by another process only when its writer is gone
// (the same pid with another start time is another process) or left it to be finished.
// A record in the older form, one change as values of "TrustStore\Pending" itself, is still
// read, as a change whose writer is gone.
#pragma once

#include "core/zb_settings_loader.h"
#include "platform/win/win_errors.h"
#include "qlmod/smart_ptr.h"

#include <string>
#include <vector>

namespace rv::ql
{
class CTrustJournal
{
public:
    // What a record holds.
    struct CRecord
    {
        std::wstring name; // its sub-key; empty for the record of the older form
        QWORD mac = 0;
        DWORD port = 0; // the firewall port of an addition; 0 for a removal
        DWORD process = 0;
        QWORD started = 0; // the process's start time, in clock ticks after boot
        bool left = false; // its writer gave it up to be finished by any later use
    };

    CTrustJournal() = default;
    ~CTrustJournal();
    CTrustJournal(const CTrustJournal&) = delete;
    CTrustJournal& operator=(const CTrustJournal&) = delete;

    // Records the change (port 0 for a removal) in one commit, before either store is written;
    // *name is the record's name for End and Leave.
    HRESULT Begin(QWORD mac, DWORD port, std::wstring* name);
    // Forgets the change once both stores agree.
    HRESULT End(const std::wstring& name);
    // Gives the change up to a later use of the facade, in this process or another.
    HRESULT Leave(const std::wstring& name);
    // Every record, in the store's order.
    HRESULT Records(std::vector<CRecord>& records);
    // Forgets a record that Records gave, of either form.
    HRESULT Forget(const CRecord& record);

    // Whether a later use may finish the change: its writer is gone or left it, or it is this
    // process's own (the facade makes this process's changes one at a time, under its lock,
    // so none of them is under way while it looks).
    static bool MayFinish(const CRecord& record);

private:
    HRESULT Manager(IZbSettingsManager** out);

    // The manager goes before the loader that holds its code.
    rv::core::ZbSettingsLoader m_loader;
    SmartPtr<IZbSettingsManager> m_pManager;
};
} // namespace rv::ql
