/*
 * Reads the firewall rules that the FwAssist module reports and copies them into plain views that
 * tests can compare and print. ReadCommittedRules loads the module, walks its rule list and has
 * ReadRule copy each rule with its properties and numbered lists. The views hold no interface
 * pointers, so they remain usable after the module is unloaded. CommittedRules adds a test
 * expectation on the result, and PrintTo makes a view readable in failure messages.
 */
#include "tests/support/fw_rules.h"

#include "qlmod/smart_ptr.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace qltest
{
namespace
{
// The numbers that the component's rules and items use, and a few around them.
constexpr DWORD kLastProperty = 15;

// Prefers the wide form and otherwise widens the narrow one character by character, which suits
// ASCII text. A null object or one with neither form gives an empty string.
std::wstring TextOf(zbLib::IString* text)
{
    if (text == nullptr)
        return std::wstring();
    if (const wchar_t* wide = text->GetStringW())
        return wide;
    const char* narrow = text->GetStringA();
    return narrow != nullptr ? std::wstring(narrow, narrow + std::char_traits<char>::length(narrow))
                             : std::wstring();
}

// Fills the view as it goes, so after a failure it is incomplete; the caller then discards it.
fwassist::FWRESULT ReadRule(IFwRule* rule, FwRuleView& view)
{
    using namespace fwassist;
    rv::SmartPtr<zbLib::IString> text;
    FWRESULT r = rule->GetName(text.GetAddressOf());
    if (FW_FAILED(r))
        return r;
    view.name = TextOf(text.Get());
    if (FW_FAILED(r = rule->GetIdentifier(text.GetAddressOf())))
        return r;
    view.identifier = TextOf(text.Get());
    BOOL hidden = FALSE;
    if (FW_FAILED(r = rule->IsHidden(&hidden)))
        return r;
    view.hidden = hidden != FALSE;
    // A property that cannot be read is no error here: its number is left out of the map, which
    // keeps "not there" apart from a value of 0.
    for (DWORD property = 0; property <= kLastProperty; ++property)
    {
        DWORD value = 0;
        if (FW_SUCCEEDED(rule->GetProp(property, &value)))
            view.properties[property] = value;
    }
    // Lists are stricter than properties: each number from 0 to 15 must give a list, or the whole
    // read fails.
    for (DWORD number = 0; number <= kLastProperty; ++number)
    {
        rv::SmartPtr<IFwItemList> list;
        if (FW_FAILED(r = rule->GetList(number, list.GetAddressOf())))
            return r;
        rv::SmartPtr<IFwItemEnum> items;
        if (FW_FAILED(r = list->Enum(items.GetAddressOf())))
            return r;
        for (;;)
        {
            rv::SmartPtr<IFwItem> item;
            r = items->Next(item.GetAddressOf());
            if (FW_FAILED(r))
                return r;
            // The end of the list is a success code, so FW_FAILED does not catch it and it needs a
            // test of its own.
            if (r == FW_S_NO_MORE)
                break;
            FwItemView itemView;
            for (DWORD property = 0; property <= kLastProperty; ++property)
            {
                QWORD value = 0;
                if (FW_SUCCEEDED(item->GetProp64(property, &value)))
                    itemView.properties[property] = value;
            }
            view.lists[number].push_back(itemView);
        }
    }
    return FW_S_OK;
}
} // namespace

// Gives one entry per item in list order, with 0 for an item that has no address, so the size is
// also the item count. A list without items has no key in the map and gives an empty result.
std::vector<QWORD> FwRuleView::Addresses(DWORD list) const
{
    std::vector<QWORD> addresses;
    const auto it = lists.find(list);
    if (it == lists.end())
        return addresses;
    for (const FwItemView& item : it->second)
    {
        const auto address = item.properties.find(fwassist::FW_ITEM_ADDRESS);
        addresses.push_back(address != item.properties.end() ? address->second : 0);
    }
    return addresses;
}

fwassist::FWRESULT ReadCommittedRules(FwRules& rules)
{
    using namespace fwassist;
    rules.clear();
    const std::string path = OutDir() + "/FwAssist.dll";
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        return FW_E_FAIL;
    // The inner scope releases every interface before dlclose, because their Release code lives in
    // the module. The result stays FW_E_FAIL when GetFactory is missing or a factory call fails,
    // as those steps do not assign it.
    FWRESULT r = FW_E_FAIL;
    {
        auto getFactory = reinterpret_cast<GetFactoryFn>(::dlsym(module, "GetFactory"));
        rv::SmartPtr<IBrxFactory> factory;
        rv::SmartPtr<IFwAssist> firewall;
        rv::SmartPtr<IFwRuleList> list;
        rv::SmartPtr<IFwRuleEnum> all;
        if (getFactory != nullptr && BRX_SUCCEEDED(getFactory(CLSID_FwAssist, factory.GetVoidAddressOf())) &&
            BRX_SUCCEEDED(factory->CreateInstance(IFwAssist::IID, firewall.GetVoidAddressOf())) &&
            FW_SUCCEEDED(r = firewall->Init(0, 0, nullptr, nullptr)) &&
            FW_SUCCEEDED(r = firewall->GetSysRuleList(list.GetAddressOf())) &&
            FW_SUCCEEDED(r = list->Enum(all.GetAddressOf())))
        {
            for (;;)
            {
                rv::SmartPtr<IFwRule> rule;
                r = all->Next(rule.GetAddressOf());
                if (FW_FAILED(r) || r == FW_S_NO_MORE)
                    break;
                FwRuleView view;
                if (FW_FAILED(r = ReadRule(rule.Get(), view)))
                    break;
                rules.push_back(view);
            }
            // Only reaching the end counts as success. After a failure midway, rules keeps those
            // read before it.
            if (r == FW_S_NO_MORE)
                r = FW_S_OK;
        }
    }
    ::dlclose(module);
    return r;
}

FwRules CommittedRules()
{
    // The expectation does not stop the test, so the caller still gets whatever was read.
    FwRules rules;
    const fwassist::FWRESULT r = ReadCommittedRules(rules);
    EXPECT_EQ(fwassist::FW_S_OK, r) << "the committed rules do not read";
    return rules;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FwRuleView.
void PrintTo(const FwRuleView& rule, std::ostream* out)
{
    *out << "{" << std::string(rule.name.begin(), rule.name.end()) << " / "
         << std::string(rule.identifier.begin(), rule.identifier.end()) << (rule.hidden ? " hidden" : "");
    for (const auto& [number, value] : rule.properties)
        *out << " p" << number << "=" << value;
    for (const auto& [number, items] : rule.lists)
    {
        *out << " list" << number << "[";
        for (const FwItemView& item : items)
        {
            *out << "(";
            // Item values print in hexadecimal, so 31 under property 4 appears as "4:1f". Going
            // back to decimal keeps the next property number from printing in hexadecimal too.
            for (const auto& [property, value] : item.properties)
                *out << property << ":" << std::hex << value << std::dec << " ";
            *out << ")";
        }
        *out << "]";
    }
    *out << "}";
}
} // namespace qltest
