// Commits two rule sets in turn, as fast as it can, until it is killed: the crash test of the
// firewall's rule file kills it at random moments. Usage: fw_commit_loop <FwAssist.dll>
#include "platform/zblib/string_object.h"
#include "qlmod/fwassist.h"
#include "qlmod/smart_ptr.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace
{
// One hidden rule "Loop" whose list 10 holds count items, each with its index as address.
bool CommitSet(IFwAssist* firewall, DWORD count)
{
    using namespace fwassist;
    // Each failure below returns before Commit, so a rule set that was built only in part is not
    // committed.
    rv::SmartPtr<IFwRuleList> list;
    if (FW_FAILED(firewall->GetSysRuleList(list.GetAddressOf())))
        return false;
    rv::SmartPtr<IFwRuleEnum> rules;
    if (FW_FAILED(list->Enum(rules.GetAddressOf())))
        return false;
    for (;;)
    {
        rv::SmartPtr<IFwRule> rule;
        if (rules->Next(rule.GetAddressOf()) != FW_S_OK)
            break;
        list->Remove(rule.Get());
    }
    rv::SmartPtr<zbLib::IString> name;
    rv::SmartPtr<zbLib::IString> identifier;
    if (BRX_FAILED(zbLib::CreateString(L"Loop", name.GetAddressOf())) ||
        BRX_FAILED(zbLib::CreateString(L"LOOP", identifier.GetAddressOf())))
        return false;
    rv::SmartPtr<IFwRule> rule;
    rv::SmartPtr<IFwItemList> items;
    if (FW_FAILED(
            firewall->CreateHiddenSysRule(list.Get(), name.Get(), identifier.Get(), rule.GetAddressOf())) ||
        FW_FAILED(rule->GetList(FW_LIST_REMOTE_ADDRESSES, items.GetAddressOf())))
        return false;
    // The content follows from count alone: 400 gives the addresses 0 to 399, and 1 gives just
    // address 0.
    for (DWORD i = 0; i < count; ++i)
    {
        rv::SmartPtr<IFwItem> item;
        if (FW_FAILED(items->CreateItem(item.GetAddressOf())) ||
            FW_FAILED(item->SetProp64(FW_ITEM_ADDRESS, i)) || FW_FAILED(items->Append(item.Get())))
            return false;
    }
    // The rule joins the list only after its items are in place, and Commit is tried only if that
    // worked.
    return FW_SUCCEEDED(list->Append(rule.Get())) && FW_SUCCEEDED(firewall->Commit());
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: fw_commit_loop <FwAssist.dll>\n");
        return 2;
    }
    // RTLD_NOW resolves the module's functions here, so a missing one fails at the start and not
    // in the middle of the loop. The module stays loaded because the objects below run its code.
    void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto getFactory =
        module != nullptr ? reinterpret_cast<GetFactoryFn>(::dlsym(module, "GetFactory")) : nullptr;
    rv::SmartPtr<IBrxFactory> factory;
    rv::SmartPtr<IFwAssist> firewall;
    // The order matters: each step uses the pointer that the one before it filled, and the first
    // failure stops the chain. A failed dlopen or dlsym ends here too, as a null getFactory.
    if (getFactory == nullptr ||
        BRX_FAILED(getFactory(fwassist::CLSID_FwAssist, factory.GetVoidAddressOf())) ||
        BRX_FAILED(factory->CreateInstance(IFwAssist::IID, firewall.GetVoidAddressOf())) ||
        fwassist::FW_FAILED(firewall->Init(0, 0, nullptr, nullptr)))
    {
        std::fprintf(stderr, "fw_commit_loop: cannot make the firewall object\n");
        return 1;
    }
    // Only a failed commit ends the loop, with exit status 1. Even rounds commit 1 item and odd
    // rounds 400, so successive files differ greatly in size.
    for (DWORD round = 0;; ++round)
    {
        if (!CommitSet(firewall.Get(), round % 2 == 0 ? 1 : 400))
        {
            std::fprintf(stderr, "fw_commit_loop: commit %lu failed\n", static_cast<unsigned long>(round));
            return 1;
        }
    }
}
