// The network node qlhost hands the component: a machine's address (MAC and IPv4 addresses,
// an address object of rvcore.dll) and its attributes (the local adapter to connect from,
// the machine identifier the peer must have).
#pragma once

#include "host_object.h"
#include "host_setup.h"
#include "qlmod/communication.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace qlhost
{
class CHostNode final : public CHostObject<INetworkNode>
{
public:
    HRESULT GetAttributes(zbLib::KVC** ppAttributes) override;
    HRESULT HostSlot4() override { return E_NOTIMPL; }
    HRESULT GetNetworkAddress(INetworkAddress** ppAddress) override;

    // A node with one reference; NULL with a message when its objects cannot be made.
    static CHostNode* Create(const CHostModules& modules, QWORD mac, const std::vector<std::string>& ips,
                             IAdapter* adapter, const std::optional<GUID>& machineId, std::string& error);

private:
    CHostNode() = default;
    ~CHostNode() override;

    INetworkAddress* m_address = nullptr;
    zbLib::KVC* m_attributes = nullptr;
};

// The adapter's own MAC; 0 when it has none.
QWORD AdapterMac(IAdapter* adapter);
// The MAC the adapter knows for a peer's address (its own, or the kernel's neighbour entry);
// 0 when it knows none yet.
QWORD PeerMac(const CHostModules& modules, IAdapter* adapter, const std::string& ip);
} // namespace qlhost
