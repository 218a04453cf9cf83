// The firewall object of FwAssist.dll. Each GetSysRuleList reads the committed rules into a
// new working copy; Commit writes the copy handed out last. What is changed on a copy and not
// committed never reaches the rule file, so a caller that fails half-way leaves the firewall
// as it was.
//
// The rule file is the record of whom to let in, and the kernel's packet filter enforces it:
// Init hands it the recorded rules (after a reboot the kernel holds none), and each Commit
// the new ones, as part of the commit.
#pragma once

#include "core/object_impl.h"
#include "modules/fwassist/fw_rule_list.h"
#include "modules/fwassist/packet_filter.h"
#include "platform/zblib/critical_section.h"

#include <string>

namespace fwassist
{
class CFwAssist final : public rv::CObjectImpl<rv::CObjectBase, IFwAssist>
{
public:
    FWRESULT Init(DWORD flags, DWORD reserved, void* reserved2, void* reserved3) override;
    FWRESULT ReservedSlot4() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot5() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot6() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot7() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot8() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot9() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot10() override { return FW_E_NOTIMPL; }
    FWRESULT Commit() override;
    FWRESULT GetEnforcement(BOOL* enforced, zbLib::IString** reason) override;
    FWRESULT ReservedSlot13() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot14() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot15() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot16() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot17() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot18() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot19() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot20() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot21() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot22() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot23() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot24() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot25() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot26() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot27() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot28() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot29() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot30() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot31() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot32() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot33() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot34() override { return FW_E_NOTIMPL; }
    FWRESULT GetSysRuleList(IFwRuleList** list) override;
    FWRESULT ReservedSlot36() override { return FW_E_NOTIMPL; }
    FWRESULT CreateHiddenSysRule(IFwRuleList* list, zbLib::IString* name, zbLib::IString* identifier,
                                 IFwRule** rule) override;
    FWRESULT GetHiddenSysRule(IFwRuleList* list, zbLib::IString* identifier, IFwRule** rule) override;

private:
    // The recorded rules into the kernel, as Init does it.
    void LoadIntoKernel();

    zbLib::CCriticalSection m_lock;
    bool m_initialized = false;
    // What the last load or commit left in the kernel.
    CEnforcement m_enforcement;
    std::string m_directory;
    // The copy handed out last: what Commit writes.
    rv::SmartPtr<CFwRuleList> m_workingCopy;
};
} // namespace fwassist
