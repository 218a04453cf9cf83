// The firewall gatekeeper: keeps two hidden system rules in the firewall so that the
// component's port is open only to paired machines: a block rule that closes the port to
// everybody, and in front of it an allow rule that opens it to a list of MAC addresses.
//
// Every public method takes the lock for its whole run, works on a working copy of the
// firewall's system rule list and commits it at the end, so that a failure on the way leaves
// the firewall's rules as they were.
//
// Inside the module one shared instance serves the trust-store facade and the initial setup
// (Instance()); the class factory makes separate instances with locks of their own.
#pragma once

#include "core/module_statics.h"
#include "core/object_impl.h"
#include "core/singleton.h"
#include "discover/fw_assist_loader.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/gatekeeper.h"

#include <vector>

namespace rv::discover
{
class CGatekeeper : public CObjectImpl<IBrxBaseSingletonImpl<CGatekeeper>, IGatekeeper>
{
public:
    enum RuleType : int
    {
        eAllowRule = 0,
        eBlockRule = 1,
    };

    static constexpr DWORD kAllowRuleNumber = 27101;
    static constexpr DWORD kBlockRuleNumber = 27100;

    CGatekeeper() = default;
    ~CGatekeeper() override;

    static CSingletonSlot& SingletonSlot() { return rv::core::GatekeeperSlot(); }

    HRESULT SetFwAssist(IFwAssist* pFwAssist) override;
    HRESULT AddEntry(QWORD mac, DWORD port) override;
    HRESULT RemoveEntry(QWORD mac) override;
    HRESULT UpdatePort(DWORD port) override;
    HRESULT Reset(DWORD port) override;
    HRESULT IsSetup(bool* pbSetup) override;

    // Makes the allow rule name exactly the MACs, each once, in one commit (none when nothing
    // changes): items of other MACs and second items of a MAC go, missing MACs are added, on
    // the block rule's port when the allow rule is made anew. What changed is handed back.
    HRESULT SetEntries(const std::vector<QWORD>& macs, std::vector<QWORD>& added,
                       std::vector<QWORD>& removed);

private:
    // Creates and initialises the firewall object unless one is held.
    HRESULT InitFwAssist();
    // InitFwAssist and a new working copy of the system rule list.
    HRESULT GetSysRuleList(SmartPtr<IFwRuleList>& list);
    // "MUI" followed by the rule's number.
    static HRESULT GetIdentifierString(int type, zbLib::IString** ppIdentifier);
    // A new rule of the type on the port, not yet placed in the list.
    HRESULT CreateGatekeeperRule(int type, DWORD port, IFwRuleList* pRuleList, IFwRule** ppRule);
    // A rule that is not there is success with *ppRule left NULL.
    HRESULT GetGatekeeperRule(int type, IFwRuleList* pRuleList, IFwRule** ppRule);
    // A rule that is not there is success.
    HRESULT DeleteGatekeeperRule(int type, IFwRuleList* pRuleList);
    static HRESULT FillGatekeeperRule(IFwRule* pRule, DWORD action, DWORD direction, DWORD protocol,
                                      DWORD port);
    // Sets the first port of the rule's port list of the direction.
    static HRESULT UpdatePort(IFwRule* pRule, DWORD direction, DWORD port);
    static HRESULT IsMACInList(QWORD mac, IFwItemList* pIPList, bool* pFound);
    // A new MAC item appended to the remote address list.
    static HRESULT AppendMACItem(IFwItemList* pAddresses, QWORD mac);
    // The first port of the rule's port list of the direction.
    static HRESULT GetPort(IFwRule* pRule, DWORD direction, DWORD* pPort);
    HRESULT Commit();

    // Re-entrant: the public methods hold it while the inner operations take it again.
    zbLib::CCriticalSection m_lock;
    // Declared before the firewall object, whose code it holds.
    FwAssistLoader m_FwAssistLoader;
    SmartPtr<IFwAssist> m_pFwAssist;
};
} // namespace rv::discover
