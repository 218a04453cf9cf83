// The pairing exchange between two machines whose tasks are joined by a link: the completed
// pairing, what each disruption leaves on both sides, and attacks, none of which may get a
// machine trusted.
#include "discover/srp_impl.h"
#include "platform/srp/big_int.h"
#include "platform/srp/srp_math.h"
#include "tests/discover/pairing_test_support.h"
#include "tests/support/live_object_fixture.h"

#include "core/base64.h"
#include "core/kvc_access.h"
#include "core/secure_memory_helper.h"

#include <cstring>
#include <functional>
#include <iterator>
#include <memory>

namespace
{
using namespace rv::discover;
using namespace qltest;

class PairingTest : public CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        const PacketHeader expected{0, 0, 0, kPacketType, 0};
        ASSERT_EQ(S_OK, CPacket::InitializeStaticValues(&expected));
        a = std::make_unique<CMachine>(MachineA());
        b = std::make_unique<CMachine>(MachineB());
    }
    void TearDown() override
    {
        a.reset();
        b.reset();
        CLiveObjectFixture::TearDown();
    }

    zbLib::KVC* EntryOfBAtA() { return a->Entry(b->Address()); }
    zbLib::KVC* EntryOfAAtB() { return b->Entry(a->Address()); }

    // That `at` trusts `peer` exactly as the peer described itself.
    static void ExpectTrusts(CMachine& at, const MachineProfile& peer)
    {
        const auto found = at.Trust().entries.find(CanonicalMac(peer.mac));
        ASSERT_NE(at.Trust().entries.end(), found) << at.Profile().name << " does not trust " << peer.name;
        EXPECT_EQ(peer.certHash, found->second.certHash);
        EXPECT_EQ(peer.machineID, found->second.machineID);
        EXPECT_EQ(kListenPort, found->second.port);
    }

    static void ExpectTold(CMachine& at, const MachineProfile& peer)
    {
        ASSERT_EQ(1u, at.Host()->nodes.size()) << at.Profile().name << "'s host";
        const DiscoveredNode& node = at.Host()->nodes[0];
        EXPECT_EQ(CanonicalMac(peer.mac), node.mac);
        ASSERT_EQ(1u, node.ips.size());
        EXPECT_EQ(std::wstring(peer.ip, peer.ip + strlen(peer.ip)), node.ips[0]);
        EXPECT_EQ(std::optional<DWORD>(eNodeClass_Desktop), node.nodeClass);
        EXPECT_EQ(peer.machineID, node.machineID);
        EXPECT_EQ(peer.certHash, node.certHash);
    }

    std::unique_ptr<CMachine> a;
    std::unique_ptr<CMachine> b;
};

TEST_F(PairingTest, TwoMachinesPairAndEachTrustsAndReportsTheOther)
{
    // A advertises; B answers and takes the server role.
    ASSERT_EQ(S_OK, b->Receive(Advertise(), a->Address()));
    EXPECT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*b, *a)); // Challenge
    EXPECT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*a, *b)); // Response
    // B has entered A before it sends its Authorize; nobody has been told yet.
    ExpectTrusts(*b, a->Profile());
    EXPECT_TRUE(a->Trust().entries.empty());
    EXPECT_TRUE(a->Host()->nodes.empty());
    EXPECT_TRUE(b->Host()->nodes.empty());
    EXPECT_TRUE(EntryOfAAtB()->Exists(eClientEntry_SRPServer)) << "kept for the AuthorizeACK";

    EXPECT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*b, *a)); // Authorize
    // The client is told after the Authorize, the server only after the AuthorizeACK.
    ExpectTrusts(*a, b->Profile());
    ExpectTold(*a, b->Profile());
    EXPECT_TRUE(b->Host()->nodes.empty());

    EXPECT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*a, *b)); // AuthorizeACK
    ExpectTold(*b, a->Profile());
    EXPECT_TRUE(a->TakeSent().empty());
    EXPECT_TRUE(b->TakeSent().empty()) << "an AuthorizeACK needs no answer";

    EXPECT_EQ(1u, a->Trust().entries.size());
    EXPECT_EQ(1u, b->Trust().entries.size());
    EXPECT_EQ(1u, a->Host()->nodes.size());
    for (zbLib::KVC* entry : {EntryOfBAtA(), EntryOfAAtB()})
    {
        EXPECT_TRUE(EntryBool(entry, eClientEntry_Authorized));
        EXPECT_FALSE(entry->Exists(eClientEntry_SRPClient));
        EXPECT_FALSE(entry->Exists(eClientEntry_SRPServer));
        EXPECT_EQ(0u, EntryDword(entry, eClientEntry_FailedAuth));
    }
}

TEST_F(PairingTest, RepliesRepeatTheChallengeIdentifier)
{
    const ExchangeLog log = Pair(*a, *b);
    ASSERT_EQ((std::vector<BYTE>{1, 2, 3, 4, 5}), log.kinds);
    // A second pairing from another advertiser gets the next identifier of B's generator.
    CMachine c(MachineC());
    ASSERT_EQ(S_OK, b->Receive(Advertise(), c.Address()));
    std::vector<SentDatagram> sent = b->TakeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(2, sent[0].bytes[1]);
    ASSERT_EQ(S_OK, c.Receive(sent[0].bytes, b->Address()));
    sent = c.TakeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(kSubTypeResponse, KindOf(sent[0].bytes));
    EXPECT_EQ(2, sent[0].bytes[1]);
}

TEST_F(PairingTest, EitherPasswordSettingServesEveryPeer)
{
    // B holds only the protected form, A the plain one; neither is used up by a pairing.
    std::vector<BYTE> sealed;
    const std::string plain = "correct horse";
    ASSERT_EQ(S_OK, CSecureMemoryHelper::Encrypt(reinterpret_cast<const BYTE*>(plain.data()),
                                                 static_cast<DWORD>(plain.size()), &sealed));
    const std::string text = rv::utils::Base64Encode(sealed.data(), sealed.size());
    b->Settings()->Remove(eDMSettings_Password);
    ASSERT_TRUE(b->Settings()->SetStringW(eDMSettings_EncryptedPassword,
                                          std::wstring(text.begin(), text.end()).c_str()));

    EXPECT_EQ((std::vector<BYTE>{1, 2, 3, 4, 5}), Pair(*a, *b).kinds);
    ExpectTrusts(*a, b->Profile());
    ExpectTrusts(*b, a->Profile());

    // A third machine pairs with both, A now in the server role.
    CMachine c(MachineC());
    EXPECT_EQ((std::vector<BYTE>{1, 2, 3, 4, 5}), Pair(c, *a).kinds);
    EXPECT_EQ((std::vector<BYTE>{1, 2, 3, 4, 5}), Pair(c, *b).kinds);
    ExpectTrusts(*a, c.Profile());
    ExpectTrusts(*b, c.Profile());
    SmartPtr<zbLib::IString> password;
    ASSERT_TRUE(rv::KvcGetString(a->Settings(), eDMSettings_Password, password.GetAddressOf()));
    EXPECT_STREQ(L"correct horse", password->GetStringW());
}

// What one machine is left with after a disrupted exchange.
struct Outcome
{
    size_t trusted;   // entries in its trust list
    size_t told;      // machines its host heard of
    bool authorized;  // key 7 of the peer's entry
    DWORD failedAuth; // key 6 of the peer's entry
};

struct DisruptionCase
{
    const char* name;
    std::function<void(CMachine& a, CMachine& b)> setup = nullptr;
    BYTE mutatedKind = 0; // the datagram changed on the link, 0 for none
    std::function<void(Bytes&)> mutate = nullptr;
    BYTE failsAt = 0; // the kind whose processing fails, 0 when none does
    HRESULT code = S_OK;
    Outcome a;
    Outcome b;
    bool aKeepsExchange = false; // A's SRP object still waits for an Authorize
    bool bKeepsExchange = false; // B's SRP object is still there for the right packet
    const char* trace = "";
};

void PrintTo(const DisruptionCase& c, std::ostream* os)
{
    *os << c.name;
}

void FlipSessionKeyByte(Bytes& datagram)
{
    std::vector<Bytes> fields = FieldsOf(datagram);
    ASSERT_EQ(2u, fields.size());
    fields[0][7] ^= 0x01;
    datagram = Rebuild(datagram[5], datagram[1], fields);
}

const DisruptionCase kDisruptions[] = {
    {.name = "WrongPassword",
     .setup = [](CMachine&, CMachine& b) { b.Settings()->SetStringW(eDMSettings_Password, L"wrong"); },
     .failsAt = kSubTypeResponse,
     .code = kAuthFailed,
     .a = {0, 0, false, 0},
     .b = {0, 0, false, 1},
     .aKeepsExchange = true,
     .trace = "Process SRP returned failed authentication"},
    {.name = "WrongIdentifier",
     .mutatedKind = kSubTypeResponse,
     .mutate = [](Bytes& d) { d[1] ^= 0x5A; },
     .failsAt = kSubTypeResponse,
     .code = kOutOfSequence,
     .a = {0, 0, false, 0},
     .b = {0, 0, false, 0},
     .aKeepsExchange = true,
     .bKeepsExchange = true,
     .trace = "Mismatch of packet ID"},
    {.name = "ChangedAuthorizeACK",
     .mutatedKind = kSubTypeAuthorizeACK,
     .mutate = FlipSessionKeyByte,
     .failsAt = kSubTypeAuthorizeACK,
     .code = kAuthFailed,
     .a = {1, 1, true, 0},
     .b = {1, 0, false, 1},
     .trace = "Authorize ACK is NOT valid"},
    {.name = "ClientHostFails",
     .setup = [](CMachine& a, CMachine&) { a.Host()->nodeResult = E_FAIL; },
     .failsAt = kSubTypeAuthorize,
     .code = E_FAIL,
     .a = {1, 1, false, 0},
     .b = {1, 0, false, 0},
     .bKeepsExchange = true,
     .trace = "Failed to NotifyNodeDiscovered"},
    {.name = "ServerHostFails",
     .setup = [](CMachine&, CMachine& b) { b.Host()->nodeResult = E_FAIL; },
     .failsAt = kSubTypeAuthorizeACK,
     .code = E_FAIL,
     .a = {1, 1, true, 0},
     .b = {1, 1, true, 0},
     .trace = "Failed OnNodeDiscovered"},
    {.name = "NoHostCallback",
     .setup =
         [](CMachine& a, CMachine& b)
     {
         a.SetHost(nullptr);
         b.SetHost(nullptr);
     },
     .code = S_OK,
     .a = {1, 0, true, 0},
     .b = {1, 0, true, 0},
     .trace = "m_pCallback is NULL"},
    {.name = "ServerTrustStoreRefuses",
     .setup = [](CMachine&, CMachine& b) { b.Trust().addResult = E_ACCESSDENIED; },
     .failsAt = kSubTypeResponse,
     .code = E_ACCESSDENIED,
     .a = {0, 0, false, 0},
     .b = {0, 0, false, 0},
     .aKeepsExchange = true,
     .trace = "Failed to add to trust store: 80070005"},
    {.name = "ClientTrustStoreRefuses",
     .setup = [](CMachine& a, CMachine&) { a.Trust().addResult = E_ACCESSDENIED; },
     .failsAt = kSubTypeAuthorize,
     .code = E_ACCESSDENIED,
     .a = {0, 0, false, 0},
     .b = {1, 0, false, 0},
     .bKeepsExchange = true,
     .trace = "Failed to add to trust store: 80070005"},
};

class DisruptionTest : public PairingTest, public ::testing::WithParamInterface<DisruptionCase>
{
};

TEST_P(DisruptionTest, LeavesEachSideAsTheExchangeGotThere)
{
    const DisruptionCase& c = GetParam();
    if (c.setup)
        c.setup(*a, *b);

    // The exchange of Pair, with the one datagram changed on the link.
    BYTE failedKind = 0;
    HRESULT failure = S_OK;
    HRESULT r = b->Receive(Advertise(), a->Address());
    CMachine* from = b.get();
    CMachine* to = a.get();
    for (int round = 0; round < 8 && SUCCEEDED(r); ++round)
    {
        std::vector<SentDatagram> sent = from->TakeSent();
        if (sent.empty())
            break;
        ASSERT_EQ(1u, sent.size());
        Bytes datagram = sent[0].bytes;
        const BYTE kind = KindOf(datagram);
        if (kind == c.mutatedKind)
            c.mutate(datagram);
        r = to->Receive(datagram, from->Address());
        if (FAILED(r))
        {
            failedKind = kind;
            failure = r;
        }
        std::swap(from, to);
    }
    EXPECT_EQ(c.failsAt, failedKind);
    EXPECT_EQ(c.code, failure);
    EXPECT_TRUE(a->TakeSent().empty() && b->TakeSent().empty()) << "a failed step sends nothing";

    const struct
    {
        CMachine& machine;
        zbLib::KVC* entry;
        const Outcome& expected;
    } sides[] = {{*a, EntryOfBAtA(), c.a}, {*b, EntryOfAAtB(), c.b}};
    for (const auto& side : sides)
    {
        SCOPED_TRACE(side.machine.Profile().name);
        EXPECT_EQ(side.expected.trusted, side.machine.Trust().entries.size());
        EXPECT_EQ(side.expected.told, side.machine.Host() ? side.machine.Host()->nodes.size() : 0u);
        EXPECT_EQ(side.expected.authorized, EntryBool(side.entry, eClientEntry_Authorized));
        EXPECT_EQ(side.expected.failedAuth, EntryDword(side.entry, eClientEntry_FailedAuth));
    }
    EXPECT_EQ(c.aKeepsExchange, EntryOfBAtA()->Exists(eClientEntry_SRPClient));
    EXPECT_EQ(c.bKeepsExchange, EntryOfAAtB()->Exists(eClientEntry_SRPServer));
    EXPECT_TRUE(m_trace->Contains(c.trace)) << c.trace;
}

INSTANTIATE_TEST_SUITE_P(Disruptions, DisruptionTest, ::testing::ValuesIn(kDisruptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingTest, AfterAWrongIdentifierTheRightResponseCompletes)
{
    ASSERT_EQ(S_OK, b->Receive(Advertise(), a->Address()));
    ASSERT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*b, *a));
    std::vector<SentDatagram> sent = a->TakeSent();
    ASSERT_EQ(1u, sent.size());
    Bytes wrong = sent[0].bytes;
    wrong[1] ^= 0x01;
    EXPECT_EQ(kOutOfSequence, b->Receive(wrong, a->Address()));
    EXPECT_TRUE(b->TakeSent().empty());
    EXPECT_EQ(S_OK, b->Receive(sent[0].bytes, a->Address()));
    EXPECT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*b, *a));
    EXPECT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*a, *b));
    ExpectTold(*a, b->Profile());
    ExpectTold(*b, a->Profile());
}

TEST_F(PairingTest, ResponseWithoutAdvertiseIsOutOfSequence)
{
    const SampleFields f;
    const Bytes response = Rebuild(
        kSubTypeResponse, 1, {f.a, f.m1, a->Profile().certHash, a->Profile().mac, a->Profile().machineID});
    EXPECT_EQ(kOutOfSequence, b->Receive(response, a->Address()));
    EXPECT_TRUE(m_trace->Contains("Out of sequence SRP packet received! Packet SubType: 3", kError));
    EXPECT_FALSE(EntryOfAAtB()->Exists(eClientEntry_SRPServer));
    EXPECT_FALSE(EntryOfAAtB()->Exists(eClientEntry_SRPClient));
    EXPECT_EQ(0u, EntryDword(EntryOfAAtB(), eClientEntry_FailedAuth));
    EXPECT_TRUE(b->TakeSent().empty());
    EXPECT_TRUE(b->Trust().entries.empty());
}

TEST_F(PairingTest, SecondAdvertiseDropsTheOpenExchangeAndTheNextStartsAfresh)
{
    ASSERT_EQ(S_OK, b->Receive(Advertise(), a->Address()));
    const std::vector<SentDatagram> first = b->TakeSent();
    ASSERT_EQ(1u, first.size());

    EXPECT_EQ(kOutOfSequence, b->Receive(Advertise(), a->Address()));
    EXPECT_TRUE(b->TakeSent().empty());
    EXPECT_FALSE(EntryOfAAtB()->Exists(eClientEntry_SRPServer));
    EXPECT_EQ(0u, EntryDword(EntryOfAAtB(), eClientEntry_FailedAuth)) << "no proof failed";
    // The Challenge of the dropped exchange leads nowhere.
    ASSERT_EQ(S_OK, a->Receive(first[0].bytes, b->Address()));
    EXPECT_EQ(kOutOfSequence, Deliver(*a, *b).at(0));

    ASSERT_EQ(S_OK, b->Receive(Advertise(), a->Address()));
    const std::vector<SentDatagram> second = b->TakeSent();
    ASSERT_EQ(1u, second.size());
    EXPECT_NE(first[0].bytes[1], second[0].bytes[1]) << "a new Challenge identifier";
    // A's client exchange from the first Challenge is still open: the new Challenge is refused
    // once there too, and then answered.
    EXPECT_EQ(kOutOfSequence, a->Receive(second[0].bytes, b->Address()));
    EXPECT_FALSE(EntryOfBAtA()->Exists(eClientEntry_SRPClient));
    ASSERT_EQ(S_OK, a->Receive(second[0].bytes, b->Address()));
    EXPECT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*a, *b));
    EXPECT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*b, *a));
    EXPECT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*a, *b));
    ExpectTold(*a, b->Profile());
    ExpectTold(*b, a->Profile());
}

// ---- Attacks. None of them may leave a machine trusted, or a host told of one.

class AttackTest : public PairingTest
{
protected:
    // B's Challenge to an Advertise from the sender at `from`.
    Bytes ChallengeFromB(DWORD from)
    {
        EXPECT_EQ(S_OK, b->Receive(Advertise(), from));
        std::vector<SentDatagram> sent = b->TakeSent();
        EXPECT_EQ(1u, sent.size());
        return sent.empty() ? Bytes{} : sent[0].bytes;
    }

    void ExpectNothingTrusted(CMachine& machine)
    {
        EXPECT_TRUE(machine.Trust().entries.empty()) << machine.Profile().name;
        EXPECT_TRUE(machine.Host()->nodes.empty()) << machine.Profile().name;
        EXPECT_TRUE(machine.TakeSent().empty()) << machine.Profile().name << " answered";
    }
};

TEST_F(AttackTest, PublicValueThatFixesTheKeyIsRefused)
{
    // Without the password the only proof an attacker can make is for S = 0, which A = 0 or
    // A = N (mod N) would force on an unchecked server.
    srp::SGroupNumbers group;
    ASSERT_EQ(srp::SrpResult::Ok, srp::LoadGroupNumbers(4, group));
    std::vector<uint8_t> modulus;
    ASSERT_EQ(srp::SrpResult::Ok, group.N.ToBytes(modulus));
    const struct
    {
        const char* name;
        Bytes a;
    } cases[] = {{"zero", {0}}, {"N", modulus}};
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        CMachine attacker(MachineC());
        const Bytes challenge = ChallengeFromB(attacker.Address());
        const std::vector<Bytes> fields = FieldsOf(challenge);
        ASSERT_EQ(2u, fields.size());
        srp::CBigInt bigA;
        srp::CBigInt bigB;
        srp::CBigInt zero;
        ASSERT_EQ(srp::SrpResult::Ok, bigA.SetBytes(c.a));
        ASSERT_EQ(srp::SrpResult::Ok, bigB.SetBytes(fields[1]));
        srp::SecretBytes zeroKey;
        ASSERT_EQ(srp::SrpResult::Ok, srp::ComputeSessionKey(zero, zeroKey));
        std::vector<uint8_t> m1;
        ASSERT_EQ(srp::SrpResult::Ok, srp::ComputeClientProof(group, "", fields[0], bigA, bigB, zeroKey, m1));

        const MachineProfile& e = attacker.Profile();
        const Bytes response =
            Rebuild(kSubTypeResponse, challenge[1], {c.a, m1, e.certHash, e.mac, e.machineID});
        EXPECT_EQ(kAuthFailed, b->Receive(response, attacker.Address()));
        zbLib::KVC* entry = b->Entry(attacker.Address());
        EXPECT_EQ(i + 1, EntryDword(entry, eClientEntry_FailedAuth)) << "a failed proof counts";
        EXPECT_FALSE(entry->Exists(eClientEntry_SRPServer));
        ExpectNothingTrusted(*b);
    }
}

// One identity field of an otherwise honest packet (the password is right) replaced.
struct IdentityCase
{
    const char* name;
    BYTE kind;         // Response (checked by B) or Authorize (checked by A)
    size_t fieldIndex; // in wire order
    Bytes value;
    HRESULT code;
};

void PrintTo(const IdentityCase& c, std::ostream* os)
{
    *os << c.name;
}

// Response fields: A, M1, CertHash, MAC, MachineID; Authorize: M2, CertHash, MAC, MachineID.
const IdentityCase kIdentityCases[] = {
    {"MachineID15", kSubTypeResponse, 4, Repeat(0x11, 15), kBadLength},
    {"MachineID17", kSubTypeResponse, 4, Repeat(0x11, 17), kBadLength},
    {"CertHashEmpty", kSubTypeResponse, 2, {}, kBadLength},
    {"CertHash19", kSubTypeResponse, 2, Repeat(0x22, 19), kBadLength},
    {"CertHash64", kSubTypeResponse, 2, Repeat(0x22, 64), kBadLength},
    {"MacEmpty", kSubTypeResponse, 3, {}, kBadMac},
    {"Mac9", kSubTypeResponse, 3, Repeat(0x33, 9), kBadMac},
    {"MacZero", kSubTypeResponse, 3, Repeat(0x00, 6), kBadMac},
    {"AuthorizeMachineID15", kSubTypeAuthorize, 3, Repeat(0x11, 15), kBadLength},
    {"AuthorizeMacZero", kSubTypeAuthorize, 2, Repeat(0x00, 6), kBadMac},
};

class IdentityFieldTest : public AttackTest, public ::testing::WithParamInterface<IdentityCase>
{
};

TEST_P(IdentityFieldTest, IsCheckedBeforeAnythingIsTrusted)
{
    const IdentityCase& c = GetParam();
    ASSERT_EQ(S_OK, b->Receive(Advertise(), a->Address()));
    ASSERT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*b, *a));
    CMachine* from = a.get();
    CMachine* to = b.get();
    if (c.kind == kSubTypeAuthorize)
    {
        ASSERT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*a, *b));
        std::swap(from, to);
    }
    std::vector<SentDatagram> sent = from->TakeSent();
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(c.kind, KindOf(sent[0].bytes));
    std::vector<Bytes> fields = FieldsOf(sent[0].bytes);
    fields.at(c.fieldIndex) = c.value;

    EXPECT_EQ(c.code, to->Receive(Rebuild(c.kind, sent[0].bytes[1], fields), from->Address()));
    ExpectNothingTrusted(*to);
    zbLib::KVC* entry = to->Entry(from->Address());
    EXPECT_FALSE(EntryBool(entry, eClientEntry_Authorized));
    EXPECT_EQ(0u, EntryDword(entry, eClientEntry_FailedAuth)) << "the proof itself was right";
    EXPECT_FALSE(entry->Exists(eClientEntry_SRPServer));
    EXPECT_FALSE(entry->Exists(eClientEntry_SRPClient));
}

INSTANTIATE_TEST_SUITE_P(Fields, IdentityFieldTest, ::testing::ValuesIn(kIdentityCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AttackTest, AuthorizeACKNamingAnotherMacIsRefused)
{
    // C is trusted by B already; a paired A must not get B's host to report C (or a MAC nobody
    // proved anything for).
    const MachineProfile c = MachineC();
    b->Trust().entries[CanonicalMac(c.mac)] = {c.certHash, c.machineID, kListenPort};
    const struct
    {
        const char* name;
        Bytes mac;
    } cases[] = {{"TrustedMachine", c.mac}, {"Unknown", {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x99}}};
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.name);
        a = std::make_unique<CMachine>(MachineA());
        b->Trust().entries.erase(CanonicalMac(a->Profile().mac));
        b->Entry(a->Address())->Clear();
        b->Entry(a->Address())->SetStringW(eClientEntry_IP, L"192.168.1.10");
        ASSERT_EQ(S_OK, b->Receive(Advertise(), a->Address()));
        ASSERT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*b, *a));
        ASSERT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*a, *b));
        ASSERT_EQ((std::vector<HRESULT>{S_OK}), Deliver(*b, *a));
        std::vector<SentDatagram> sent = a->TakeSent();
        ASSERT_EQ(1u, sent.size());
        std::vector<Bytes> fields = FieldsOf(sent[0].bytes);
        ASSERT_EQ(2u, fields.size());
        fields[1] = k.mac;

        EXPECT_EQ(kBadMac, b->Receive(Rebuild(kSubTypeAuthorizeACK, sent[0].bytes[1], fields), a->Address()));
        EXPECT_TRUE(b->Host()->nodes.empty());
        EXPECT_FALSE(EntryBool(EntryOfAAtB(), eClientEntry_Authorized));
        // Only what the Response named (entered before the Authorize) and what was there.
        EXPECT_EQ(2u, b->Trust().entries.size());
        EXPECT_EQ(1u, b->Trust().entries.count(CanonicalMac(a->Profile().mac)));
        EXPECT_EQ(1u, b->Trust().entries.count(CanonicalMac(c.mac)));
    }
}

TEST_F(AttackTest, ChallengeToAMachineThatDoesNotAdvertiseIsNotAnswered)
{
    // Any machine can send a Challenge; answering it would hand out a guess at the password.
    CMachine c(MachineC());
    ASSERT_EQ(S_OK, c.Receive(Advertise(), b->Address()));
    std::vector<SentDatagram> sent = c.TakeSent();
    ASSERT_EQ(1u, sent.size());
    const Bytes challenge = sent[0].bytes;

    EXPECT_EQ(kOutOfSequence, b->Receive(challenge, c.Address()));
    ExpectNothingTrusted(*b);
    zbLib::KVC* entry = b->Entry(c.Address());
    EXPECT_FALSE(entry->Exists(eClientEntry_SRPClient));
    EXPECT_FALSE(entry->Exists(eClientEntry_ServerID));

    // The same Challenge is answered once B advertises.
    b->Settings()->SetBool(eDMSettings_BroadcastAdvertise, true);
    EXPECT_EQ(S_OK, b->Receive(challenge, c.Address()));
    sent = b->TakeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(kSubTypeResponse, KindOf(sent[0].bytes));
}

TEST_F(AttackTest, ReplayedResponseOfAnEarlierExchangeIsRefused)
{
    // A pairs with C; an eavesdropper keeps A's Response and later plays it to B from A's
    // address, with the identifier of B's new Challenge.
    CMachine c(MachineC());
    c.Settings()->SetBool(eDMSettings_BroadcastAdvertise, false);
    ASSERT_EQ(S_OK, c.Receive(Advertise(), a->Address()));
    ASSERT_EQ((std::vector<HRESULT>{S_OK}), Deliver(c, *a));
    std::vector<SentDatagram> sent = a->TakeSent();
    ASSERT_EQ(1u, sent.size());
    const Bytes recorded = sent[0].bytes;
    ASSERT_EQ(S_OK, c.Receive(recorded, a->Address())) << "the Response was good in its own exchange";

    const Bytes challenge = ChallengeFromB(a->Address());
    Bytes replay = recorded;
    replay[1] = challenge[1];
    EXPECT_EQ(kAuthFailed, b->Receive(replay, a->Address()));
    EXPECT_EQ(1u, EntryDword(EntryOfAAtB(), eClientEntry_FailedAuth));
    ExpectNothingTrusted(*b);
}

// The identity fields (CertHash, MAC, MachineID) of the Response and the Authorize are not
// covered by M1 or M2. A machine in the middle that relays the SRP values unchanged can put
// its own identity in their place, and both sides then trust it. The protocol is kept as peers
// speak it, so pairing must happen on a network without an active attacker; when the identities
// are bound to the proofs, this test has to change.
TEST_F(AttackTest, RelayWithSwappedIdentitiesIsTrustedOnBothSides)
{
    const MachineProfile m = {
        "M", "192.168.1.66", {0x02, 0x66, 0x66, 0x66, 0x66, 0x66}, Repeat(0x66, 20), Repeat(0x6D, 16)};
    auto swap = [&m](Bytes& datagram)
    {
        std::vector<Bytes> fields = FieldsOf(datagram);
        switch (KindOf(datagram))
        {
        case kSubTypeResponse: // A, M1, CertHash, MAC, MachineID
            fields[2] = m.certHash;
            fields[3] = m.mac;
            fields[4] = m.machineID;
            break;
        case kSubTypeAuthorize: // M2, CertHash, MAC, MachineID
            fields[1] = m.certHash;
            fields[2] = m.mac;
            fields[3] = m.machineID;
            break;
        case kSubTypeAuthorizeACK: // SessionKey, MAC
            fields[1] = m.mac;
            break;
        default:
            return;
        }
        datagram = Rebuild(datagram[5], datagram[1], fields);
    };

    ASSERT_EQ(S_OK, b->Receive(Advertise(), a->Address()));
    CMachine* from = b.get();
    CMachine* to = a.get();
    for (int step = 0; step < 4; ++step)
    {
        std::vector<SentDatagram> sent = from->TakeSent();
        ASSERT_EQ(1u, sent.size());
        Bytes datagram = sent[0].bytes;
        swap(datagram);
        ASSERT_EQ(S_OK, to->Receive(datagram, from->Address())) << "step " << step;
        std::swap(from, to);
    }
    ExpectTrusts(*a, m);
    ExpectTrusts(*b, m);
    ASSERT_EQ(1u, a->Host()->nodes.size());
    ASSERT_EQ(1u, b->Host()->nodes.size());
    EXPECT_EQ(m.machineID, a->Host()->nodes[0].machineID);
    EXPECT_EQ(m.machineID, b->Host()->nodes[0].machineID);
}
} // namespace
