#include "discover/gatekeeper.h"

#include "core/result_convert.h"
#include "core/trace.h"
#include "core/zbcatch.h"
#include "discover/fw_store_result.h"
#include "platform/zblib/string_object.h"

#include <algorithm>
#include <string>
#include <vector>

namespace rv::discover
{
namespace
{
using namespace fwassist;
using rv::utils::PLDResultToHresult;

constexpr DWORD kPortItemType = FW_PORT_SINGLE;

// The converted failure of a firewall list, item or enumerator call; a call that reported
// success without handing anything out counts as E_FAIL.
HRESULT FwFailure(FWRESULT r)
{
    return FW_FAILED(r) ? PLDResultToHresult(r) : E_FAIL;
}

// The port list that serves a direction; 0 for a direction that has none.
DWORD PortListOf(DWORD direction)
{
    if (direction == FW_DIRECTION_IN)
        return FW_LIST_LOCAL_PORTS;
    if (direction == FW_DIRECTION_OUT)
        return FW_LIST_REMOTE_PORTS;
    return 0;
}
} // namespace

CGatekeeper::~CGatekeeper()
{
    // The firewall object goes before the module that holds its code.
    m_pFwAssist.SmartPtrRelease();
    m_FwAssistLoader.Unload();
}

HRESULT CGatekeeper::SetFwAssist(IFwAssist* pFwAssist)
{
    TraceInfo(L"pFwAssist: %p", static_cast<void*>(pFwAssist));
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    m_pFwAssist.SmartPtrAssign(pFwAssist);
    return S_OK;
}

HRESULT CGatekeeper::InitFwAssist()
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (m_pFwAssist)
        return S_OK;
    SmartPtr<IFwAssist> created;
    const BRXRESULT r = m_FwAssistLoader.CreateFwAssist(created.GetAddressOf());
    if (BRX_FAILED(r) || !created)
    {
        TraceError(L"Failed to create FwAssist");
        return BRX_FAILED(r) ? rv::utils::BrxresultToHresult(r) : E_FAIL;
    }
    const FWRESULT init = created->Init(0, 0, nullptr, nullptr);
    if (FW_FAILED(init))
    {
        // Not kept: the next call makes and initialises a new one.
        TraceError(L"Failed to init FwAssist: %08X", init);
        return FwStoreResult(init, E_FAIL);
    }
    m_pFwAssist = std::move(created);
    return S_OK;
}

HRESULT CGatekeeper::GetSysRuleList(SmartPtr<IFwRuleList>& list)
{
    const HRESULT hr = InitFwAssist();
    if (FAILED(hr))
        return hr;
    const FWRESULT r = m_pFwAssist->GetSysRuleList(list.GetAddressOf());
    if (FW_FAILED(r) || !list)
    {
        TraceError(L"Failed to get sysrule list: %08X", r);
        return FwStoreResult(r, E_FAIL);
    }
    return S_OK;
}

HRESULT CGatekeeper::Commit()
{
    const FWRESULT r = m_pFwAssist->Commit();
    if (FW_FAILED(r))
    {
        TraceError(L"Failed to commit sys rule list: %08X", r);
        return FwStoreResult(r, E_FAIL);
    }
    return S_OK;
}

HRESULT CGatekeeper::GetIdentifierString(int type, zbLib::IString** ppIdentifier)
{
    if (ppIdentifier == nullptr)
    {
        TraceError(L"ppIdentifier: %p", static_cast<void*>(ppIdentifier));
        return E_INVALIDARG;
    }
    DWORD number = 0;
    if (type == eAllowRule)
        number = kAllowRuleNumber;
    else if (type == eBlockRule)
        number = kBlockRuleNumber;
    else
    {
        TraceError(L"Invalid type: %d", type);
        return E_INVALIDARG;
    }
    ZBTRY
    {
        const std::wstring text = L"MUI" + std::to_wstring(number);
        if (BRX_FAILED(zbLib::CreateString(text.c_str(), ppIdentifier)) || *ppIdentifier == nullptr)
            return E_OUTOFMEMORY;
        return S_OK;
    }
    ZBCATCH
    return E_OUTOFMEMORY;
}

HRESULT CGatekeeper::CreateGatekeeperRule(int type, DWORD port, IFwRuleList* pRuleList, IFwRule** ppRule)
{
    TraceInfo(L"type: %d port: %lu pRuleList: %p", type, port, static_cast<void*>(pRuleList));
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (pRuleList == nullptr || ppRule == nullptr)
    {
        TraceError(L"pRuleList: %p", static_cast<void*>(pRuleList));
        return E_INVALIDARG;
    }
    *ppRule = nullptr;
    HRESULT hr = InitFwAssist();
    if (FAILED(hr))
        return hr;
    SmartPtr<zbLib::IString> identifier;
    hr = GetIdentifierString(type, identifier.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get identifier string: %08X", hr);
        return hr;
    }
    const wchar_t* nameText = type == eAllowRule ? L"Ravelink Allow Rule" : L"Ravelink Block Rule";
    const DWORD action = type == eAllowRule ? FW_ACTION_ALLOW : FW_ACTION_BLOCK;
    SmartPtr<zbLib::IString> name;
    if (BRX_FAILED(zbLib::CreateString(nameText, name.GetAddressOf())) || !name)
        return E_OUTOFMEMORY;

    SmartPtr<IFwRule> rule;
    const FWRESULT r =
        m_pFwAssist->CreateHiddenSysRule(pRuleList, name.Get(), identifier.Get(), rule.GetAddressOf());
    if (FW_FAILED(r) || !rule)
    {
        TraceError(L"Failed to create hidden sys rule: %08X", r);
        return E_FAIL;
    }
    hr = FillGatekeeperRule(rule.Get(), action, FW_DIRECTION_IN, FW_PROTOCOL_TCP, port);
    if (FAILED(hr))
    {
        TraceError(L"Failed to fill gatekeeper rule info: %08X", hr);
        return hr;
    }
    *ppRule = rule.Detach();
    return S_OK;
}

HRESULT CGatekeeper::GetGatekeeperRule(int type, IFwRuleList* pRuleList, IFwRule** ppRule)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (pRuleList == nullptr || ppRule == nullptr)
    {
        TraceError(L"pRuleList: %p", static_cast<void*>(pRuleList));
        return E_INVALIDARG;
    }
    HRESULT hr = InitFwAssist();
    if (FAILED(hr))
        return hr;
    SmartPtr<zbLib::IString> identifier;
    hr = GetIdentifierString(type, identifier.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get identifier string: %08X", hr);
        return hr;
    }
    SmartPtr<IFwRule> rule;
    const FWRESULT r = m_pFwAssist->GetHiddenSysRule(pRuleList, identifier.Get(), rule.GetAddressOf());
    if (r == FW_E_NO_SUCH_RULE)
        return S_OK;
    if (FW_FAILED(r))
    {
        TraceError(L"Failed to get hidden sys rule: %08X", r);
        return E_FAIL;
    }
    *ppRule = rule.Detach();
    return S_OK;
}

HRESULT CGatekeeper::DeleteGatekeeperRule(int type, IFwRuleList* pRuleList)
{
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    if (pRuleList == nullptr)
    {
        TraceError(L"pRuleList: %p", static_cast<void*>(pRuleList));
        return E_INVALIDARG;
    }
    HRESULT hr = InitFwAssist();
    if (FAILED(hr))
        return hr;
    SmartPtr<zbLib::IString> identifier;
    hr = GetIdentifierString(type, identifier.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get identifier string: %08X", hr);
        return hr;
    }
    SmartPtr<IFwRule> rule;
    FWRESULT r = m_pFwAssist->GetHiddenSysRule(pRuleList, identifier.Get(), rule.GetAddressOf());
    if (FW_FAILED(r) || !rule)
    {
        TraceInfo(L"Gatekeeper rule type %d doesn't exist", type);
        return S_OK;
    }
    r = pRuleList->Remove(rule.Get());
    if (FW_FAILED(r))
    {
        TraceError(L"Failed to delete rule id [%ls]: %08X", identifier->GetStringW(), r);
        return PLDResultToHresult(r);
    }
    return S_OK;
}

HRESULT CGatekeeper::FillGatekeeperRule(IFwRule* pRule, DWORD action, DWORD direction, DWORD protocol,
                                        DWORD port)
{
    if (pRule == nullptr)
    {
        TraceError(L"pRule: %p", static_cast<void*>(pRule));
        return E_INVALIDARG;
    }
    const DWORD listNumber = PortListOf(direction);
    if (listNumber == 0)
    {
        TraceError(L"Unsupported direction: %d", static_cast<int>(direction));
        return E_INVALIDARG;
    }
    SmartPtr<IFwItemList> ports;
    FWRESULT r = pRule->GetList(listNumber, ports.GetAddressOf());
    if (FW_FAILED(r) || !ports)
        return FwFailure(r);

    SmartPtr<IFwItem> item;
    r = ports->CreateItem(item.GetAddressOf());
    if (FW_FAILED(r) || !item)
    {
        TraceError(L"Failed to create port: %08X", r);
        return FwFailure(r);
    }
    if (FW_FAILED(r = item->SetProp(FW_ITEM_TYPE, kPortItemType)))
    {
        TraceError(L"Failed to set iPortItemType: %08X", r);
        return PLDResultToHresult(r);
    }
    if (FW_FAILED(r = item->SetProp(FW_ITEM_SINGLE_PORT, port)))
    {
        TraceError(L"Failed to set tSinglePort: %08X", r);
        return PLDResultToHresult(r);
    }
    if (FW_FAILED(r = ports->Append(item.Get())))
    {
        TraceError(L"Failed to append port: %08X", r);
        return PLDResultToHresult(r);
    }

    struct RuleProperty
    {
        DWORD number;
        DWORD value;
        const wchar_t* failure;
    };
    const RuleProperty properties[] = {
        {FW_RULE_ACTION, action, L"Failed to set iAction: %08X"},
        {FW_RULE_PROTOCOL, protocol, L"Failed to set iProtocol: %08X"},
        {FW_RULE_DIRECTION, direction, L"Failed to set iDirection: %08X"},
        {FW_RULE_CATEGORY, 0, L"Failed to set category: %08X"},
        {FW_RULE_IN_USE, 1, L"Failed to set iInUse: %08X"},
        {FW_RULE_LOGGING, 0, L"Failed to set iLogging: %08X"},
    };
    for (const RuleProperty& property : properties)
    {
        r = pRule->SetProp(property.number, property.value);
        if (FW_FAILED(r))
        {
            TraceError(property.failure, r);
            return PLDResultToHresult(r);
        }
    }
    return S_OK;
}

HRESULT CGatekeeper::UpdatePort(IFwRule* pRule, DWORD direction, DWORD port)
{
    if (pRule == nullptr)
    {
        TraceError(L"pRule: %p", static_cast<void*>(pRule));
        return E_INVALIDARG;
    }
    const DWORD listNumber = PortListOf(direction);
    if (listNumber == 0)
    {
        TraceError(L"Unsupported direction: %d", static_cast<int>(direction));
        return E_INVALIDARG;
    }
    SmartPtr<IFwItemList> ports;
    FWRESULT r = pRule->GetList(listNumber, ports.GetAddressOf());
    SmartPtr<IFwItemEnum> items;
    if (FW_SUCCEEDED(r) && ports)
        r = ports->Enum(items.GetAddressOf());
    if (FW_FAILED(r) || r == FW_S_NO_MORE || !items)
    {
        TraceError(L"Failed to enum port list: %08X", r);
        return PLDResultToHresult(r);
    }
    SmartPtr<IFwItem> first;
    r = items->Next(first.GetAddressOf());
    if (FW_FAILED(r) || r == FW_S_NO_MORE || !first)
    {
        // A rule without a port item is left as it is (S_FALSE for the end of the list).
        TraceError(L"Failed to get port item");
        return PLDResultToHresult(r);
    }
    r = first->SetProp(FW_ITEM_SINGLE_PORT, port);
    if (FW_FAILED(r))
    {
        TraceError(L"Failed to set single port");
        return PLDResultToHresult(r);
    }
    return S_OK;
}

HRESULT CGatekeeper::IsMACInList(QWORD mac, IFwItemList* pIPList, bool* pFound)
{
    if (pIPList == nullptr || pFound == nullptr)
    {
        TraceError(L"pIPList: %p", static_cast<void*>(pIPList));
        return E_INVALIDARG;
    }
    *pFound = false;
    SmartPtr<IFwItemEnum> items;
    FWRESULT r = pIPList->Enum(items.GetAddressOf());
    if (FW_FAILED(r) || !items)
    {
        TraceError(L"Failed to enum IP list: %08X", r);
        return FwFailure(r);
    }
    for (;;)
    {
        SmartPtr<IFwItem> item;
        r = items->Next(item.GetAddressOf());
        if (FW_FAILED(r))
        {
            // The MAC may be further on: not knowing is no answer.
            TraceError(L"Failed to enum IP list: %08X", r);
            return PLDResultToHresult(r);
        }
        if (r == FW_S_NO_MORE || !item)
            return S_OK;
        QWORD address = 0;
        r = item->GetProp64(FW_ITEM_ADDRESS, &address);
        if (FW_FAILED(r))
        {
            TraceError(L"Failed to get MAC addr: %08X", r);
            return PLDResultToHresult(r);
        }
        if (address == mac)
        {
            *pFound = true;
            return S_OK;
        }
    }
}

HRESULT CGatekeeper::AppendMACItem(IFwItemList* pAddresses, QWORD mac)
{
    SmartPtr<IFwItem> item;
    FWRESULT r = pAddresses->CreateItem(item.GetAddressOf());
    if (FW_FAILED(r) || !item)
    {
        TraceError(L"Failed to create new MAC item: %08X", r);
        return FwFailure(r);
    }
    if (FW_FAILED(r = item->SetProp(FW_ITEM_TYPE, FW_ADDRESS_MAC)))
    {
        TraceError(L"Failed to set MAC address type: %08X", r);
        return PLDResultToHresult(r);
    }
    if (FW_FAILED(r = item->SetProp64(FW_ITEM_ADDRESS, mac)))
    {
        TraceError(L"Failed to set MAC address: %08X", r);
        return PLDResultToHresult(r);
    }
    if (FW_FAILED(r = item->SetProp(FW_ITEM_ADDRESS_LENGTH, FW_MAC_LENGTH)))
    {
        TraceError(L"Failed to set MAC address length: %08X", r);
        return PLDResultToHresult(r);
    }
    if (FW_FAILED(r = pAddresses->Append(item.Get())))
    {
        TraceError(L"Failed to append MAC to list: %08X", r);
        return PLDResultToHresult(r);
    }
    return S_OK;
}

HRESULT CGatekeeper::GetPort(IFwRule* pRule, DWORD direction, DWORD* pPort)
{
    SmartPtr<IFwItemList> ports;
    SmartPtr<IFwItemEnum> items;
    SmartPtr<IFwItem> first;
    FWRESULT r = pRule->GetList(PortListOf(direction), ports.GetAddressOf());
    if (FW_SUCCEEDED(r) && ports)
        r = ports->Enum(items.GetAddressOf());
    if (FW_SUCCEEDED(r) && items)
        r = items->Next(first.GetAddressOf());
    if (FW_SUCCEEDED(r) && r != FW_S_NO_MORE && first)
        r = first->GetProp(FW_ITEM_SINGLE_PORT, pPort);
    if (FW_FAILED(r) || r == FW_S_NO_MORE || !first)
    {
        TraceError(L"Failed to get the rule's port: %08X", r);
        return FwFailure(r);
    }
    return S_OK;
}

HRESULT CGatekeeper::AddEntry(QWORD mac, DWORD port)
{
    TraceInfo(L"mac: %I64X port: %lu", mac, port);
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    SmartPtr<IFwRuleList> list;
    HRESULT hr = GetSysRuleList(list);
    if (FAILED(hr))
        return hr;

    SmartPtr<IFwRule> allowRule;
    hr = GetGatekeeperRule(eAllowRule, list.Get(), allowRule.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get gatekeeper allow rule: %08X", hr);
        return hr;
    }
    const bool newRule = !allowRule;
    if (newRule)
    {
        hr = CreateGatekeeperRule(eAllowRule, port, list.Get(), allowRule.GetAddressOf());
        if (FAILED(hr) || !allowRule)
        {
            TraceError(L"Failed to create gatekeeper allow rule: %08X", hr);
            return FAILED(hr) ? hr : E_FAIL;
        }
    }

    SmartPtr<IFwItemList> addresses;
    FWRESULT r = allowRule->GetList(FW_LIST_REMOTE_ADDRESSES, addresses.GetAddressOf());
    if (FW_FAILED(r) || !addresses)
    {
        TraceError(L"Failed to get remote IP/MAC list: %08X", r);
        return FwFailure(r);
    }
    bool found = false;
    hr = IsMACInList(mac, addresses.Get(), &found);
    if (FAILED(hr))
    {
        // Not added blindly: a second item for the MAC could outlive a removal of the first.
        TraceError(L"Failed to check MAC in List: %08X", hr);
        return hr;
    }
    if (found)
    {
        TraceInfo(L"MAC [%I64X] already in gatekeeper rule.", mac);
        return S_OK;
    }

    hr = AppendMACItem(addresses.Get(), mac);
    if (FAILED(hr))
        return hr;

    if (newRule)
    {
        SmartPtr<IFwRule> blockRule;
        hr = GetGatekeeperRule(eBlockRule, list.Get(), blockRule.GetAddressOf());
        if (FAILED(hr) || !blockRule)
        {
            // Without the block rule an allow rule would have nothing to make an exception to.
            TraceError(L"Failed to retrieve gatekeeper block rule to insert before: %08X", hr);
            return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        r = list->InsertBefore(blockRule.Get(), allowRule.Get());
        if (FW_FAILED(r))
        {
            TraceError(L"Failed to insert Gatekeeper allow rule before Gatekeeper block rule: %08X", r);
            return PLDResultToHresult(r);
        }
    }

    TraceInfo(L"Committing AddEntry for MAC [%I64X], port [%lu]", mac, port);
    return Commit();
}

HRESULT CGatekeeper::RemoveEntry(QWORD mac)
{
    TraceInfo(L"mac: %I64X", mac);
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    SmartPtr<IFwRuleList> list;
    HRESULT hr = GetSysRuleList(list);
    if (FAILED(hr))
        return hr;

    SmartPtr<IFwRule> allowRule;
    hr = GetGatekeeperRule(eAllowRule, list.Get(), allowRule.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get gatekeeper allow rule: %08X", hr);
        return hr;
    }
    if (!allowRule)
        return S_OK;

    SmartPtr<IFwItemList> addresses;
    FWRESULT r = allowRule->GetList(FW_LIST_REMOTE_ADDRESSES, addresses.GetAddressOf());
    if (FW_FAILED(r) || !addresses)
    {
        TraceError(L"Failed to get remote ips list: %08X", r);
        return FwFailure(r);
    }
    SmartPtr<IFwItemEnum> items;
    r = addresses->Enum(items.GetAddressOf());
    if (FW_FAILED(r) || !items)
    {
        TraceError(L"Failed to enum remote IP list: %08x", r);
        return FwFailure(r);
    }
    DWORD count = 0;
    r = items->Count(&count);
    if (FW_FAILED(r))
    {
        TraceError(L"Failed to get remote IP item count: %08x", r);
        return PLDResultToHresult(r);
    }

    // Every item of the MAC goes: one left behind would still let the machine in.
    std::vector<SmartPtr<IFwItem>> matches;
    for (;;)
    {
        SmartPtr<IFwItem> item;
        r = items->Next(item.GetAddressOf());
        if (FW_FAILED(r))
        {
            // An item not seen may be the MAC: the removal cannot be known to be whole.
            TraceError(L"Failed to enum remote IP list: %08x", r);
            return PLDResultToHresult(r);
        }
        if (r == FW_S_NO_MORE || !item)
            break;
        QWORD address = 0;
        r = item->GetProp64(FW_ITEM_ADDRESS, &address);
        if (FW_FAILED(r))
        {
            TraceError(L"Failed to get MAC address: %08X", r);
            continue;
        }
        if (address == mac)
        {
            ZBTRY
            {
                matches.push_back(std::move(item));
            }
            ZBCATCH
            if (ZBCAUGHT())
                return E_OUTOFMEMORY;
        }
    }
    if (matches.empty())
        return S_OK; // not listed: nothing to commit

    if (matches.size() == count)
    {
        // The last address: the whole allow rule goes, and the block rule closes the port.
        r = list->Remove(allowRule.Get());
        if (FW_FAILED(r))
        {
            TraceError(L"Failed to delete our allow rule: %08X", r);
            return PLDResultToHresult(r);
        }
    }
    else
    {
        for (const SmartPtr<IFwItem>& item : matches)
        {
            r = addresses->Remove(item.Get());
            if (FW_FAILED(r))
            {
                TraceError(L"Failed to remove MAC [%I64X] from the allow rule: %08X", mac, r);
                return PLDResultToHresult(r);
            }
        }
    }
    return Commit();
}

HRESULT CGatekeeper::SetEntries(const std::vector<QWORD>& macs, std::vector<QWORD>& added,
                                std::vector<QWORD>& removed)
{
    TraceInfo(L"macs: %Iu", macs.size());
    ZBTRY
    {
        added.clear();
        removed.clear();
        zbLib::CScopedLock guard(m_lock, INFINITE, 0);
        SmartPtr<IFwRuleList> list;
        HRESULT hr = GetSysRuleList(list);
        if (FAILED(hr))
            return hr;
        SmartPtr<IFwRule> allowRule;
        hr = GetGatekeeperRule(eAllowRule, list.Get(), allowRule.GetAddressOf());
        if (FAILED(hr))
        {
            TraceError(L"Failed to get gatekeeper allow rule: %08X", hr);
            return hr;
        }

        // What the allow rule lists now: items to keep (the first of each wanted MAC) and items to
        // take out. An item whose address does not read names nobody and stays.
        SmartPtr<IFwItemList> addresses;
        std::vector<QWORD> listed;
        std::vector<SmartPtr<IFwItem>> surplus;
        DWORD count = 0;
        if (allowRule)
        {
            FWRESULT r = allowRule->GetList(FW_LIST_REMOTE_ADDRESSES, addresses.GetAddressOf());
            SmartPtr<IFwItemEnum> items;
            if (FW_SUCCEEDED(r) && addresses)
                r = addresses->Enum(items.GetAddressOf());
            if (FW_SUCCEEDED(r) && items)
                r = items->Count(&count);
            if (FW_FAILED(r) || !addresses || !items)
            {
                TraceError(L"Failed to enum remote IP list: %08x", r);
                return FwFailure(r);
            }
            for (;;)
            {
                SmartPtr<IFwItem> item;
                r = items->Next(item.GetAddressOf());
                if (FW_FAILED(r))
                {
                    TraceError(L"Failed to enum remote IP list: %08x", r);
                    return PLDResultToHresult(r);
                }
                if (r == FW_S_NO_MORE || !item)
                    break;
                QWORD address = 0;
                r = item->GetProp64(FW_ITEM_ADDRESS, &address);
                if (FW_FAILED(r))
                {
                    TraceError(L"Failed to get MAC address: %08X", r);
                    continue;
                }
                const bool wanted = std::find(macs.begin(), macs.end(), address) != macs.end();
                const bool seen = std::find(listed.begin(), listed.end(), address) != listed.end();
                if (wanted && !seen)
                    listed.push_back(address);
                else
                {
                    if (!wanted && std::find(removed.begin(), removed.end(), address) == removed.end())
                        removed.push_back(address);
                    surplus.push_back(std::move(item));
                }
            }
        }
        for (QWORD mac : macs)
            if (std::find(listed.begin(), listed.end(), mac) == listed.end() &&
                std::find(added.begin(), added.end(), mac) == added.end())
                added.push_back(mac);
        if (added.empty() && surplus.empty())
            return S_OK;

        const bool newRule = !allowRule && !added.empty();
        SmartPtr<IFwRule> blockRule;
        if (newRule)
        {
            // The allow rule is an exception to the block rule, on its port.
            hr = GetGatekeeperRule(eBlockRule, list.Get(), blockRule.GetAddressOf());
            if (FAILED(hr) || !blockRule)
            {
                TraceError(L"Failed to retrieve gatekeeper block rule to insert before: %08X", hr);
                return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            }
            DWORD port = 0;
            hr = GetPort(blockRule.Get(), FW_DIRECTION_IN, &port);
            if (FAILED(hr))
                return hr;
            hr = CreateGatekeeperRule(eAllowRule, port, list.Get(), allowRule.GetAddressOf());
            if (FAILED(hr) || !allowRule)
            {
                TraceError(L"Failed to create gatekeeper allow rule: %08X", hr);
                return FAILED(hr) ? hr : E_FAIL;
            }
            const FWRESULT r = allowRule->GetList(FW_LIST_REMOTE_ADDRESSES, addresses.GetAddressOf());
            if (FW_FAILED(r) || !addresses)
            {
                TraceError(L"Failed to get remote IP/MAC list: %08X", r);
                return FwFailure(r);
            }
        }

        if (!newRule && added.empty() && surplus.size() == count)
        {
            // Nobody is left to let in: the whole allow rule goes.
            const FWRESULT r = list->Remove(allowRule.Get());
            if (FW_FAILED(r))
            {
                TraceError(L"Failed to delete our allow rule: %08X", r);
                return PLDResultToHresult(r);
            }
        }
        else
        {
            for (const SmartPtr<IFwItem>& item : surplus)
            {
                const FWRESULT r = addresses->Remove(item.Get());
                if (FW_FAILED(r))
                {
                    TraceError(L"Failed to remove an item from the allow rule: %08X", r);
                    return PLDResultToHresult(r);
                }
            }
            for (QWORD mac : added)
            {
                hr = AppendMACItem(addresses.Get(), mac);
                if (FAILED(hr))
                    return hr;
            }
            if (newRule)
            {
                const FWRESULT r = list->InsertBefore(blockRule.Get(), allowRule.Get());
                if (FW_FAILED(r))
                {
                    TraceError(L"Failed to insert Gatekeeper allow rule before Gatekeeper block rule: %08X",
                               r);
                    return PLDResultToHresult(r);
                }
            }
        }
        TraceInfo(L"Committing SetEntries: %Iu added, %Iu removed", added.size(), removed.size());
        hr = Commit();
        if (FAILED(hr))
        {
            added.clear();
            removed.clear();
        }
        return hr;
    }
    ZBCATCH
    added.clear();
    removed.clear();
    return E_OUTOFMEMORY;
}

HRESULT CGatekeeper::UpdatePort(DWORD port)
{
    TraceInfo(L"port: %lu", port);
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    SmartPtr<IFwRuleList> list;
    HRESULT hr = GetSysRuleList(list);
    if (FAILED(hr))
        return hr;

    SmartPtr<IFwRule> allowRule;
    hr = GetGatekeeperRule(eAllowRule, list.Get(), allowRule.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get Gatekeeper Allow rule: %08X", hr);
        return hr;
    }
    if (allowRule)
    {
        hr = UpdatePort(allowRule.Get(), FW_DIRECTION_IN, port);
        if (FAILED(hr))
        {
            TraceError(L"Failed to update gatekeeper allow rule's port to [%lu]: %08X", port, hr);
            return hr;
        }
    }
    SmartPtr<IFwRule> blockRule;
    hr = GetGatekeeperRule(eBlockRule, list.Get(), blockRule.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get Gatekeeper Block rule: %08X", hr);
        return hr;
    }
    if (blockRule)
    {
        hr = UpdatePort(blockRule.Get(), FW_DIRECTION_IN, port);
        if (FAILED(hr))
        {
            TraceError(L"Failed to update gatekeeper block rule's port to [%lu]: %08X", port, hr);
            return hr;
        }
    }
    if (!allowRule && !blockRule)
        return S_OK;
    return Commit();
}

HRESULT CGatekeeper::Reset(DWORD port)
{
    TraceInfo(L"port: %lu", port);
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    SmartPtr<IFwRuleList> list;
    HRESULT hr = GetSysRuleList(list);
    if (FAILED(hr))
        return hr;

    hr = DeleteGatekeeperRule(eAllowRule, list.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to delete gatekeeper allow rule: %08X", hr);
        return hr;
    }
    hr = DeleteGatekeeperRule(eBlockRule, list.Get());
    if (FAILED(hr))
    {
        TraceError(L"Failed to delete gatekeeper block rule: %08X", hr);
        return hr;
    }
    SmartPtr<IFwRule> blockRule;
    hr = CreateGatekeeperRule(eBlockRule, port, list.Get(), blockRule.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to create gatekeeper block rule: %08X", hr);
        return hr;
    }
    const FWRESULT r = list->Append(blockRule.Get());
    if (FW_FAILED(r))
    {
        TraceError(L"Failed to append Gatekeeper block rule: %08X", r);
        return PLDResultToHresult(r);
    }
    return Commit();
}

HRESULT CGatekeeper::IsSetup(bool* pbSetup)
{
    if (pbSetup == nullptr)
        return E_POINTER;
    *pbSetup = false;
    zbLib::CScopedLock guard(m_lock, INFINITE, 0);
    SmartPtr<IFwRuleList> list;
    HRESULT hr = GetSysRuleList(list);
    if (FAILED(hr))
        return hr;
    SmartPtr<IFwRule> blockRule;
    hr = GetGatekeeperRule(eBlockRule, list.Get(), blockRule.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get block rule: %08X", hr);
        return hr;
    }
    *pbSetup = static_cast<bool>(blockRule);
    return S_OK;
}
} // namespace rv::discover
