// The trust change under way, kept in the settings store while the facade writes its two
// stores: the trust list and the firewall's allow rule are separate files, so a process that
// dies between the two writes leaves them apart, and the record says for which machine the
// next use of the facade must bring them together again.
#pragma once

#include "core/zb_settings_loader.h"
#include "platform/win/win_errors.h"
#include "qlmod/smart_ptr.h"

namespace rv::ql
{
class CTrustJournal
{
public:
    CTrustJournal() = default;
    ~CTrustJournal();
    CTrustJournal(const CTrustJournal&) = delete;
    CTrustJournal& operator=(const CTrustJournal&) = delete;

    // Records the change (port 0 for a removal) in one commit, before either store is written.
    HRESULT Begin(QWORD mac, DWORD port);
    // Forgets the change once both stores agree.
    HRESULT End();
    // S_OK with the change under way, S_FALSE when there is none.
    HRESULT Pending(QWORD* mac, DWORD* port);

private:
    HRESULT Manager(IZbSettingsManager** out);

    // The manager goes before the loader that holds its code.
    rv::core::ZbSettingsLoader m_loader;
    SmartPtr<IZbSettingsManager> m_pManager;
};
} // namespace rv::ql
