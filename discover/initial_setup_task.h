// The initial setup: before this machine can pair it needs the stored configurations, its
// machine credential and the gatekeeper's block rule on the component's port. The task checks
// which of them exist and creates what is missing; where all three exist a run changes nothing.
// It also hands the discover-mode server this machine's identifier and certificate hash.
//
// Each run also makes the firewall's allow rule name exactly the trusted machines: a MAC it
// lets in that the trust list does not name goes, a trusted MAC it lacks is added (rules made
// anew included), so that the trust list and the firewall keep agreeing.
//
// A process-wide singleton; hosts run it through IInitialSetupTask::Run.
#pragma once

#include "core/module_statics.h"
#include "core/object_impl.h"
#include "core/singleton.h"
#include "discover/gatekeeper.h"
#include "platform/zblib/critical_section.h"
#include "platform/zblib/task.h"
#include "qlmod/configuration.h"
#include "qlmod/credential_manager.h"
#include "qlmod/discovery.h"
#include "qlmod/gatekeeper.h"
#include "qlmod/initial_setup.h"
#include "qlmod/kvc.h"

#include <vector>

namespace rv::discover
{
class CInitialSetupTask : public CObjectImpl<IBrxBaseSingletonImpl<CInitialSetupTask>, IInitialSetupTask>,
                          public zbLib::CTask
{
public:
    CInitialSetupTask() = default;
    ~CInitialSetupTask() override;

    static CSingletonSlot& SingletonSlot() { return rv::core::InitialSetupTaskSlot(); }

    HRESULT Run() override;

    // Checks and sets up what is missing. A failure sets the event when one is given (else it
    // becomes the result of Run) and goes to the callback as OnError(E_FAIL, 0x8007023F).
    void Execute(HANDLE hEvent) override;
    // NULL managers are taken from their singletons when first needed; the callback receives
    // the failures of later runs.
    HRESULT Initialize(rv::ql::IConfigurationManager* pConfigurationManager,
                       rv::ql::cred::ICredentialManager* pCredentialManager, IDiscoveryCallback* pCallback);
    // Writes LocalMachineID and LocalCertHash of the credential into the discovery settings.
    HRESULT CacheMachineInformation(zbLib::KVC* pServerSettings);

private:
    HRESULT IsSetup(bool* pConfigured, bool* pGatekeeperSet);
    // A trust change that a process left half done is finished at each run (a setup that
    // succeeded): a warning when it cannot be, the setup itself has done its part.
    void FinishPendingTrustChange();
    HRESULT PerformSetup(bool createConfiguration, bool setUpGatekeeper);
    // The port of the product options, 31077 when they hold none.
    HRESULT ReadComponentPort(DWORD* pPort);
    // The MACs of the trust list, in its order.
    HRESULT ReadTrustedMacs(std::vector<QWORD>& macs);
    // The allow rule in line with the trust list, each change traced.
    HRESULT MatchAllowRule();
    HRESULT InitQLMembers();
    HRESULT InitGatekeeper();

    zbLib::CCriticalSection m_lock;
    HRESULT m_result = S_OK;
    SmartPtr<CGatekeeper> m_pGatekeeper;
    SmartPtr<rv::ql::IConfigurationManager> m_pConfigurationManager;
    SmartPtr<rv::ql::cred::ICredentialManager> m_pCredentialManager;
    SmartPtr<IDiscoveryCallback> m_pCallback;
};
} // namespace rv::discover
