// The enumerators of a snapshot: adapters, and the IPv4 addresses of one adapter. Each is
// used by one caller at a time.
#pragma once

#include "core/object_impl.h"
#include "modules/brxneti/system_adapters.h"
#include "qlmod/brxneti.h"

#include <vector>

namespace brxneti
{
class CAdapterEnum final : public rv::CObjectImpl<rv::CObjectBase, IAdapterEnum>
{
public:
    explicit CAdapterEnum(std::vector<AdapterRecord> adapters) : m_adapters(std::move(adapters)) {}

    PLDResult GetCount(DWORD* count) override;
    PLDResult Next(IAdapter** out) override;
    PLDResult Reset() override;

private:
    const std::vector<AdapterRecord> m_adapters;
    size_t m_next = 0;
};

class CIPAddressEnum final : public rv::CObjectImpl<rv::CObjectBase, IIPAddressEnum>
{
public:
    explicit CIPAddressEnum(std::vector<IPv4Entry> addresses) : m_addresses(std::move(addresses)) {}

    PLDResult GetCount(DWORD* count) override;
    PLDResult Next(IIPAddress** out) override;
    PLDResult Reset() override;

private:
    const std::vector<IPv4Entry> m_addresses;
    size_t m_next = 0;
};
} // namespace brxneti
