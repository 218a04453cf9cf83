// The trust-store facade: the one place where a machine becomes trusted or stops being
// trusted. Trusting a peer has two sides that must agree: its entry in the authorization
// trust store (what TLS peer verification consults) and its MAC in the gatekeeper's allow
// rule (what lets its connections through). Add and Remove change both in one call; an Add
// whose firewall step fails puts the trust list back as it was before the call. A change that
// a dying process left half done (the two stores are separate files) is finished by the next
// use of the facade: the allow rule is brought in line with the trust list for that machine.
//
// A process-wide singleton: the pairing exchange reaches it through Instance(), hosts through
// GetFactory.
#pragma once

#include "core/module_statics.h"
#include "core/object_impl.h"
#include "core/singleton.h"
#include "cred/store_interfaces.h"
#include "discover/trust_journal.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/configuration.h"
#include "qlmod/credential_manager.h"
#include "qlmod/gatekeeper.h"
#include "qlmod/trust_store.h"

#include <vector>

namespace rv::ql
{
class CTrustStore : public CObjectImpl<IBrxBaseSingletonImpl<CTrustStore>, ITrustStore>
{
public:
    // InitMembers mask bits.
    static constexpr DWORD kInitStores = 1;     // managers, trust store and session cache store
    static constexpr DWORD kInitGatekeeper = 2; // the module's shared gatekeeper

    CTrustStore() = default;
    ~CTrustStore() override;

    static CSingletonSlot& SingletonSlot() { return rv::core::TrustStoreSlot(); }

    HRESULT Add(QWORD mac, zbLib::IMemory* pCertHash, zbLib::IMemory* pMachineID, DWORD port) override;
    HRESULT Remove(QWORD mac) override;
    HRESULT UpdatePort(DWORD port) override;
    HRESULT Reset(DWORD port, DWORD mask) override;
    HRESULT Get(QWORD mac, zbLib::KVC** ppEntry) override;
    HRESULT GetAll(zbLib::IVC** ppEntries) override;

    // Finishes a change that a process left half done, once per facade (the initial setup
    // asks for it at each run). S_OK when there was none.
    HRESULT FinishPendingChange();

private:
    // One trust entry's values, as the trust store lists them.
    struct CEntryCopy
    {
        SmartPtr<zbLib::IMemory> id;
        SmartPtr<zbLib::IMemory> certHash;
    };

    // Obtains the members of the mask that are missing; a member once held is kept.
    HRESULT InitMembers(DWORD mask);
    // The trust store's entries for the MAC, in the store's order.
    HRESULT EntriesOf(QWORD mac, std::vector<CEntryCopy>& entries);
    // Puts the entries for the MAC back as they were before an Add.
    HRESULT RestoreEntries(QWORD mac, const std::vector<CEntryCopy>& before);
    // The allow rule in line with the trust list for the MAC of the recorded change.
    HRESULT ReconcilePending();

    zbLib::CCriticalSection m_lock;
    CTrustJournal m_journal;
    bool m_pendingChecked = false;
    SmartPtr<rv::discover::IGatekeeper> m_pGatekeeper;
    SmartPtr<IConfigurationManager> m_pConfigurationManager;
    SmartPtr<cred::ICredentialManager> m_pCredentialManager;
    SmartPtr<cred::IAuthTrustStore> m_pAuthTrustStore;
    SmartPtr<cred::ISessionCacheStore> m_pSessionCacheStore;
};
} // namespace rv::ql
