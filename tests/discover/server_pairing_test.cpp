// A whole pairing over loopback between the server (on 127.0.0.1, with the real processing task,
// trust store and firewall) and a scripted peer on 127.0.0.2 that computes its side of SRP-6a
// with the component's own SRP object: once with the peer advertising, once with the server.
#include "discover/client_entry.h"
#include "discover/srp_impl.h"
#include "discover/trust_store.h"
#include "tests/discover/pairing_test_support.h"
#include "tests/discover/server_test_util.h"

namespace
{
using namespace rv::discover;
using namespace qltest;
using rv::SmartPtr;

// Both MACs differ only in the last octet, so a mix-up of the two sides still shows as a mismatch
// in the identity checks.
const Bytes kServerMac = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x01};
const Bytes kPeerMac = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x02};
const Bytes kPeerCertHash = Repeat(0xB7, 20);
const Bytes kPeerMachineID = Repeat(0xB1, 16);
constexpr BYTE kPeerChallengeID = 0x42;

// Callers pass Memory(...).Get() straight into a call. The temporary keeps its reference until
// that full expression ends, so the raw pointer must not be kept beyond it.
SmartPtr<zbLib::IMemory> Memory(const Bytes& bytes)
{
    SmartPtr<zbLib::IMemory> m;
    EXPECT_EQ(BRX_S_OK,
              zbLib::CreateMemory(bytes.data(), static_cast<DWORD>(bytes.size()), m.GetAddressOf()));
    return m;
}

// Null gives an empty vector, so a missing value fails in the caller's comparison instead of
// crashing here.
Bytes Contents(zbLib::IMemory* m)
{
    return m == nullptr ? Bytes{} : Bytes(m->GetData(), m->GetData() + m->GetSize());
}

Bytes Attribute(ISRP* srp, DWORD key)
{
    SmartPtr<zbLib::KVC> attributes;
    EXPECT_EQ(S_OK, srp->GetAttributes(attributes.GetAddressOf()));
    SmartPtr<zbLib::IMemory> value;
    rv::KvcGetMemory(attributes.Get(), key, value.GetAddressOf());
    return Contents(value.Get());
}

class ServerPairingTest : public CServerFixture
{
protected:
    void SetUp() override
    {
        // The base SetUp creates m_settings, so it has to run before the values below are added.
        CServerFixture::SetUp();
        // What the adapter start adds: this machine's MAC, first octet in the lowest byte.
        QWORD image = 0;
        // For kServerMac the result is 0x014D3C2B1A02: 0x02 is shifted by 0 and 0x01 by 40. The
        // cast comes before the shift because a BYTE promotes to int, which is too narrow for
        // shifts of 32 and 40.
        for (size_t i = 0; i < kServerMac.size(); ++i)
            image |= static_cast<QWORD>(kServerMac[i]) << (8 * i);
        ASSERT_TRUE(m_settings->SetQword(eDMSettings_LocalMAC, image));
        ASSERT_TRUE(m_settings->SetDWORD(eDMSettings_LocalMACSize, 6));
        // This must stay the same text as in NewSrp, or the proofs of the two sides no longer
        // match.
        SmartPtr<zbLib::IString> password;
        ASSERT_EQ(BRX_S_OK, zbLib::CreateString(L"correct horse", password.GetAddressOf()));
        ASSERT_TRUE(m_settings->SetObject(eDMSettings_Password, password.Get()));
    }

    // A fresh object is needed for each pairing, since it carries the values of one exchange from
    // step to step. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    SmartPtr<CSRPImpl> NewSrp(DWORD mode)
    {
        CSRPImpl* raw = nullptr;
        EXPECT_EQ(S_OK, CreateInternalObject(&raw));
        SmartPtr<CSRPImpl> srp;
        srp.Attach(raw);
        EXPECT_EQ(S_OK, srp->Initialize(mode, kDefaultSaltSize, nullptr, L"correct horse", kDefaultSRPIndex));
        return srp;
    }

    // Returns without waiting for the server to take the datagram, unlike the fixture's Send; the
    // caller's next receive or wait provides the synchronisation.
    void PeerSends(const Bytes& datagram)
    {
        ASSERT_TRUE(m_peer.SendTo(datagram, V4("127.0.0.1", m_listenPort)));
    }

    // The server's next datagram to the peer, of the kind, with the fields it carries.
    std::vector<Bytes> PeerReceives(BYTE kind, BYTE* pID = nullptr)
    {
        // The time-out is real time and is not affected by the test clock. On a time-out the
        // caller gets an empty vector, so its size assertion stops it before it indexes a field.
        const std::optional<Bytes> datagram = m_peer.Receive(5000);
        EXPECT_TRUE(datagram) << "nothing of kind " << int(kind);
        if (!datagram)
            return {};
        EXPECT_EQ(kind, KindOf(*datagram));
        if (pID != nullptr)
            *pID = (*datagram)[1];
        return FieldsOf(*datagram);
    }

    // What the server must hold once pairing has completed here.
    void ExpectPaired()
    {
        // The callback runs on the server's side, so this wait is also what synchronises the
        // checks below. They read the trust store and the client entry at once and rely on both
        // being up to date when the host is told.
        const std::vector<QWORD> nodes = m_callback->WaitNodes(1);
        ASSERT_EQ(1u, nodes.size()) << "the host is told once";
        EXPECT_EQ(CanonicalMac(kPeerMac), nodes[0]);
        // The callback appends the MAC and the machine ID under one lock, so index 0 in both lists
        // is the same node.
        EXPECT_EQ(kPeerMachineID, m_callback->NodeMachineIDs()[0]);

        SmartPtr<rv::ql::CTrustStore> trust;
        trust.Attach(rv::ql::CTrustStore::Instance());
        SmartPtr<zbLib::KVC> entry;
        ASSERT_EQ(S_OK, trust->Get(CanonicalMac(kPeerMac), entry.GetAddressOf()));
        SmartPtr<zbLib::IMemory> certHash;
        ASSERT_TRUE(rv::KvcGetMemory(entry.Get(), rv::ql::eTrustEntry_CertHash, certHash.GetAddressOf()));
        EXPECT_EQ(kPeerCertHash, Contents(certHash.Get()));

        // The client map is looked up by the peer's address text, while the trust store above is
        // looked up by its MAC.
        SmartPtr<rv::CSyncKeyValueCollection> client = m_server->Entry(L"127.0.0.2");
        ASSERT_TRUE(client);
        EXPECT_TRUE(EntryBool(client.Get(), eClientEntry_Authorized));
    }

    // This machine's identity as the replies carry it.
    void ExpectServerIdentity(const Bytes& certHash, const Bytes& mac, const Bytes& machineID)
    {
        SmartPtr<zbLib::IMemory> localID;
        SmartPtr<zbLib::IMemory> localHash;
        ASSERT_TRUE(rv::KvcGetMemory(m_settings.Get(), eDMSettings_LocalMachineID, localID.GetAddressOf()))
            << "the reader took the machine's identity from the initial setup";
        ASSERT_TRUE(rv::KvcGetMemory(m_settings.Get(), eDMSettings_LocalCertHash, localHash.GetAddressOf()));
        EXPECT_EQ(Contents(localID.Get()), machineID);
        EXPECT_EQ(Contents(localHash.Get()), certHash);
        EXPECT_EQ(kServerMac, mac);
    }

    // The peer's side of a pairing that it starts with an Advertise, each packet of the server
    // checked, up to the AuthorizeACK; the server must then report the peer paired.
    void PeerAdvertisesAndPairs()
    {
        PeerSends(Advertise());

        BYTE id = 0;
        const std::vector<Bytes> challenge = PeerReceives(kSubTypeChallenge, &id);
        ASSERT_EQ(2u, challenge.size());
        // The server issues the challenge here, so the peer takes the SRP client role.
        SmartPtr<CSRPImpl> srp = NewSrp(kSrpModeClient);
        SmartPtr<zbLib::IMemory> a;
        SmartPtr<zbLib::IMemory> m1;
        // Field 0 of the Challenge is the salt and field 1 is B. A has to be calculated first,
        // because M1 is a proof over both A and B.
        ASSERT_EQ(S_OK, srp->Calculate_A(Memory(challenge[0]).Get(), a.GetAddressOf()));
        ASSERT_EQ(S_OK, srp->Calculate_M1(Memory(challenge[1]).Get(), m1.GetAddressOf()));
        PeerSends(Rebuild(kSubTypeResponse, id,
                          {Contents(a.Get()), Contents(m1.Get()), kPeerCertHash, kPeerMac, kPeerMachineID}));

        BYTE authorizeID = 0;
        const std::vector<Bytes> authorize = PeerReceives(kSubTypeAuthorize, &authorizeID);
        ASSERT_EQ(4u, authorize.size());
        EXPECT_EQ(id, authorizeID);
        bool verified = false;
        // The call's result and the verdict are separate, so both are checked; a proof that does
        // not match must not pass on S_OK alone.
        ASSERT_EQ(S_OK, srp->Verify(Memory(authorize[0]).Get(), &verified));
        EXPECT_TRUE(verified) << "the server proved it knows the password";
        ExpectServerIdentity(authorize[1], authorize[2], authorize[3]);

        PeerSends(
            Rebuild(kSubTypeAuthorizeACK, id, {Attribute(srp.Get(), kSrpAttrClientSessionKey), kPeerMac}));
        ExpectPaired();
    }
};

TEST_F(ServerPairingTest, APeerThatAdvertisesIsAnsweredAndPaired)
{
    StartServer();
    PeerAdvertisesAndPairs();
    EXPECT_FALSE(m_peer.Receive(100)) << "an AuthorizeACK needs no reply";
}

// The SRP roles are swapped: the side that advertised is challenged, so the server acts as SRP
// client and the peer as SRP server. The broadcast socket is opened before the server starts and
// uses the peer's port, which the fixture stored as the send port.
TEST_F(ServerPairingTest, AnAdvertisingServerIsAnsweredAndPairs)
{
    // The peer hears the broadcast where the server's network broadcast arrives; its replies
    // come back to its own address at the same port.
    CUdpEndpoint broadcast("127.0.0.255", m_peer.Port());
    ASSERT_TRUE(m_settings->SetBool(eDMSettings_BroadcastAdvertise, true));
    StartServer();
    // Moving the injected clock just past five seconds makes the advertisement due without a real
    // wait; the time-out below only bounds its delivery.
    m_clock.AdvanceMs(5001);
    const std::optional<Bytes> advertise = broadcast.Receive(5000);
    ASSERT_TRUE(advertise);
    ASSERT_EQ(Advertise(), *advertise);

    SmartPtr<CSRPImpl> srp = NewSrp(kSrpModeServer);
    SmartPtr<zbLib::IMemory> salt;
    SmartPtr<zbLib::IMemory> b;
    ASSERT_EQ(S_OK, srp->Calculate_B(salt.GetAddressOf(), b.GetAddressOf()));
    PeerSends(Rebuild(kSubTypeChallenge, kPeerChallengeID, {Contents(salt.Get()), Contents(b.Get())}));

    BYTE id = 0;
    const std::vector<Bytes> response = PeerReceives(kSubTypeResponse, &id);
    ASSERT_EQ(5u, response.size());
    EXPECT_EQ(kPeerChallengeID, id) << "the Response repeats the Challenge's ID";
    ExpectServerIdentity(response[2], response[3], response[4]);
    SmartPtr<zbLib::IMemory> m2;
    // There is no separate Verify on this side: Calculate_M2 takes the server's A and M1, and its
    // success is the check of the proof.
    ASSERT_EQ(S_OK,
              srp->Calculate_M2(Memory(response[0]).Get(), Memory(response[1]).Get(), m2.GetAddressOf()))
        << "the server proved it knows the password";
    PeerSends(Rebuild(kSubTypeAuthorize, kPeerChallengeID,
                      {Contents(m2.Get()), kPeerCertHash, kPeerMac, kPeerMachineID}));

    const std::vector<Bytes> ack = PeerReceives(kSubTypeAuthorizeACK);
    ASSERT_EQ(2u, ack.size());
    EXPECT_EQ(Attribute(srp.Get(), kSrpAttrServerSessionKey), ack[0]) << "both sides hold one session key";
    EXPECT_EQ(kServerMac, ack[1]);
    ExpectPaired();
}

TEST_F(ServerPairingTest, BoundToNoAddressTheServerPairsWithTheDefaults)
{
    // No bind address, no list of local addresses, every tunable at its default.
    ASSERT_TRUE(m_settings->SetBool(eDMSettings_BindSenderIP, false));
    m_settings->Remove(eDMSettings_LocalIPList);
    ASSERT_EQ(S_OK, m_server->Initialize(m_settings.Get()));
    // StartServer is not used because it passes m_bindIP. The trace wait below is still needed, as
    // a datagram sent before the socket is bound would be lost.
    ASSERT_EQ(S_OK, m_server->Start(nullptr, m_callback.Get()));
    ASSERT_TRUE(WaitFor([this] { return m_trace->Contains("Server has successfully started"); }));
    PeerAdvertisesAndPairs();
    EXPECT_FALSE(m_trace->Contains("non-link-local"));
}

TEST_F(ServerPairingTest, AWrongPasswordPairsNothing)
{
    StartServer();
    PeerSends(Advertise());
    BYTE id = 0;
    const std::vector<Bytes> challenge = PeerReceives(kSubTypeChallenge, &id);
    ASSERT_EQ(2u, challenge.size());
    // NewSrp fixes the right password, so the object is built by hand here.
    CSRPImpl* raw = nullptr;
    ASSERT_EQ(S_OK, CreateInternalObject(&raw));
    SmartPtr<CSRPImpl> srp;
    srp.Attach(raw);
    ASSERT_EQ(S_OK,
              srp->Initialize(kSrpModeClient, kDefaultSaltSize, nullptr, L"wrong horse", kDefaultSRPIndex));
    SmartPtr<zbLib::IMemory> a;
    SmartPtr<zbLib::IMemory> m1;
    ASSERT_EQ(S_OK, srp->Calculate_A(Memory(challenge[0]).Get(), a.GetAddressOf()));
    // This succeeds even with the wrong password, since the client side cannot tell; the mismatch
    // appears only when the server compares M1 with its own value.
    ASSERT_EQ(S_OK, srp->Calculate_M1(Memory(challenge[1]).Get(), m1.GetAddressOf()));
    PeerSends(Rebuild(kSubTypeResponse, id,
                      {Contents(a.Get()), Contents(m1.Get()), kPeerCertHash, kPeerMac, kPeerMachineID}));
    // The silence also gives the server time to handle the Response before the entry is read
    // below.
    EXPECT_FALSE(m_peer.Receive(300)) << "a failed proof is not answered";
    SmartPtr<rv::CSyncKeyValueCollection> client = m_server->Entry(L"127.0.0.2");
    ASSERT_TRUE(client);
    EXPECT_EQ(1u, EntryDword(client.Get(), eClientEntry_FailedAuth));
    // A zero time-out is enough, because the wait above has already passed.
    EXPECT_TRUE(m_callback->WaitNodes(1, 0).empty());
}
} // namespace
