// A machine's network address: its MAC and its IP addresses. Shared between threads (it is
// kept per connection and read by the host), so every call takes the object's lock.
#pragma once

#include "core/object_impl.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/rvcore.h"
#include "qlmod/smart_ptr.h"

#include <vector>

namespace rvcore
{
class CNetworkAddress final : public rv::CObjectImpl<rv::CObjectBase, INetworkAddress>
{
public:
    BRXRESULT GetMAC(QWORD* mac) override;
    BRXRESULT GetIPCount(DWORD* count) override;
    BRXRESULT RemoveAllIPs() override;
    BRXRESULT SetMAC(QWORD mac) override;
    BRXRESULT AddIP(const wchar_t* address) override;
    BRXRESULT GetIP(DWORD index, IIPAddress** out) override;

private:
    zbLib::CCriticalSection m_lock;
    QWORD m_mac = 0;
    std::vector<rv::SmartPtr<IIPAddress>> m_addresses;
};
} // namespace rvcore
