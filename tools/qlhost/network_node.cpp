#include "network_node.h"

#include "host_text.h"
#include "memory_text.h"
#include "qlmod/rvcore.h"

#include <new>

namespace qlhost
{
using rv::SmartPtr;

CHostNode::~CHostNode()
{
    if (m_address != nullptr)
        m_address->Release();
    if (m_attributes != nullptr)
        m_attributes->Release();
}

HRESULT CHostNode::GetAttributes(zbLib::KVC** ppAttributes)
{
    if (ppAttributes == nullptr)
        return E_INVALIDARG;
    m_attributes->AddRef();
    *ppAttributes = m_attributes;
    return S_OK;
}

HRESULT CHostNode::GetNetworkAddress(INetworkAddress** ppAddress)
{
    if (ppAddress == nullptr)
        return E_INVALIDARG;
    m_address->AddRef();
    *ppAddress = m_address;
    return S_OK;
}

CHostNode* CHostNode::Create(const CHostModules& modules, QWORD mac, const std::vector<std::string>& ips,
                             IAdapter* adapter, const std::optional<GUID>& machineId, std::string& error)
{
    SmartPtr<INetworkAddress> address;
    BRXRESULT r = modules.rvcore.CreateObject(rvcore::CLSID_NetworkAddress, INetworkAddress::IID,
                                              address.GetVoidAddressOf());
    if (BRX_FAILED(r) || !address || BRX_FAILED(r = address->SetMAC(mac)))
    {
        error = "cannot make a network address: " + HrText(static_cast<HRESULT>(r));
        return nullptr;
    }
    for (const std::string& ip : ips)
    {
        const std::wstring wide(ip.begin(), ip.end());
        if (BRX_FAILED(r = address->AddIP(wide.c_str())))
        {
            error = "not an IPv4 address: " + ip;
            return nullptr;
        }
    }
    SmartPtr<zbLib::KVC> attributes;
    if (BRX_FAILED(zbLib::CreateKVC(attributes.GetAddressOf())) || !attributes)
    {
        error = "out of memory";
        return nullptr;
    }
    SmartPtr<zbLib::IString> id;
    GUID adapterId{};
    if (adapter != nullptr &&
        (adapter->GetStringProperty(brxneti::PLD_PROP_ID, id.GetAddressOf()) & 0x80000000u) == 0 &&
        qltools::ParseGuid(StringText(id.Get()), adapterId) &&
        !attributes->SetGUID(qlmod::eNetworkNode_AdapterID, adapterId))
    {
        error = "out of memory";
        return nullptr;
    }
    if (machineId && !attributes->SetMemory(qlmod::eNetworkNode_MachineID, &*machineId, sizeof(GUID)))
    {
        error = "out of memory";
        return nullptr;
    }
    CHostNode* node = new (std::nothrow) CHostNode();
    if (node == nullptr)
    {
        error = "out of memory";
        return nullptr;
    }
    node->m_address = address.Detach();
    node->m_attributes = attributes.Detach();
    return node;
}

QWORD AdapterMac(IAdapter* adapter)
{
    SmartPtr<IAdapterInterface> more;
    QWORD mac = 0;
    if (adapter == nullptr || BRX_FAILED(more.QueryFrom(adapter)) || !more ||
        (more->GetMACAddress(&mac) & 0x80000000u) != 0)
        return 0;
    return mac;
}

QWORD PeerMac(const CHostModules& modules, IAdapter* adapter, const std::string& ip)
{
    SmartPtr<IAdapterInterface> more;
    SmartPtr<IIPAddress> address;
    if (adapter == nullptr || BRX_FAILED(more.QueryFrom(adapter)) || !more ||
        BRX_FAILED(modules.services->CreateObject(brxneti::CLSID_IPAddress, IIPAddress::IID,
                                                  address.GetVoidAddressOf())) ||
        !address || (address->SetFromStringA(ip.c_str()) & 0x80000000u) != 0)
        return 0;
    QWORD mac = 0;
    if ((more->GetMACAddressForIP(address.Get(), &mac) & 0x80000000u) != 0)
        return 0;
    return mac;
}
} // namespace qlhost
