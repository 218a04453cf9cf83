// One unit of work of the discovery worker: send bytes prepared for it (outgoing), or handle
// one received datagram (incoming): check its sender, parse it, advance the pairing exchange
// kept in the sender's client entry and send the reply.
//
// The exchange, A advertising and B answering (B takes the SRP server role, A the client role):
//
//   Advertise    A -> B   B: new server object, B and salt     -> Challenge (new ID, kept in key 3)
//   Challenge    B -> A   A: new client object, A and M1       -> Response (the Challenge's ID, key 4)
//   Response     A -> B   B: checks M1, computes M2, trusts A  -> Authorize
//   Authorize    B -> A   A: checks M2, trusts B, tells host   -> AuthorizeACK (A's session key)
//   AuthorizeACK A -> B   B: compares the session key, tells its host
//
// The server creates a task, calls the setters, queues it on its worker and never touches it
// again; the worker runs Execute once and destroys it.
#pragma once

#include "discover/internal_object.h"
#include "discover/packet.h"
#include "discover/packet_id_gen.h"
#include "discover/packet_sender.h"
#include "platform/zblib/byte_buffer.h"
#include "platform/zblib/task.h"
#include "qlmod/discovery.h"
#include "qlmod/trust_store.h"

#include <sys/socket.h>

#include <string>

namespace rv::discover
{
// A packet out of sequence or with the wrong identifier.
constexpr HRESULT HRESULT_PACKET_OUT_OF_SEQUENCE = MakeHresult(0x80070308);
// A MAC field that names no MAC, or another MAC than the exchange began with.
constexpr HRESULT HRESULT_BAD_MAC = MakeHresult(0x80080011);

class CProcessPacket : public zbLib::CTask
{
public:
    enum Operation : DWORD
    {
        kOperationOutgoing = 1,
        kOperationIncoming = 2,
    };

    CProcessPacket() = default;
    ~CProcessPacket() override;

    // Failures are traced; nothing goes back to the worker.
    void Execute(HANDLE hEvent) override;

    // A copy of the datagram received, or of the bytes to send.
    HRESULT SetPacketData(const BYTE* pData, DWORD cbData);
    // The sender of the datagram (or the destination of the bytes) and the address the server
    // socket is bound to; IPv4 socket addresses.
    HRESULT SetSockAddrs(const sockaddr* pPacketSockAddr, const sockaddr* pListenSockAddr);
    HRESULT SetOperation(DWORD operation);
    HRESULT SetPacketSender(CPacketSender* pPacketSender);
    // The server's client map; the task only needs it to be there.
    HRESULT SetClientMap(CInternalObject* pClientMap);
    // The sender's ClientEntry (discover/client_entry.h).
    HRESULT SetClientEntry(zbLib::KVC* pClientEntry);
    // The DMSettings collection.
    HRESULT SetServerSettings(zbLib::KVC* pServerSettings);
    HRESULT SetCallback(IDiscoveryCallback* pCallback);
    HRESULT SetPacketIDGen(CPacketIDGen* pPacketIDGen);
    // Where paired machines are entered; without one the trust-store facade is taken on first use.
    HRESULT SetTrustStore(rv::ql::ITrustStore* pTrustStore);

    HRESULT ProcessOutgoingData();
    HRESULT ProcessIncomingData();

    // Checks on the sender before the datagram is parsed; ipText receives its address.
    HRESULT PreParseProcess(std::wstring& ipText, bool* pbContinue);
    HRESULT CheckSameSubnet(bool* pbSame);
    HRESULT CheckClientEntry(const std::wstring& ipText, bool* pbContinue);

    // The PacketDataKVC of one datagram, for the host's packet callback.
    HRESULT FillPrivateCallbackData(const BYTE* pData, DWORD cbData, zbLib::KVC** ppDataFields);
    HRESULT FillPrivateCallbackData(CPacket* pPacket, zbLib::KVC** ppDataFields);

    // The whole exchange step for one parsed packet: a reply (continue true) or none.
    HRESULT PostParseProcess(CPacket* pIncomingPacket, const std::wstring& ipText, CPacket** ppOutgoingPacket,
                             bool* pbContinue);
    // Finds or creates the SRP object of the packet's role and advances it; *pMode receives the
    // role (kSrpModeServer, kSrpModeClient) as soon as it is known.
    HRESULT ProcessSRP(CPacket* pIncomingPacket, ISRP** ppSRP, DWORD* pMode);
    // NULL in *ppOutgoingPacket after an AuthorizeACK, which needs no reply.
    HRESULT ConstructOutgoingPacket(CPacket* pIncomingPacket, ISRP* pSRP, CPacket** ppOutgoingPacket);
    HRESULT PopulateChallenge(CPacket* pIncomingPacket, CPacket* pPacket, ISRP* pSRP);
    HRESULT PopulateResponse(CPacket* pIncomingPacket, CPacket* pPacket, ISRP* pSRP);
    HRESULT PopulateAuthorize(CPacket* pIncomingPacket, CPacket* pPacket, ISRP* pSRP);
    HRESULT PopulateAuthorizeACK(CPacket* pIncomingPacket, CPacket* pPacket, ISRP* pSRP);
    // This machine's MAC, certificate hash and machine identifier into a reply.
    HRESULT GetAndSetExtraData(CPacket* pPacket);
    HRESULT GetMachineInformation(zbLib::IMemory** ppCertHash, zbLib::IMemory** ppMachineID);
    HRESULT GetLocalAdapterMAC(zbLib::IMemory** ppMAC);

    // Enters the sender of the packet (a Response or an Authorize) in the trust store; *pMAC,
    // when asked for, receives the MAC entered.
    HRESULT AuthorizeClient(CPacket* pIncomingPacket, QWORD* pMAC = nullptr);
    // The client's final step, on an Authorize.
    HRESULT ProcessAuthorize(CPacket* pIncomingPacket, ISRP* pSRP);
    // The server's final step, on an AuthorizeACK.
    HRESULT ProcessAuthorizeACK(CPacket* pIncomingPacket, ISRP* pSRP);
    // The packet's MAC field in the canonical form; refused unless it has 1 to 8 bytes and is not 0.
    HRESULT ExtractMAC(CPacket* pPacket, QWORD* pMAC);
    // The packet's certificate hash and machine identifier into keys 8 and 7 of the attributes;
    // refused unless the hash has 16, 20 or 32 bytes and the identifier 16.
    HRESULT ExtractMachineInfo(CPacket* pPacket, zbLib::KVC* pAttributes);
    // The sender's network address: its IP from the client entry, its MAC from the packet.
    HRESULT ExtractNetworkAddress(CPacket* pPacket, INetworkAddress** ppAddress);
    HRESULT NotifyNodeDiscovered(INetworkAddress* pNetworkAddress, zbLib::KVC* pAttributes);
    // Drops the SRP object of a role (kSrpModeServer, kSrpModeClient) from the client entry.
    HRESULT RemoveSRPEntry(DWORD mode);

private:
    // The packet address's IPv4 address in network order (0 when it is not IPv4).
    DWORD PacketIPv4() const;
    HRESULT CheckPacketID(CPacket* pIncomingPacket, DWORD subType);
    // The network password for a new exchange, as a copy that the caller wipes.
    HRESULT GetPassword(std::wstring& password);
    // m_pTrustStore, taken from the facade when none was given; NULL when there is none.
    rv::ql::ITrustStore* TrustStore();
    // Tells the host that the pairing with the MAC could not be stored, and why.
    void ReportNotStored(QWORD mac, HRESULT cause);

    zbLib::CByteBuffer m_buffer;
    sockaddr_storage m_packetAddr{};
    sockaddr_storage m_listenAddr{};
    DWORD m_operation = 0;
    SmartPtr<CPacketSender> m_pPacketSender;
    SmartPtr<CInternalObject> m_pClientMap;
    SmartPtr<zbLib::KVC> m_pClientEntry;
    SmartPtr<zbLib::KVC> m_pServerSettings;
    SmartPtr<IDiscoveryCallback> m_pCallback;
    SmartPtr<CPacketIDGen> m_pPacketIDGen;
    SmartPtr<rv::ql::ITrustStore> m_pTrustStore;
};
} // namespace rv::discover
