// Machines for the processing-task tests: each has its discovery settings, a client entry per
// peer (as the server would make them), an identifier generator, a sender that keeps what the
// task sends instead of sending it, a trust store and a host callback. A link hands what one
// machine sent to the other's task: no sockets.
#pragma once

#include "core/object_impl.h"
#include "discover/client_entry.h"
#include "discover/process_packet.h"
#include "tests/discover/packet_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qltest
{
using rv::SmartPtr;

constexpr HRESULT kOutOfSequence = MakeHresult(0x80070308);
constexpr HRESULT kAuthFailed = MakeHresult(0x800704DC);
constexpr HRESULT kBadMac = MakeHresult(0x80080011);
constexpr HRESULT kBadLength = MakeHresult(0x80070018);
constexpr DWORD kListenPort = 31077;

// A datagram the task handed to its sender.
struct SentDatagram
{
    DWORD ipv4; // network order
    Bytes bytes;
};

// Keeps every datagram instead of sending it. The sender's virtual byte form is the one place
// every send goes through, the packet form included.
class CCapturingSender final : public rv::discover::CPacketSender
{
public:
    using CPacketSender::SendPacket;
    HRESULT SendPacket(DWORD ipv4, const BYTE* pData, DWORD cbData) override;

    std::vector<SentDatagram> sent;
    HRESULT result = S_OK;
};

// The task only needs a client map to be there.
class CClientMapStandIn final : public rv::discover::CInternalObject
{
};

// One trusted machine as the store double keeps it.
struct TrustedMachine
{
    Bytes certHash;
    Bytes machineID;
    DWORD port = 0;
};

// The trust list in memory; Add can be made to refuse.
class CFakeTrustStore final : public rv::CObjectImpl<rv::CObjectBase, rv::ql::ITrustStore>
{
public:
    HRESULT Add(QWORD mac, zbLib::IMemory* pCertHash, zbLib::IMemory* pMachineID, DWORD port) override;
    HRESULT Remove(QWORD mac) override;
    HRESULT UpdatePort(DWORD) override { return E_NOTIMPL; }
    HRESULT Reset(DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT Get(QWORD mac, zbLib::KVC** ppEntry) override;
    HRESULT GetAll(zbLib::IVC**) override { return E_NOTIMPL; }

    std::map<QWORD, TrustedMachine> entries;
    HRESULT addResult = S_OK;
};

// What the host was told of one paired machine.
struct DiscoveredNode
{
    QWORD mac = 0;
    std::vector<std::wstring> ips;
    std::optional<DWORD> nodeClass;
    Bytes machineID;
    Bytes certHash;
};

// The host: hears of paired machines and, when it answers the packet callback, of every datagram.
class CHostCallback final : public rv::CObjectImpl<rv::CObjectBase, rv::discover::IDiscoveryPacketCallback>
{
public:
    explicit CHostCallback(bool packetCallback = false) : m_packetCallback(packetCallback) {}

    HRESULT OnNodeDiscovered(INetworkAddress* pNetworkAddress, zbLib::KVC* pAttributes) override;
    HRESULT OnError(zbLib::KVC*) override { return S_OK; }
    HRESULT OnSendingPacket(zbLib::KVC* pPacketData) override;
    HRESULT OnPacketReceived(zbLib::KVC* pPacketData) override;

    std::vector<DiscoveredNode> nodes;
    HRESULT nodeResult = S_OK;
    // The datagrams shown, as their PacketDataKVC (kept).
    std::vector<SmartPtr<zbLib::KVC>> received;
    std::vector<SmartPtr<zbLib::KVC>> sending;
    HRESULT sendingAnswer = S_OK;

protected:
    void* FindInterface(REFIID iid) override;

private:
    bool m_packetCallback;
};

// Identity and settings of one machine.
struct MachineProfile
{
    std::string name;
    const char* ip;
    Bytes mac; // first octet first
    Bytes certHash;
    Bytes machineID;
    std::wstring password = L"correct horse";
    bool advertises = false;
};

MachineProfile MachineA();
MachineProfile MachineB();
MachineProfile MachineC();

// The canonical 64-bit form of a MAC given first octet first.
QWORD CanonicalMac(const Bytes& mac);
DWORD IPv4(const char* dotted);

class CMachine
{
public:
    explicit CMachine(const MachineProfile& profile);
    ~CMachine();
    CMachine(const CMachine&) = delete;
    CMachine& operator=(const CMachine&) = delete;

    const MachineProfile& Profile() const { return m_profile; }
    DWORD Address() const { return m_address; }
    zbLib::KVC* Settings() { return m_settings.Get(); }
    CFakeTrustStore& Trust() { return *m_trust.Get(); }
    // From now on the tasks find the trust-store facade themselves, as they do in a server.
    void UseTrustStoreFacade() { m_trust.SmartPtrRelease(); }
    CHostCallback* Host() { return m_host.Get(); }
    // Another host (or none) from now on.
    void SetHost(SmartPtr<CHostCallback> host) { m_host = std::move(host); }
    CCapturingSender& Sender() { return *m_sender.Get(); }

    // The client entry of the sender at that address, made on first use as the server makes it.
    zbLib::KVC* Entry(DWORD peerIPv4);
    // Runs one incoming task for a datagram from the peer and gives its result; what the task
    // sent is in Sent().
    HRESULT Receive(const Bytes& datagram, DWORD fromIPv4, WORD fromPort = kListenPort);
    // The same through Execute, as the worker runs it.
    void Execute(const Bytes& datagram, DWORD fromIPv4);
    // What the task sent since the last call.
    std::vector<SentDatagram> TakeSent();

    // The task as the server would set it up for one datagram.
    std::unique_ptr<rv::discover::CProcessPacket> NewTask(const Bytes& datagram, DWORD fromIPv4,
                                                          WORD fromPort = kListenPort);

private:
    MachineProfile m_profile;
    DWORD m_address;
    SmartPtr<zbLib::KVC> m_settings;
    std::map<DWORD, SmartPtr<zbLib::KVC>> m_entries;
    SmartPtr<rv::discover::CPacketIDGen> m_ids;
    SmartPtr<CCapturingSender> m_sender;
    SmartPtr<CClientMapStandIn> m_clientMap;
    SmartPtr<CFakeTrustStore> m_trust;
    SmartPtr<CHostCallback> m_host;
};

// The six bytes of an Advertise.
Bytes Advertise();
// The kind (SubType) of a datagram.
BYTE KindOf(const Bytes& datagram);
// The payload fields of a datagram in wire order; empty when they do not add up.
std::vector<Bytes> FieldsOf(const Bytes& datagram);
// A datagram of the kind with these fields and ID.
Bytes Rebuild(BYTE kind, BYTE id, const std::vector<Bytes>& fields);

// Hands each datagram `from` sent to `to` (from `from`'s address) and gives the results.
std::vector<HRESULT> Deliver(CMachine& from, CMachine& to);

// A sequence of kinds that crossed the link, and the result of the last step.
struct ExchangeLog
{
    std::vector<BYTE> kinds;
    HRESULT last = S_OK;
};
// From an Advertise of `advertiser` heard by `answerer`, passes the replies back and forth until
// one side sends nothing.
ExchangeLog Pair(CMachine& advertiser, CMachine& answerer);

// Typed reads of a client entry.
DWORD EntryDword(zbLib::KVC* entry, DWORD key);
bool EntryBool(zbLib::KVC* entry, DWORD key);
} // namespace qltest
