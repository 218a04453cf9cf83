// One rule of the firewall: its name, identifier and properties, and its item lists.
#pragma once

#include "core/object_impl.h"
#include "modules/fwassist/fw_item_list.h"
#include "modules/fwassist/fw_properties.h"

#include <map>
#include <string>

namespace fwassist
{
// The name, identifier and hidden flag are fixed at construction, while the properties and lists
// change in place through the references handed out. The interface methods serve outside callers;
// the plain accessors serve the encoder, decoder and packet filter, which read the values
// directly.
class CFwRule final : public rv::CObjectImpl<rv::CObjectBase, IFwRule>
{
public:
    CFwRule(std::wstring name, std::wstring identifier, bool hidden)
        : m_name(std::move(name)), m_identifier(std::move(identifier)), m_hidden(hidden)
    {
    }

    FWRESULT GetList(DWORD listNumber, IFwItemList** list) override;
    FWRESULT GetName(zbLib::IString** name) override;
    FWRESULT GetIdentifier(zbLib::IString** identifier) override;
    FWRESULT GetProp(DWORD property, DWORD* value) override { return m_properties.Get(property, value); }
    FWRESULT IsHidden(BOOL* hidden) override;
    // The reserved slots keep their places between IsHidden and SetProp and answer FW_E_NOTIMPL.
    FWRESULT ReservedSlot8() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot9() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot10() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot11() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot12() override { return FW_E_NOTIMPL; }
    FWRESULT SetProp(DWORD property, DWORD value) override { return m_properties.Set(property, value); }

    const std::wstring& Name() const { return m_name; }
    const std::wstring& Identifier() const { return m_identifier; }
    bool Hidden() const { return m_hidden; }
    CFwProperties& Properties() { return m_properties; }
    const CFwProperties& Properties() const { return m_properties; }
    // Shows the lists that exist so far and makes none, unlike List and GetList.
    const std::map<DWORD, rv::SmartPtr<CFwItemList>>& Lists() const { return m_lists; }
    // The list of the number, made empty when missing; NULL when memory runs out.
    CFwItemList* List(DWORD listNumber);

private:
    const std::wstring m_name;
    const std::wstring m_identifier;
    const bool m_hidden;
    CFwProperties m_properties;
    // Keyed by list number, one list for each. The map's ascending order is also the order in
    // which the encoder writes the lists.
    std::map<DWORD, rv::SmartPtr<CFwItemList>> m_lists;
};
} // namespace fwassist
