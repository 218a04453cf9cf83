// A firewall object for tests that stands in front of the real one of FwAssist.dll: every
// call on it or on anything it hands out (rule lists, rules, item lists, enumerators, items)
// is counted and passed through, except the one call the plan picks, which fails without
// reaching the real firewall. The gatekeeper takes it through SetFwAssist.
#pragma once

#include "core/object_impl.h"
#include "qlmod/fwassist.h"

#include <memory>
#include <string>
#include <vector>

namespace discovertest
{
using fwassist::FWRESULT;

struct CFaultPlan
{
    // The number of the call that fails (1 for the first); 0 for none.
    int failAt = 0;
    // Or every call of this name ("Firewall.Commit").
    std::string failName;
    FWRESULT failure = fwassist::FW_E_FAIL;
    int calls = 0;
    // Every call's name, in order; the failed one marked with a '!'.
    std::vector<std::string> log;

    // Counts the call; true when it is the one to fail.
    bool Fails(const char* name)
    {
        ++calls;
        const bool fails = calls == failAt || name == failName;
        log.push_back(fails ? std::string("!") + name : std::string(name));
        return fails;
    }
    int Count(const std::string& name) const
    {
        int n = 0;
        for (const auto& entry : log)
            n += entry == name ? 1 : 0;
        return n;
    }
};
using FaultPlan = std::shared_ptr<CFaultPlan>;

// What the wrappers have in common: the real object and the plan.
template <class TInterface> class CFaulty : public rv::CObjectImpl<rv::CObjectBase, TInterface>
{
public:
    CFaulty(TInterface* inner, FaultPlan plan) : m_inner(inner), m_plan(std::move(plan)) {}
    TInterface* Inner() const { return m_inner.Get(); }

protected:
    rv::SmartPtr<TInterface> m_inner;
    FaultPlan m_plan;
};

// The real object behind a wrapper the test handed out, or the object itself.
template <class TWrapper, class TInterface> TInterface* Unwrap(TInterface* object)
{
    auto* wrapper = dynamic_cast<TWrapper*>(object);
    return wrapper != nullptr ? wrapper->Inner() : object;
}

// Wraps what a successful call handed out.
template <class TWrapper, class TInterface> void Wrap(TInterface** out, const FaultPlan& plan)
{
    if (out == nullptr || *out == nullptr)
        return;
    auto wrapper = std::make_unique<TWrapper>(*out, plan);
    (*out)->Release(); // the wrapper holds its own reference
    wrapper->AddRef();
    *out = wrapper.release();
}

#define QLTEST_FAULT(name)                                                                                   \
    if (m_plan->Fails(name))                                                                                 \
    return m_plan->failure

class CFaultyItem final : public CFaulty<IFwItem>
{
public:
    using CFaulty::CFaulty;
    FWRESULT GetProp(DWORD p, DWORD* v) override
    {
        QLTEST_FAULT("Item.GetProp");
        return m_inner->GetProp(p, v);
    }
    FWRESULT ReservedSlot4() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot5() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT GetProp64(DWORD p, QWORD* v) override
    {
        QLTEST_FAULT("Item.GetProp64");
        return m_inner->GetProp64(p, v);
    }
    FWRESULT ReservedSlot7() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot8() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot9() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot10() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT SetProp64(DWORD p, QWORD v) override
    {
        QLTEST_FAULT("Item.SetProp64");
        return m_inner->SetProp64(p, v);
    }
    FWRESULT ReservedSlot12() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT SetProp(DWORD p, DWORD v) override
    {
        QLTEST_FAULT("Item.SetProp");
        return m_inner->SetProp(p, v);
    }
};

class CFaultyItemEnum final : public CFaulty<IFwItemEnum>
{
public:
    using CFaulty::CFaulty;
    FWRESULT Count(DWORD* count) override
    {
        QLTEST_FAULT("ItemEnum.Count");
        return m_inner->Count(count);
    }
    FWRESULT Next(IFwItem** item) override
    {
        QLTEST_FAULT("ItemEnum.Next");
        const FWRESULT r = m_inner->Next(item);
        Wrap<CFaultyItem>(item, m_plan);
        return r;
    }
};

class CFaultyItemList final : public CFaulty<IFwItemList>
{
public:
    using CFaulty::CFaulty;
    FWRESULT CreateItem(IFwItem** item) override
    {
        QLTEST_FAULT("ItemList.CreateItem");
        const FWRESULT r = m_inner->CreateItem(item);
        Wrap<CFaultyItem>(item, m_plan);
        return r;
    }
    FWRESULT InsertBefore(IFwItem* before, IFwItem* item) override
    {
        QLTEST_FAULT("ItemList.InsertBefore");
        return m_inner->InsertBefore(Unwrap<CFaultyItem>(before), Unwrap<CFaultyItem>(item));
    }
    FWRESULT Append(IFwItem* item) override
    {
        QLTEST_FAULT("ItemList.Append");
        return m_inner->Append(Unwrap<CFaultyItem>(item));
    }
    FWRESULT Remove(IFwItem* item) override
    {
        QLTEST_FAULT("ItemList.Remove");
        return m_inner->Remove(Unwrap<CFaultyItem>(item));
    }
    FWRESULT Enum(IFwItemEnum** enumerator) override
    {
        QLTEST_FAULT("ItemList.Enum");
        const FWRESULT r = m_inner->Enum(enumerator);
        Wrap<CFaultyItemEnum>(enumerator, m_plan);
        return r;
    }
};

class CFaultyRule final : public CFaulty<IFwRule>
{
public:
    using CFaulty::CFaulty;
    FWRESULT GetList(DWORD number, IFwItemList** list) override
    {
        QLTEST_FAULT("Rule.GetList");
        const FWRESULT r = m_inner->GetList(number, list);
        Wrap<CFaultyItemList>(list, m_plan);
        return r;
    }
    FWRESULT GetName(zbLib::IString** name) override
    {
        QLTEST_FAULT("Rule.GetName");
        return m_inner->GetName(name);
    }
    FWRESULT GetIdentifier(zbLib::IString** identifier) override
    {
        QLTEST_FAULT("Rule.GetIdentifier");
        return m_inner->GetIdentifier(identifier);
    }
    FWRESULT GetProp(DWORD p, DWORD* v) override
    {
        QLTEST_FAULT("Rule.GetProp");
        return m_inner->GetProp(p, v);
    }
    FWRESULT IsHidden(BOOL* hidden) override
    {
        QLTEST_FAULT("Rule.IsHidden");
        return m_inner->IsHidden(hidden);
    }
    FWRESULT ReservedSlot8() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot9() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot10() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot11() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot12() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT SetProp(DWORD p, DWORD v) override
    {
        QLTEST_FAULT("Rule.SetProp");
        return m_inner->SetProp(p, v);
    }
};

class CFaultyRuleEnum final : public CFaulty<IFwRuleEnum>
{
public:
    using CFaulty::CFaulty;
    FWRESULT Count(DWORD* count) override
    {
        QLTEST_FAULT("RuleEnum.Count");
        return m_inner->Count(count);
    }
    FWRESULT Next(IFwRule** rule) override
    {
        QLTEST_FAULT("RuleEnum.Next");
        const FWRESULT r = m_inner->Next(rule);
        Wrap<CFaultyRule>(rule, m_plan);
        return r;
    }
};

class CFaultyRuleList final : public CFaulty<IFwRuleList>
{
public:
    using CFaulty::CFaulty;
    FWRESULT Enum(IFwRuleEnum** enumerator) override
    {
        QLTEST_FAULT("RuleList.Enum");
        const FWRESULT r = m_inner->Enum(enumerator);
        Wrap<CFaultyRuleEnum>(enumerator, m_plan);
        return r;
    }
    FWRESULT InsertBefore(IFwRule* before, IFwRule* rule) override
    {
        QLTEST_FAULT("RuleList.InsertBefore");
        return m_inner->InsertBefore(Unwrap<CFaultyRule>(before), Unwrap<CFaultyRule>(rule));
    }
    FWRESULT Append(IFwRule* rule) override
    {
        QLTEST_FAULT("RuleList.Append");
        return m_inner->Append(Unwrap<CFaultyRule>(rule));
    }
    FWRESULT Remove(IFwRule* rule) override
    {
        QLTEST_FAULT("RuleList.Remove");
        return m_inner->Remove(Unwrap<CFaultyRule>(rule));
    }
};

class CFaultyFirewall final : public CFaulty<IFwAssist>
{
public:
    using CFaulty::CFaulty;
    FWRESULT Init(DWORD flags, DWORD reserved, void* reserved2, void* reserved3) override
    {
        QLTEST_FAULT("Firewall.Init");
        return m_inner->Init(flags, reserved, reserved2, reserved3);
    }
    FWRESULT ReservedSlot4() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot5() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot6() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot7() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot8() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot9() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot10() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT Commit() override
    {
        QLTEST_FAULT("Firewall.Commit");
        return m_inner->Commit();
    }
    FWRESULT GetEnforcement(BOOL* enforced, zbLib::IString** reason) override
    {
        QLTEST_FAULT("Firewall.GetEnforcement");
        return m_inner->GetEnforcement(enforced, reason);
    }
    FWRESULT ReservedSlot13() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot14() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot15() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot16() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot17() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot18() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot19() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot20() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot21() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot22() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot23() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot24() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot25() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot26() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot27() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot28() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot29() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot30() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot31() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot32() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot33() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT ReservedSlot34() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT GetSysRuleList(IFwRuleList** list) override
    {
        QLTEST_FAULT("Firewall.GetSysRuleList");
        const FWRESULT r = m_inner->GetSysRuleList(list);
        Wrap<CFaultyRuleList>(list, m_plan);
        return r;
    }
    FWRESULT ReservedSlot36() override { return fwassist::FW_E_NOTIMPL; }
    FWRESULT CreateHiddenSysRule(IFwRuleList* list, zbLib::IString* name, zbLib::IString* identifier,
                                 IFwRule** rule) override
    {
        QLTEST_FAULT("Firewall.CreateHiddenSysRule");
        const FWRESULT r =
            m_inner->CreateHiddenSysRule(Unwrap<CFaultyRuleList>(list), name, identifier, rule);
        Wrap<CFaultyRule>(rule, m_plan);
        return r;
    }
    FWRESULT GetHiddenSysRule(IFwRuleList* list, zbLib::IString* identifier, IFwRule** rule) override
    {
        QLTEST_FAULT("Firewall.GetHiddenSysRule");
        const FWRESULT r = m_inner->GetHiddenSysRule(Unwrap<CFaultyRuleList>(list), identifier, rule);
        Wrap<CFaultyRule>(rule, m_plan);
        return r;
    }
};

#undef QLTEST_FAULT
} // namespace discovertest
