#include "tests/discover/pairing_test_support.h"

#include "core/kvc_access.h"
#include "core/sync_key_value_collection.h"
#include "discover/mac_address.h"
#include "platform/zblib/string_object.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>

namespace qltest
{
using namespace rv::discover;

HRESULT CCapturingSender::SendPacket(DWORD ipv4, const BYTE* pData, DWORD cbData)
{
    if (pData == nullptr)
        return E_INVALIDARG;
    sent.push_back({ipv4, Bytes(pData, pData + cbData)});
    return result;
}

namespace
{
Bytes Contents(zbLib::IMemory* memory)
{
    if (memory == nullptr || memory->GetSize() == 0)
        return {};
    return Bytes(memory->GetData(), memory->GetData() + memory->GetSize());
}

Bytes MemoryOf(zbLib::KVC* kvc, DWORD key)
{
    SmartPtr<zbLib::IMemory> memory;
    if (!rv::KvcGetMemory(kvc, key, memory.GetAddressOf()))
        return {};
    return Contents(memory.Get());
}
} // namespace

HRESULT CFakeTrustStore::Add(QWORD mac, zbLib::IMemory* pCertHash, zbLib::IMemory* pMachineID, DWORD port)
{
    if (pCertHash == nullptr || pMachineID == nullptr)
        return E_INVALIDARG;
    if (FAILED(addResult))
        return addResult;
    entries[mac] = {Contents(pCertHash), Contents(pMachineID), port};
    return S_OK;
}

HRESULT CFakeTrustStore::Remove(QWORD mac)
{
    return entries.erase(mac) != 0 ? S_OK : E_FAIL;
}

HRESULT CFakeTrustStore::Get(QWORD mac, zbLib::KVC** ppEntry)
{
    const auto found = entries.find(mac);
    if (found == entries.end())
        return E_FAIL;
    SmartPtr<zbLib::KVC> entry;
    if (BRX_FAILED(zbLib::CreateKVC(entry.GetAddressOf())))
        return E_OUTOFMEMORY;
    const TrustedMachine& m = found->second;
    entry->SetQword(rv::ql::eTrustEntry_MAC, mac);
    entry->SetMemory(rv::ql::eTrustEntry_CertHash, m.certHash.data(), static_cast<DWORD>(m.certHash.size()));
    entry->SetMemory(rv::ql::eTrustEntry_MachineID, m.machineID.data(),
                     static_cast<DWORD>(m.machineID.size()));
    if (*ppEntry != nullptr)
        (*ppEntry)->Release();
    *ppEntry = entry.Detach();
    return S_OK;
}

HRESULT CHostCallback::OnNodeDiscovered(INetworkAddress* pNetworkAddress, zbLib::KVC* pAttributes)
{
    DiscoveredNode node;
    pNetworkAddress->GetMAC(&node.mac);
    DWORD count = 0;
    pNetworkAddress->GetIPCount(&count);
    for (DWORD i = 0; i < count; ++i)
    {
        SmartPtr<IIPAddress> ip;
        SmartPtr<zbLib::IString> text;
        std::wstring wide;
        if (BRX_SUCCEEDED(pNetworkAddress->GetIP(i, ip.GetAddressOf())) && ip &&
            !(ip->GetString(text.GetAddressOf()) & 0x80000000u) && zbLib::StringToWide(text.Get(), wide))
            node.ips.push_back(wide);
    }
    DWORD nodeClass = 0;
    if (rv::KvcGetDword(pAttributes, eNodeAttr_NodeClass, &nodeClass))
        node.nodeClass = nodeClass;
    node.machineID = MemoryOf(pAttributes, eNodeAttr_MachineID);
    node.certHash = MemoryOf(pAttributes, eNodeAttr_CertHash);
    nodes.push_back(node);
    return nodeResult;
}

HRESULT CHostCallback::OnSendingPacket(zbLib::KVC* pPacketData)
{
    sending.emplace_back(pPacketData);
    return sendingAnswer;
}

HRESULT CHostCallback::OnPacketReceived(zbLib::KVC* pPacketData)
{
    received.emplace_back(pPacketData);
    return S_OK;
}

void* CHostCallback::FindInterface(REFIID iid)
{
    // A host without the packet callback answers only IBrxBase.
    if (!m_packetCallback && iid != IBrxBase::IID)
        return nullptr;
    return CObjectImpl::FindInterface(iid);
}

MachineProfile MachineA()
{
    return {"A",
            "192.168.1.10",
            {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x01},
            Repeat(0xA7, 20),
            Repeat(0xA1, 16),
            L"correct horse",
            true};
}

MachineProfile MachineB()
{
    return {"B",
            "192.168.1.20",
            {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x02},
            Repeat(0xB7, 32),
            Repeat(0xB1, 16),
            L"correct horse",
            false};
}

MachineProfile MachineC()
{
    return {"C",
            "192.168.1.30",
            {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x03},
            Repeat(0xC7, 16),
            Repeat(0xC1, 16),
            L"correct horse",
            true};
}

QWORD CanonicalMac(const Bytes& mac)
{
    QWORD value = 0;
    for (BYTE b : mac)
        value = (value << 8) | b;
    return value;
}

DWORD IPv4(const char* dotted)
{
    return inet_addr(dotted);
}

CMachine::CMachine(const MachineProfile& profile) : m_profile(profile), m_address(IPv4(profile.ip))
{
    EXPECT_EQ(BRX_S_OK, zbLib::CreateKVC(m_settings.GetAddressOf()));
    zbLib::KVC* s = m_settings.Get();
    s->SetDWORD(eDMSettings_Timeout, 1800);
    s->SetDWORD(eDMSettings_ListenPort, kListenPort);
    s->SetBool(eDMSettings_BroadcastAdvertise, profile.advertises);
    s->SetStringW(eDMSettings_Password, profile.password.c_str());
    s->SetDWORD(eDMSettings_SaltSize, 10);
    s->SetDWORD(eDMSettings_CheckSameSubnet, 1);
    s->SetDWORD(eDMSettings_BadPacketsThreshold, 100);
    s->SetDWORD(eDMSettings_FailedAuthorizeLeeway, 50);
    s->SetDWORD(eDMSettings_AdvertiseFrequency, 5);
    s->SetDWORD(eDMSettings_SRPIndex, 4);
    s->SetMemory(eDMSettings_LocalCertHash, profile.certHash.data(),
                 static_cast<DWORD>(profile.certHash.size()));
    s->SetMemory(eDMSettings_LocalMachineID, profile.machineID.data(),
                 static_cast<DWORD>(profile.machineID.size()));
    // The setting's image: the address bytes with the first octet lowest.
    QWORD image = 0;
    for (size_t i = profile.mac.size(); i-- > 0;)
        image = (image << 8) | profile.mac[i];
    s->SetQword(eDMSettings_LocalMAC, image);
    s->SetDWORD(eDMSettings_LocalMACSize, static_cast<DWORD>(profile.mac.size()));

    CPacketIDGen* ids = nullptr;
    EXPECT_EQ(S_OK, CreateInternalObject(&ids));
    m_ids.Attach(ids);
    CCapturingSender* sender = nullptr;
    EXPECT_EQ(S_OK, CreateInternalObject(&sender));
    m_sender.Attach(sender);
    CClientMapStandIn* map = nullptr;
    EXPECT_EQ(S_OK, CreateInternalObject(&map));
    m_clientMap.Attach(map);
    CFakeTrustStore* trust = nullptr;
    EXPECT_EQ(S_OK, CreateInternalObject(&trust));
    m_trust.Attach(trust);
    CHostCallback* host = nullptr;
    EXPECT_EQ(S_OK, CreateInternalObject(&host));
    m_host.Attach(host);
}

CMachine::~CMachine() = default;

zbLib::KVC* CMachine::Entry(DWORD peerIPv4)
{
    SmartPtr<zbLib::KVC>& entry = m_entries[peerIPv4];
    if (!entry)
    {
        EXPECT_EQ(BRX_S_OK, rv::CSyncKeyValueCollection::CreateInstance(entry.GetAddressOf()));
        in_addr a{};
        a.s_addr = peerIPv4;
        const std::string text = inet_ntoa(a);
        entry->SetStringW(eClientEntry_IP, std::wstring(text.begin(), text.end()).c_str());
    }
    return entry.Get();
}

std::unique_ptr<CProcessPacket> CMachine::NewTask(const Bytes& datagram, DWORD fromIPv4, WORD fromPort)
{
    auto task = std::make_unique<CProcessPacket>();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = fromIPv4;
    from.sin_port = htons(fromPort);
    sockaddr_in listen{};
    listen.sin_family = AF_INET;
    listen.sin_addr.s_addr = m_address;
    listen.sin_port = htons(static_cast<uint16_t>(kListenPort));
    EXPECT_EQ(S_OK, task->SetPacketData(datagram.data(), static_cast<DWORD>(datagram.size())));
    EXPECT_EQ(S_OK,
              task->SetSockAddrs(reinterpret_cast<sockaddr*>(&from), reinterpret_cast<sockaddr*>(&listen)));
    task->SetOperation(CProcessPacket::kOperationIncoming);
    task->SetPacketSender(m_sender.Get());
    task->SetClientMap(m_clientMap.Get());
    task->SetClientEntry(Entry(fromIPv4));
    task->SetServerSettings(m_settings.Get());
    task->SetCallback(m_host.Get());
    task->SetPacketIDGen(m_ids.Get());
    if (m_trust)
        task->SetTrustStore(m_trust.Get());
    return task;
}

HRESULT CMachine::Receive(const Bytes& datagram, DWORD fromIPv4, WORD fromPort)
{
    return NewTask(datagram, fromIPv4, fromPort)->ProcessIncomingData();
}

void CMachine::Execute(const Bytes& datagram, DWORD fromIPv4)
{
    NewTask(datagram, fromIPv4)->Execute(nullptr);
}

std::vector<SentDatagram> CMachine::TakeSent()
{
    std::vector<SentDatagram> sent;
    sent.swap(m_sender->sent);
    return sent;
}

Bytes Advertise()
{
    return {0x00, 0x00, 0x00, 0x06, 0x01, 0x01};
}

BYTE KindOf(const Bytes& datagram)
{
    return datagram.size() >= kPacketHeaderSize ? datagram[5] : 0;
}

std::vector<Bytes> FieldsOf(const Bytes& datagram)
{
    std::vector<Bytes> fields;
    size_t at = kPacketHeaderSize;
    while (at + 2 <= datagram.size())
    {
        const size_t count = (static_cast<size_t>(datagram[at]) << 8) | datagram[at + 1];
        at += 2;
        if (at + count > datagram.size())
            return {};
        fields.emplace_back(datagram.begin() + static_cast<std::ptrdiff_t>(at),
                            datagram.begin() + static_cast<std::ptrdiff_t>(at + count));
        at += count;
    }
    return at == datagram.size() ? fields : std::vector<Bytes>{};
}

Bytes Rebuild(BYTE kind, BYTE id, const std::vector<Bytes>& fields)
{
    Bytes d = {0, id, 0, 0, 1, kind};
    for (const Bytes& f : fields)
    {
        d.push_back(static_cast<BYTE>(f.size() >> 8));
        d.push_back(static_cast<BYTE>(f.size() & 0xFF));
        d.insert(d.end(), f.begin(), f.end());
    }
    d[2] = static_cast<BYTE>(d.size() >> 8);
    d[3] = static_cast<BYTE>(d.size() & 0xFF);
    return d;
}

std::vector<HRESULT> Deliver(CMachine& from, CMachine& to)
{
    std::vector<HRESULT> results;
    for (const SentDatagram& d : from.TakeSent())
    {
        EXPECT_EQ(to.Address(), d.ipv4) << from.Profile().name << " sent to another address";
        results.push_back(to.Receive(d.bytes, from.Address()));
    }
    return results;
}

ExchangeLog Pair(CMachine& advertiser, CMachine& answerer)
{
    ExchangeLog log;
    log.kinds.push_back(kSubTypeAdvertise);
    log.last = answerer.Receive(Advertise(), advertiser.Address());
    CMachine* sender = &answerer;
    CMachine* receiver = &advertiser;
    // Five packets at most; a few more rounds would only show a loop.
    for (int round = 0; round < 8; ++round)
    {
        std::vector<SentDatagram> sent = sender->TakeSent();
        if (sent.empty())
            break;
        for (const SentDatagram& d : sent)
        {
            EXPECT_EQ(receiver->Address(), d.ipv4);
            log.kinds.push_back(KindOf(d.bytes));
            log.last = receiver->Receive(d.bytes, sender->Address());
        }
        std::swap(sender, receiver);
    }
    return log;
}

DWORD EntryDword(zbLib::KVC* entry, DWORD key)
{
    DWORD value = 0;
    rv::KvcGetDword(entry, key, &value);
    return value;
}

bool EntryBool(zbLib::KVC* entry, DWORD key)
{
    bool value = false;
    rv::KvcGetBool(entry, key, &value);
    return value;
}
} // namespace qltest
