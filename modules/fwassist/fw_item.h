// One item of a rule's item list: a port or a remote address, described by its properties.
#pragma once

#include "core/object_impl.h"
#include "modules/fwassist/fw_properties.h"

namespace fwassist
{
class CFwItem final : public rv::CObjectImpl<rv::CObjectBase, IFwItem>
{
public:
    CFwItem() = default;
    explicit CFwItem(CFwProperties properties) : m_properties(std::move(properties)) {}

    FWRESULT GetProp(DWORD property, DWORD* value) override { return m_properties.Get(property, value); }
    FWRESULT ReservedSlot4() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot5() override { return FW_E_NOTIMPL; }
    FWRESULT GetProp64(DWORD property, QWORD* value) override { return m_properties.Get64(property, value); }
    FWRESULT ReservedSlot7() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot8() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot9() override { return FW_E_NOTIMPL; }
    FWRESULT ReservedSlot10() override { return FW_E_NOTIMPL; }
    FWRESULT SetProp64(DWORD property, QWORD value) override { return m_properties.Set64(property, value); }
    FWRESULT ReservedSlot12() override { return FW_E_NOTIMPL; }
    FWRESULT SetProp(DWORD property, DWORD value) override { return m_properties.Set(property, value); }

    const CFwProperties& Properties() const { return m_properties; }

private:
    CFwProperties m_properties;
};
} // namespace fwassist
