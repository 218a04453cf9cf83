// One adapter of a snapshot of the machine's adapters.
#pragma once

#include "core/object_impl.h"
#include "modules/brxneti/system_adapters.h"
#include "qlmod/brxneti.h"

namespace brxneti
{
class CAdapter final : public rv::CObjectImpl<rv::CObjectBase, IAdapterInterface>
{
public:
    explicit CAdapter(AdapterRecord record) : m_record(std::move(record)) {}

    PLDResult GetIPAddressEnumerator(IIPAddressEnum** out) override;
    PLDResult GetBinaryProperty(DWORD id, BYTE* buffer, DWORD* cbBuffer) override;
    PLDResult GetStringProperty(DWORD id, zbLib::IString** out) override;
    PLDResult GetInterfaceIndex(DWORD* index) override;
    PLDResult GetMACAddress(QWORD* mac) override;
    PLDResult GetIPAddressCount(DWORD* count) override;
    PLDResult IsUp() override;
    PLDResult HasIPAddress(IIPAddress* ip) override;
    PLDResult GetMACAddressForIP(IIPAddress* ip, QWORD* mac) override;

private:
    const AdapterRecord m_record;
};
} // namespace brxneti
