#include "ql/ql_object_base.h"

#include "core/kvc_access.h"
#include "core/result_convert.h"
#include "core/trace.h"
#include "core/utils.h"
#include "core/zbcatch.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/communication.h"

#include <cstring>

namespace rv::ql
{
namespace
{
constexpr HRESULT kHrNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

bool PldFailed(brxneti::PLDResult result)
{
    return (result & 0x80000000u) != 0;
}

// The owner numbers handed out so far in this process.
std::atomic<QWORD> g_lastOwnerID{0};
} // namespace

CQLObjectBase::CQLObjectBase() : m_ownerID(g_lastOwnerID.fetch_add(1, std::memory_order_relaxed) + 1) {}

HRESULT CQLObjectBase::Initialize(INetworkNode* pNetworkNode, zbLib::KVC* pConfiguration)
{
    HRESULT hr = S_OK;
    std::vector<CAddress> addresses;
    ZBTRY
    {
        do
        {
            DWORD port = 0;
            if (!KvcGetDword(pConfiguration, qlmod::eConnectionConfig_Port, &port))
            {
                TraceError(L"Failed to get the port value from the configuration data passed");
                break;
            }
            SetPort(port);

            SmartPtr<zbLib::KVC> attributes;
            if (pNetworkNode == nullptr || FAILED(pNetworkNode->GetAttributes(attributes.GetAddressOf())) ||
                !attributes)
                TraceWarning(L"Failed to get the node's attributes");
            else
            {
                GUID adapter{};
                if (!KvcGetGUID(attributes.Get(), qlmod::eNetworkNode_AdapterID, &adapter) ||
                    adapter == GUID{})
                    TraceWarning(L"No addresses to bind to");
                else
                    SetAdapterID(adapter);
                if (attributes->Exists(qlmod::eNetworkNode_MachineID))
                {
                    // A name the host gives is checked against the peer's certificate; one
                    // that is no GUID could never match, and must not pass for none.
                    SmartPtr<zbLib::IMemory> id;
                    if (!KvcGetMemory(attributes.Get(), qlmod::eNetworkNode_MachineID, id.GetAddressOf()) ||
                        !id || id->GetSize() != sizeof(GUID))
                    {
                        TraceError(L"The node's machine identifier is not a GUID");
                        return E_INVALIDARG;
                    }
                    GUID machineID{};
                    std::memcpy(&machineID, id->GetData(), sizeof machineID);
                    SetPeerMachineID(machineID);
                }
            }

            SmartPtr<INetworkAddress> address;
            if (pNetworkNode == nullptr || FAILED(pNetworkNode->GetNetworkAddress(address.GetAddressOf())) ||
                !address)
            {
                TraceError(L"pAddress == NULL");
                break;
            }
            QWORD mac = 0;
            if (BRX_FAILED(address->GetMAC(&mac)) || mac == 0)
            {
                TraceError(L"MAC address is not valid");
                break;
            }
            SetMACAddress(mac);
            SmartPtr<INetworkAddress> internal;
            if (BRX_FAILED(internal.QueryFrom(address.Get())) || !internal)
            {
                TraceError(L"pNetworkAddressInternal == NULL");
                break;
            }
            DWORD count = 0;
            const BRXRESULT counted = internal->GetIPCount(&count);
            if (BRX_FAILED(counted))
            {
                TraceError(L"Failed to get the IP address count for the node: %d", counted);
                break;
            }
            for (DWORD i = 0; i < count; ++i)
            {
                SmartPtr<IIPAddress> ip;
                const BRXRESULT got = internal->GetIP(i, ip.GetAddressOf());
                if (BRX_FAILED(got) || !ip)
                {
                    TraceError(L"Failed to get the Brxneti IP address");
                    hr = BRX_FAILED(got) ? utils::BrxresultToHresult(got) : E_POINTER;
                    break;
                }
                SmartPtr<zbLib::IString> text;
                std::wstring wide;
                brxneti::PLDResult r = ip->GetString(text.GetAddressOf());
                if (PldFailed(r) || !text || !zbLib::StringToWide(text.Get(), wide))
                {
                    TraceError(L"Failed to get the encoded string IP address");
                    hr = PldFailed(r) ? utils::PLDResultToHresult(r) : E_FAIL;
                    break;
                }
                DWORD type = 0;
                r = ip->GetType(&type);
                if (PldFailed(r))
                {
                    TraceError(L"Failed to get the address family type for the IP address");
                    hr = utils::PLDResultToHresult(r);
                    break;
                }
                DWORD family = 0;
                hr = utils::ConvertIPType(type, &family);
                if (FAILED(hr))
                {
                    TraceError(L"Failed to translate the brxneti addr fly type to the zb addr fly type");
                    break;
                }
                if (family != kFamilyIPv4)
                {
                    TraceWarning(L"Skipping the IPv6 address for now");
                    continue;
                }
                addresses.push_back(CAddress{zbLib::WideToUtf8(wide), family});
            }
        } while (false);
    }
    ZBCATCH
    if (ZBCAUGHT())
        return E_OUTOFMEMORY;
    {
        std::lock_guard guard(m_lock);
        m_addresses = std::move(addresses);
        if (m_addresses.empty())
        {
            TraceWarning(L"No addresses present");
            return kHrNotSupported;
        }
    }
    return hr;
}

DWORD CQLObjectBase::GetPort() const
{
    std::lock_guard guard(m_lock);
    return m_port;
}

QWORD CQLObjectBase::GetMACAddress() const
{
    std::lock_guard guard(m_lock);
    return m_mac;
}

bool CQLObjectBase::GetAddresses(std::vector<CAddress>& out) const
{
    ZBTRY
    {
        std::lock_guard guard(m_lock);
        out = m_addresses;
    }
    ZBCATCH
    return !ZBCAUGHT();
}

GUID CQLObjectBase::GetAdapterID() const
{
    std::lock_guard guard(m_lock);
    return m_adapterID;
}

void CQLObjectBase::SetPort(DWORD port)
{
    std::lock_guard guard(m_lock);
    m_port = port;
}

void CQLObjectBase::SetMACAddress(QWORD mac)
{
    std::lock_guard guard(m_lock);
    m_mac = mac;
}

void CQLObjectBase::AddAddress(const std::string& text, DWORD family)
{
    std::lock_guard guard(m_lock);
    m_addresses.push_back(CAddress{text, family});
}

void CQLObjectBase::ClearAddresses()
{
    std::lock_guard guard(m_lock);
    m_addresses.clear();
}

void CQLObjectBase::SetAdapterID(const GUID& adapter)
{
    std::lock_guard guard(m_lock);
    m_adapterID = adapter;
}

GUID CQLObjectBase::GetPeerMachineID() const
{
    std::lock_guard guard(m_lock);
    return m_peerMachineID;
}

void CQLObjectBase::SetPeerMachineID(const GUID& machineID)
{
    std::lock_guard guard(m_lock);
    m_peerMachineID = machineID;
}
} // namespace rv::ql
