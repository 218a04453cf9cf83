// The SRP-6a pairing object: both roles, the checks on every step, the attributes it keeps,
// the library reference it holds, and its agreement with the SRP library on the other side.
#include "discover/srp_impl.h"
#include "qlmod/class_ids.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory);

namespace
{
using namespace rv::discover;
using Bytes = std::vector<uint8_t>;
using rv::SmartPtr;

constexpr HRESULT kAuthFailed = MakeHresult(0x800704DC);
constexpr HRESULT kUnknownGroup = MakeHresult(0x80070585);
constexpr HRESULT kWrongState = MakeHresult(0x80070308);
constexpr DWORD kSaltSize = 10;
constexpr DWORD kDefaultGroup = 4;

Bytes FromHex(std::string_view hex)
{
    Bytes bytes;
    int high = -1;
    for (char c : hex)
    {
        if (c == ' ')
            continue;
        const int digit = c <= '9' ? c - '0' : c - 'A' + 10;
        if (high < 0)
        {
            high = digit;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
        high = -1;
    }
    return bytes;
}

SmartPtr<zbLib::IMemory> Memory(const Bytes& bytes)
{
    SmartPtr<zbLib::IMemory> m;
    EXPECT_EQ(BRX_S_OK,
              zbLib::CreateMemory(bytes.data(), static_cast<DWORD>(bytes.size()), m.GetAddressOf()));
    return m;
}

Bytes Contents(zbLib::IMemory* m)
{
    return m == nullptr ? Bytes{} : Bytes(m->GetData(), m->GetData() + m->GetSize());
}

// A new object with one reference, made the way the processing task makes it.
SmartPtr<CSRPImpl> NewSrp()
{
    auto object = std::make_unique<CSRPImpl>();
    object->AddRef();
    SmartPtr<CSRPImpl> held;
    held.Attach(object.release());
    return held;
}

DWORD StateOf(ISRP* srp)
{
    DWORD state = 99;
    EXPECT_EQ(S_OK, srp->GetState(&state));
    return state;
}

DWORD ModeOf(ISRP* srp)
{
    DWORD mode = 99;
    EXPECT_EQ(S_OK, srp->GetMode(&mode));
    return mode;
}

SmartPtr<zbLib::KVC> AttributesOf(ISRP* srp)
{
    SmartPtr<zbLib::KVC> attributes;
    EXPECT_EQ(S_OK, srp->GetAttributes(attributes.GetAddressOf()));
    return attributes;
}

Bytes Attribute(ISRP* srp, DWORD key)
{
    SmartPtr<zbLib::KVC> attributes = AttributesOf(srp);
    SmartPtr<zbLib::IMemory> value;
    if (!attributes || !attributes->GetObjectAs(key, zbLib::IMemory::IID, value.GetVoidAddressOf()))
        return {};
    return Contents(value.Get());
}

std::vector<DWORD> AttributeKeys(ISRP* srp)
{
    SmartPtr<zbLib::KVC> attributes = AttributesOf(srp);
    std::vector<DWORD> keys;
    for (DWORD i = 0; attributes && i < attributes->GetCount(); ++i)
    {
        DWORD key = 0;
        EXPECT_TRUE(attributes->GetKeyAt(i, &key));
        keys.push_back(key);
    }
    return keys;
}

// The values one exchange puts on the wire, and the first failure it met.
struct Exchange
{
    HRESULT result = S_OK;
    Bytes salt, A, B, M1, M2;
    bool verified = false;
};

struct Side
{
    DWORD group = kDefaultGroup;
    const wchar_t* password = L"network password";
};

// Server and client through the four steps of the pairing packets, stopping at the first failure.
Exchange RunExchange(ISRP* server, ISRP* client, Side serverSide = {}, Side clientSide = {})
{
    Exchange x;
    auto step = [&x](HRESULT hr)
    {
        if (SUCCEEDED(x.result) && FAILED(hr))
            x.result = hr;
        return SUCCEEDED(x.result);
    };
    SmartPtr<zbLib::IMemory> salt, b, a, m1, m2;
    if (!step(
            server->Initialize(kSrpModeServer, kSaltSize, nullptr, serverSide.password, serverSide.group)) ||
        !step(
            client->Initialize(kSrpModeClient, kSaltSize, nullptr, clientSide.password, clientSide.group)) ||
        !step(server->Calculate_B(salt.GetAddressOf(), b.GetAddressOf())))
        return x;
    x.salt = Contents(salt.Get());
    x.B = Contents(b.Get());
    if (!step(client->Calculate_A(salt.Get(), a.GetAddressOf())))
        return x;
    x.A = Contents(a.Get());
    if (!step(client->Calculate_M1(b.Get(), m1.GetAddressOf())))
        return x;
    x.M1 = Contents(m1.Get());
    if (!step(server->Calculate_M2(a.Get(), m1.Get(), m2.GetAddressOf())))
        return x;
    x.M2 = Contents(m2.Get());
    step(client->Verify(m2.Get(), &x.verified));
    return x;
}

class SrpObject : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        m_refsAtStart = CSRPImpl::LibraryRefCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(m_refsAtStart, CSRPImpl::LibraryRefCount()) << "a library reference was not returned";
        CLiveObjectFixture::TearDown();
    }

    int32_t m_refsAtStart = 0;
};

// --- the object model -----------------------------------------------------------------------

TEST_F(SrpObject, FactoryRowMakesCountedObjectsThatAnswerTheirInterfaces)
{
    SmartPtr<IBrxFactory> factory;
    ASSERT_EQ(BRX_S_OK, GetFactory(qlmod::CLSID_SRP, factory.GetVoidAddressOf()));
    ASSERT_TRUE(factory);

    const int32_t liveBefore = LiveObjects();
    const int32_t countedBefore = rv::CLiveObjectCounter<CSRPImpl>::Alive();
    SmartPtr<ISRP> srp;
    ASSERT_EQ(BRX_S_OK, factory->CreateInstance(ISRP::IID, srp.GetVoidAddressOf()));
    ASSERT_TRUE(srp);
    EXPECT_EQ(liveBefore + 1, LiveObjects());
    EXPECT_EQ(countedBefore + 1, rv::CLiveObjectCounter<CSRPImpl>::Alive());

    SmartPtr<IBrxBase> base;
    EXPECT_EQ(BRX_S_OK, srp->QueryInterface(IBrxBase::IID, base.GetVoidAddressOf()));
    EXPECT_EQ(static_cast<IBrxBase*>(srp.Get()), base.Get());
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(BRX_E_NOINTERFACE, srp->QueryInterface(zbLib::KVC::IID, &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(BRX_E_INVALIDARG, srp->QueryInterface(ISRP::IID, nullptr));

    // A factory-made object does a whole exchange with a directly made one.
    SmartPtr<CSRPImpl> client = NewSrp();
    const Exchange x = RunExchange(srp.Get(), client.Get());
    EXPECT_EQ(S_OK, x.result);
    EXPECT_TRUE(x.verified);

    client.SmartPtrRelease();
    base.SmartPtrRelease();
    srp.SmartPtrRelease();
    EXPECT_EQ(countedBefore, rv::CLiveObjectCounter<CSRPImpl>::Alive());
}

// --- pairing ----------------------------------------------------------------------------------

class SrpGroupExchange : public SrpObject, public ::testing::WithParamInterface<DWORD>
{
};

TEST_P(SrpGroupExchange, BothRolesReachTheSameKeyAndEachProofVerifies)
{
    SmartPtr<CSRPImpl> server = NewSrp();
    SmartPtr<CSRPImpl> client = NewSrp();
    const Side side{GetParam(), L"p\u00e4ssw\u00f6rd \u2603"};
    const Exchange x = RunExchange(server.Get(), client.Get(), side, side);
    ASSERT_EQ(S_OK, x.result);
    EXPECT_TRUE(x.verified);

    srp::SrpGroup group;
    ASSERT_EQ(srp::SrpResult::Ok, srp::GetGroup(GetParam(), group));
    EXPECT_EQ(kSaltSize, x.salt.size());
    EXPECT_LE(x.A.size(), group.modulus.size());
    EXPECT_LE(x.B.size(), group.modulus.size());
    EXPECT_EQ(20u, x.M1.size());
    EXPECT_EQ(20u, x.M2.size());

    const Bytes serverKey = Attribute(server.Get(), kSrpAttrServerSessionKey);
    const Bytes clientKey = Attribute(client.Get(), kSrpAttrClientSessionKey);
    EXPECT_EQ(40u, serverKey.size());
    EXPECT_EQ(serverKey, clientKey);
    EXPECT_EQ(kSrpStateProof, StateOf(server.Get()));
    EXPECT_EQ(kSrpStateProof, StateOf(client.Get()));
}

INSTANTIATE_TEST_SUITE_P(Groups, SrpGroupExchange, ::testing::Values(0u, 3u, 4u, 5u, 9u, 12u));

// Another password or another group on one side: the proofs do not check, whichever side sees it.
struct MismatchCase
{
    const char* name;
    Side server;
    Side client;
};

class SrpMismatch : public SrpObject, public ::testing::WithParamInterface<MismatchCase>
{
};

TEST_P(SrpMismatch, IsRefusedAsAFailedProof)
{
    SmartPtr<CSRPImpl> server = NewSrp();
    SmartPtr<CSRPImpl> client = NewSrp();
    const Exchange x = RunExchange(server.Get(), client.Get(), GetParam().server, GetParam().client);
    EXPECT_EQ(kAuthFailed, x.result);
    EXPECT_FALSE(x.verified);
    EXPECT_TRUE(x.M2.empty());
    // No session key is kept from an exchange that did not authenticate.
    EXPECT_TRUE(Attribute(server.Get(), kSrpAttrServerSessionKey).empty());
    EXPECT_TRUE(Attribute(client.Get(), kSrpAttrClientSessionKey).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SrpMismatch,
                         ::testing::Values(MismatchCase{"password", {4, L"right"}, {4, L"wrong"}},
                                           MismatchCase{"emptyPassword", {4, L"right"}, {4, L""}},
                                           MismatchCase{"generator", {4, L"same"}, {5, L"same"}},
                                           MismatchCase{"modulusSize", {8, L"same"}, {4, L"same"}},
                                           MismatchCase{"smallerServerGroup", {0, L"same"}, {4, L"same"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SrpObject, WrongPasswordIsSeenByTheServerAndLeavesItsState)
{
    SmartPtr<CSRPImpl> server = NewSrp();
    SmartPtr<CSRPImpl> client = NewSrp();
    const Exchange x = RunExchange(server.Get(), client.Get(), {4, L"right"}, {4, L"wrong"});
    EXPECT_EQ(kAuthFailed, x.result);
    EXPECT_EQ(20u, x.M1.size()); // the client could not tell
    EXPECT_TRUE(m_trace->Contains("Server FAILED to prove client M1.", qltest::kInfo));
    EXPECT_EQ(kSrpStatePublicValue, StateOf(server.Get()));
}

TEST_F(SrpObject, ClientRefusesAServerProofThatDoesNotMatch)
{
    SmartPtr<CSRPImpl> server = NewSrp();
    SmartPtr<CSRPImpl> client = NewSrp();
    SmartPtr<zbLib::IMemory> salt, b, a, m1, m2;
    ASSERT_EQ(S_OK, server->Initialize(kSrpModeServer, kSaltSize, nullptr, L"pw", kDefaultGroup));
    ASSERT_EQ(S_OK, client->Initialize(kSrpModeClient, kSaltSize, nullptr, L"pw", kDefaultGroup));
    ASSERT_EQ(S_OK, server->Calculate_B(salt.GetAddressOf(), b.GetAddressOf()));
    ASSERT_EQ(S_OK, client->Calculate_A(salt.Get(), a.GetAddressOf()));
    ASSERT_EQ(S_OK, client->Calculate_M1(b.Get(), m1.GetAddressOf()));
    ASSERT_EQ(S_OK, server->Calculate_M2(a.Get(), m1.Get(), m2.GetAddressOf()));

    Bytes forged = Contents(m2.Get());
    forged[7] ^= 0x01;
    bool ok = true;
    EXPECT_EQ(S_OK, client->Verify(Memory(forged).Get(), &ok));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(m_trace->Contains("Client FAILED to prove server M2.", qltest::kInfo));
    EXPECT_TRUE(Attribute(client.Get(), kSrpAttrClientSessionKey).empty());
    EXPECT_EQ(kSrpStateProof, StateOf(client.Get()));
    // The session is spent: not even the right proof verifies now.
    ok = true;
    EXPECT_EQ(S_OK, client->Verify(m2.Get(), &ok));
    EXPECT_FALSE(ok);
}

// --- values from an attacker -------------------------------------------------------------------

Bytes Times(const Bytes& modulus, int factor)
{
    Bytes out(modulus.size() + 1, 0);
    int carry = 0;
    for (size_t i = modulus.size(); i-- > 0;)
    {
        const int v = modulus[i] * factor + carry;
        out[i + 1] = static_cast<uint8_t>(v & 0xFF);
        carry = v >> 8;
    }
    out[0] = static_cast<uint8_t>(carry);
    return out;
}

TEST_F(SrpObject, ServerRefusesPublicValuesThatFixTheKey)
{
    srp::SrpGroup group;
    ASSERT_EQ(srp::SrpResult::Ok, srp::GetGroup(kDefaultGroup, group));
    const struct
    {
        const char* name;
        Bytes A;
    } cases[] = {{"empty", {}}, {"zero", {0}}, {"N", group.modulus}, {"2N", Times(group.modulus, 2)}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SmartPtr<CSRPImpl> server = NewSrp();
        SmartPtr<zbLib::IMemory> salt, b, m2;
        ASSERT_EQ(S_OK, server->Initialize(kSrpModeServer, kSaltSize, nullptr, L"pw", kDefaultGroup));
        ASSERT_EQ(S_OK, server->Calculate_B(salt.GetAddressOf(), b.GetAddressOf()));
        // The proof an attacker computes from S = 0 (any M1 will do: it must not get that far).
        const Bytes m1(20, 0xA5);
        EXPECT_EQ(kAuthFailed, server->Calculate_M2(Memory(c.A).Get(), Memory(m1).Get(), m2.GetAddressOf()));
        EXPECT_EQ(nullptr, m2.Get());
        EXPECT_TRUE(Attribute(server.Get(), kSrpAttrServerSessionKey).empty());
    }
}

TEST_F(SrpObject, ClientRefusesPublicValuesThatFixTheKey)
{
    srp::SrpGroup group;
    ASSERT_EQ(srp::SrpResult::Ok, srp::GetGroup(kDefaultGroup, group));
    const struct
    {
        const char* name;
        Bytes B;
    } cases[] = {{"zero", {0}}, {"N", group.modulus}, {"empty", {}}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SmartPtr<CSRPImpl> client = NewSrp();
        SmartPtr<zbLib::IMemory> a, m1;
        ASSERT_EQ(S_OK, client->Initialize(kSrpModeClient, kSaltSize, nullptr, L"pw", kDefaultGroup));
        ASSERT_EQ(S_OK, client->Calculate_A(Memory(Bytes(kSaltSize, 7)).Get(), a.GetAddressOf()));
        EXPECT_EQ(kAuthFailed, client->Calculate_M1(Memory(c.B).Get(), m1.GetAddressOf()));
        EXPECT_EQ(nullptr, m1.Get());
        EXPECT_TRUE(m_trace->Contains("Failed to compute client session Key", qltest::kError));
        EXPECT_EQ(kSrpStatePublicValue, StateOf(client.Get()));
    }
}

// --- agreement with the library on the other side ------------------------------------------------

// The RFC 5054 Appendix B exchange, with the object as the client and a fixed a.
TEST_F(SrpObject, ClientMatchesTheRfc5054VectorsAgainstTheLibraryServer)
{
    const Bytes salt = FromHex("BEB25379D1A8581EB5A727673A2441EE");
    const Bytes a = FromHex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393");
    const Bytes b = FromHex("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20");
    const Bytes expectedA = FromHex("61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E890"
                                    "3211C04692272D8B2D1A5358A2CF1B6E0BFCF99F921530EC8E39356179EAE45E"
                                    "42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF06530E69F66615261"
                                    "EEF54073CA11CF5858F0EDFDFE15EFEAB349EF5D76988A3672FAC47B0769447B");
    const Bytes expectedB = FromHex("BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964"
                                    "DC46A0670DD125B95A981652236F99D9B681CBF87837EC996C6DA04453728610"
                                    "D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A"
                                    "00030B331EB76840910440B1B27AAEAEEB4012B7D7665238A8E3FB004B117B58");

    SmartPtr<CSRPImpl> client = NewSrp();
    ASSERT_EQ(S_OK, client->Initialize(kSrpModeClient, kSaltSize, L"alice", L"password123", kDefaultGroup));
    ASSERT_EQ(S_OK, client->SetSecretForTesting(a));
    SmartPtr<zbLib::IMemory> publicA, m1, m2;
    ASSERT_EQ(S_OK, client->Calculate_A(Memory(salt).Get(), publicA.GetAddressOf()));
    EXPECT_EQ(expectedA, Contents(publicA.Get()));

    srp::CSrpServer server;
    ASSERT_EQ(srp::SrpResult::Ok, server.Init(kDefaultGroup));
    ASSERT_EQ(srp::SrpResult::Ok, server.SetUser("alice"));
    ASSERT_EQ(srp::SrpResult::Ok, server.SetPassword("password123"));
    ASSERT_EQ(srp::SrpResult::Ok, server.SetSalt(salt));
    ASSERT_EQ(srp::SrpResult::Ok, server.SetSecretForTesting(b));
    Bytes publicB;
    ASSERT_EQ(srp::SrpResult::Ok, server.ComputeB(publicB));
    ASSERT_EQ(expectedB, publicB);

    ASSERT_EQ(S_OK, client->Calculate_M1(Memory(publicB).Get(), m1.GetAddressOf()));
    Bytes serverProof;
    ASSERT_EQ(srp::SrpResult::Ok, server.VerifyClientProof(expectedA, Contents(m1.Get()), serverProof));
    bool ok = false;
    ASSERT_EQ(S_OK, client->Verify(Memory(serverProof).Get(), &ok));
    EXPECT_TRUE(ok);
    Bytes serverKey;
    ASSERT_EQ(srp::SrpResult::Ok, server.GetKey(serverKey));
    EXPECT_EQ(serverKey, Attribute(client.Get(), kSrpAttrClientSessionKey));
}

// The object as the server: its user name and its password (as UTF-8) are what a library client
// with the same text computes with.
TEST_F(SrpObject, ServerPairsWithTheLibraryClientOnTheUtf8Password)
{
    SmartPtr<CSRPImpl> server = NewSrp();
    ASSERT_EQ(S_OK, server->Initialize(kSrpModeServer, 16, L"b\u00f6b", L"\u00fcber-geheim \U0001F511", 8));
    SmartPtr<zbLib::IMemory> salt, b, m2;
    ASSERT_EQ(S_OK, server->Calculate_B(salt.GetAddressOf(), b.GetAddressOf()));
    EXPECT_EQ(16u, salt->GetSize());

    srp::CSrpClient client;
    ASSERT_EQ(srp::SrpResult::Ok, client.Init(8));
    ASSERT_EQ(srp::SrpResult::Ok, client.SetUser("b\xc3\xb6"
                                                 "b"));
    ASSERT_EQ(srp::SrpResult::Ok, client.SetPassword("\xc3\xbc"
                                                     "ber-geheim \xf0\x9f\x94\x91"));
    ASSERT_EQ(srp::SrpResult::Ok, client.SetSalt(Contents(salt.Get())));
    Bytes publicA, m1;
    ASSERT_EQ(srp::SrpResult::Ok, client.ComputeA(publicA));
    ASSERT_EQ(srp::SrpResult::Ok, client.ComputeProof(Contents(b.Get()), m1));
    ASSERT_EQ(S_OK, server->Calculate_M2(Memory(publicA).Get(), Memory(m1).Get(), m2.GetAddressOf()));
    ASSERT_EQ(srp::SrpResult::Ok, client.VerifyServerProof(Contents(m2.Get())));
    Bytes clientKey;
    ASSERT_EQ(srp::SrpResult::Ok, client.GetKey(clientKey));
    EXPECT_EQ(clientKey, Attribute(server.Get(), kSrpAttrServerSessionKey));
}

// --- attributes --------------------------------------------------------------------------------

TEST_F(SrpObject, AttributesHoldWhatEachStepComputedOrReceived)
{
    SmartPtr<CSRPImpl> server = NewSrp();
    SmartPtr<CSRPImpl> client = NewSrp();
    SmartPtr<zbLib::IMemory> salt, b, a, m1, m2;
    ASSERT_EQ(S_OK, server->Initialize(kSrpModeServer, kSaltSize, nullptr, L"pw", kDefaultGroup));
    ASSERT_EQ(S_OK, client->Initialize(kSrpModeClient, kSaltSize, nullptr, L"pw", kDefaultGroup));
    EXPECT_TRUE(AttributeKeys(server.Get()).empty());
    EXPECT_TRUE(AttributeKeys(client.Get()).empty());

    ASSERT_EQ(S_OK, server->Calculate_B(salt.GetAddressOf(), b.GetAddressOf()));
    EXPECT_EQ((std::vector<DWORD>{kSrpAttrSalt, kSrpAttrB}), AttributeKeys(server.Get()));
    // What is handed out is the object the attributes hold, so packet and object share it.
    SmartPtr<zbLib::KVC> serverAttributes = AttributesOf(server.Get());
    SmartPtr<IBrxBase> kept;
    ASSERT_TRUE(serverAttributes->GetObject(kSrpAttrB, kept.GetAddressOf()));
    EXPECT_EQ(static_cast<IBrxBase*>(b.Get()), kept.Get());

    ASSERT_EQ(S_OK, client->Calculate_A(salt.Get(), a.GetAddressOf()));
    EXPECT_EQ((std::vector<DWORD>{kSrpAttrSalt, kSrpAttrA}), AttributeKeys(client.Get()));
    EXPECT_EQ(Contents(salt.Get()), Attribute(client.Get(), kSrpAttrSalt));
    EXPECT_EQ(Contents(a.Get()), Attribute(client.Get(), kSrpAttrA));

    ASSERT_EQ(S_OK, client->Calculate_M1(b.Get(), m1.GetAddressOf()));
    EXPECT_EQ((std::vector<DWORD>{kSrpAttrSalt, kSrpAttrA, kSrpAttrB, kSrpAttrM1}),
              AttributeKeys(client.Get()));
    EXPECT_EQ(Contents(m1.Get()), Attribute(client.Get(), kSrpAttrM1));

    ASSERT_EQ(S_OK, server->Calculate_M2(a.Get(), m1.Get(), m2.GetAddressOf()));
    EXPECT_EQ((std::vector<DWORD>{kSrpAttrSalt, kSrpAttrA, kSrpAttrB, kSrpAttrM1, kSrpAttrM2,
                                  kSrpAttrServerSessionKey}),
              AttributeKeys(server.Get()));
    EXPECT_EQ(Contents(m2.Get()), Attribute(server.Get(), kSrpAttrM2));

    bool ok = false;
    ASSERT_EQ(S_OK, client->Verify(m2.Get(), &ok));
    ASSERT_TRUE(ok);
    EXPECT_EQ((std::vector<DWORD>{kSrpAttrSalt, kSrpAttrA, kSrpAttrB, kSrpAttrM1, kSrpAttrM2,
                                  kSrpAttrClientSessionKey}),
              AttributeKeys(client.Get()));
}

TEST_F(SrpObject, InitializeAgainStartsAFreshExchange)
{
    SmartPtr<CSRPImpl> server = NewSrp();
    SmartPtr<CSRPImpl> client = NewSrp();
    ASSERT_EQ(S_OK, RunExchange(server.Get(), client.Get()).result);
    SmartPtr<zbLib::KVC> before = AttributesOf(server.Get());
    const Bytes keyBefore = Attribute(server.Get(), kSrpAttrServerSessionKey);

    const Exchange again = RunExchange(server.Get(), client.Get());
    ASSERT_EQ(S_OK, again.result);
    EXPECT_TRUE(again.verified);
    EXPECT_TRUE(m_trace->Contains("Redundant call: this object has already initialized the SRP library",
                                  qltest::kWarning));
    // A new collection and a new key; whoever held the old collection keeps it as it was.
    SmartPtr<zbLib::KVC> after = AttributesOf(server.Get());
    EXPECT_NE(before.Get(), after.Get());
    EXPECT_EQ(6u, before->GetCount());
    EXPECT_NE(keyBefore, Attribute(server.Get(), kSrpAttrServerSessionKey));
    EXPECT_EQ(m_refsAtStart + 2, CSRPImpl::LibraryRefCount());
}

// --- role, state and arguments -------------------------------------------------------------------

// One step of an exchange, with the arguments a well-behaved caller gives.
using Step = std::function<HRESULT(ISRP*)>;

HRESULT StepB(ISRP* srp)
{
    SmartPtr<zbLib::IMemory> salt, b;
    return srp->Calculate_B(salt.GetAddressOf(), b.GetAddressOf());
}
HRESULT StepA(ISRP* srp)
{
    SmartPtr<zbLib::IMemory> a;
    return srp->Calculate_A(Memory(Bytes(kSaltSize, 1)).Get(), a.GetAddressOf());
}
// A real B, so that only the object's own checks can refuse the step.
HRESULT StepM1(ISRP* srp)
{
    SmartPtr<CSRPImpl> peer = NewSrp();
    SmartPtr<zbLib::IMemory> salt, b, m1;
    peer->Initialize(kSrpModeServer, kSaltSize, nullptr, L"pw", kDefaultGroup);
    peer->Calculate_B(salt.GetAddressOf(), b.GetAddressOf());
    return srp->Calculate_M1(b.Get(), m1.GetAddressOf());
}
HRESULT StepM2(ISRP* srp)
{
    SmartPtr<CSRPImpl> peer = NewSrp();
    SmartPtr<zbLib::IMemory> a, m2;
    peer->Initialize(kSrpModeClient, kSaltSize, nullptr, L"pw", kDefaultGroup);
    peer->Calculate_A(Memory(Bytes(kSaltSize, 1)).Get(), a.GetAddressOf());
    return srp->Calculate_M2(a.Get(), Memory(Bytes(20, 0)).Get(), m2.GetAddressOf());
}
HRESULT StepVerify(ISRP* srp)
{
    bool ok = false;
    return srp->Verify(Memory(Bytes(20, 0)).Get(), &ok);
}

struct RoleCase
{
    const char* name;
    DWORD mode; // 0: never initialised
    std::vector<Step> before;
    Step step;
    HRESULT expected;
    const char* trace;
};

class SrpRoleAndState : public SrpObject, public ::testing::WithParamInterface<RoleCase>
{
};

TEST_P(SrpRoleAndState, StepIsRefusedWithoutChangingTheState)
{
    const RoleCase& c = GetParam();
    SmartPtr<CSRPImpl> srp = NewSrp();
    if (c.mode != 0)
    {
        ASSERT_EQ(S_OK, srp->Initialize(c.mode, kSaltSize, nullptr, L"pw", kDefaultGroup));
    }
    for (const Step& step : c.before)
        ASSERT_EQ(S_OK, step(srp.Get()));
    const DWORD stateBefore = StateOf(srp.Get());
    m_trace->Clear();

    EXPECT_EQ(c.expected, c.step(srp.Get()));
    EXPECT_TRUE(m_trace->Contains(c.trace, qltest::kError)) << c.trace;
    EXPECT_EQ(stateBefore, StateOf(srp.Get()));
}

const char* const kRoleTrace = "m_bInitialized [1] s_SRPLibraryRefCount: [";
const char* const kUninitTrace = "m_bInitialized [0] s_SRPLibraryRefCount: [";

INSTANTIATE_TEST_SUITE_P(
    Cases, SrpRoleAndState,
    ::testing::Values(
        RoleCase{"serverComputesA", kSrpModeServer, {}, StepA, E_FAIL, "operating mode [1]"},
        RoleCase{"serverComputesM1", kSrpModeServer, {StepB}, StepM1, E_FAIL, kRoleTrace},
        RoleCase{"serverVerifies", kSrpModeServer, {StepB}, StepVerify, E_FAIL, kRoleTrace},
        RoleCase{"clientComputesB", kSrpModeClient, {}, StepB, E_FAIL, "operating mode [2]"},
        RoleCase{"clientComputesM2", kSrpModeClient, {StepA}, StepM2, E_FAIL, kRoleTrace},
        RoleCase{"uninitialisedB", 0, {}, StepB, E_FAIL, "operating mode [255]"},
        RoleCase{"uninitialisedA", 0, {}, StepA, E_FAIL, kUninitTrace},
        RoleCase{"uninitialisedM1", 0, {}, StepM1, E_FAIL, kUninitTrace},
        RoleCase{"uninitialisedM2", 0, {}, StepM2, E_FAIL, kUninitTrace},
        RoleCase{"uninitialisedVerify", 0, {}, StepVerify, E_FAIL, kUninitTrace},
        RoleCase{"secondB", kSrpModeServer, {StepB}, StepB, kWrongState, "Incorrect current state [1]"},
        RoleCase{"m2BeforeB", kSrpModeServer, {}, StepM2, kWrongState, "Incorrect current state [0]"},
        RoleCase{"secondA", kSrpModeClient, {StepA}, StepA, kWrongState, "Incorrect current state [1]"},
        RoleCase{"m1BeforeA", kSrpModeClient, {}, StepM1, kWrongState, "Incorrect current state [0]"},
        RoleCase{
            "secondM1", kSrpModeClient, {StepA, StepM1}, StepM1, kWrongState, "Incorrect current state [2]"},
        RoleCase{"verifyBeforeM1",
                 kSrpModeClient,
                 {StepA},
                 StepVerify,
                 kWrongState,
                 "Failed to Verify.  State: 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SrpObject, ModeAndStateFollowTheSteps)
{
    SmartPtr<CSRPImpl> srp = NewSrp();
    EXPECT_FALSE(srp->IsInitialized());
    EXPECT_EQ(kSrpModeNone, ModeOf(srp.Get()));
    // Only 2 asks for the client role.
    for (DWORD mode : {0u, 1u, 3u, 255u})
    {
        ASSERT_EQ(S_OK, srp->Initialize(mode, kSaltSize, nullptr, L"pw", kDefaultGroup));
        EXPECT_TRUE(srp->IsInitialized());
        EXPECT_EQ(kSrpModeServer, ModeOf(srp.Get())) << mode;
    }
    ASSERT_EQ(S_OK, srp->Initialize(kSrpModeClient, kSaltSize, nullptr, L"pw", kDefaultGroup));
    EXPECT_EQ(kSrpModeClient, ModeOf(srp.Get()));
    EXPECT_EQ(kSrpStateInitialized, StateOf(srp.Get()));
    ASSERT_EQ(S_OK, StepA(srp.Get()));
    EXPECT_EQ(kSrpStatePublicValue, StateOf(srp.Get()));
    ASSERT_EQ(S_OK, StepM1(srp.Get()));
    EXPECT_EQ(kSrpStateProof, StateOf(srp.Get()));
}

TEST_F(SrpObject, NullOutParametersAreRefused)
{
    SmartPtr<CSRPImpl> server = NewSrp();
    SmartPtr<CSRPImpl> client = NewSrp();
    EXPECT_EQ(E_POINTER, server->GetState(nullptr));
    EXPECT_EQ(E_POINTER, server->GetMode(nullptr));
    EXPECT_EQ(E_INVALIDARG, server->GetAttributes(nullptr));
    EXPECT_TRUE(m_trace->Contains("ppAttributes is NULL", qltest::kError));

    ASSERT_EQ(S_OK, server->Initialize(kSrpModeServer, kSaltSize, nullptr, L"pw", kDefaultGroup));
    ASSERT_EQ(S_OK, client->Initialize(kSrpModeClient, kSaltSize, nullptr, L"pw", kDefaultGroup));
    SmartPtr<zbLib::IMemory> out;
    const SmartPtr<zbLib::IMemory> value = Memory(Bytes(20, 3));
    EXPECT_EQ(E_INVALIDARG, server->Calculate_B(nullptr, out.GetAddressOf()));
    EXPECT_EQ(E_INVALIDARG, server->Calculate_B(out.GetAddressOf(), nullptr));
    EXPECT_EQ(E_INVALIDARG, client->Calculate_A(nullptr, out.GetAddressOf()));
    EXPECT_EQ(E_INVALIDARG, client->Calculate_A(value.Get(), nullptr));
    EXPECT_EQ(E_POINTER, client->Calculate_M1(nullptr, out.GetAddressOf()));
    EXPECT_EQ(E_POINTER, client->Calculate_M1(value.Get(), nullptr));
    EXPECT_EQ(E_INVALIDARG, server->Calculate_M2(nullptr, value.Get(), out.GetAddressOf()));
    EXPECT_EQ(E_INVALIDARG, server->Calculate_M2(value.Get(), nullptr, out.GetAddressOf()));
    EXPECT_EQ(E_INVALIDARG, server->Calculate_M2(value.Get(), value.Get(), nullptr));
    bool ok = true;
    EXPECT_EQ(E_INVALIDARG, client->Verify(nullptr, &ok));
    EXPECT_EQ(E_INVALIDARG, client->Verify(value.Get(), nullptr));
    EXPECT_EQ(kSrpStateInitialized, StateOf(server.Get()));
    EXPECT_EQ(kSrpStateInitialized, StateOf(client.Get()));
}

// --- Initialize failures --------------------------------------------------------------------------

struct InitFailure
{
    const char* name;
    DWORD saltSize;
    const wchar_t* username;
    const wchar_t* password;
    DWORD index;
    HRESULT expected;
    const char* trace;
};

class SrpInitFailure : public SrpObject, public ::testing::WithParamInterface<InitFailure>
{
};

// A failing Initialize, first or after a whole exchange, leaves nothing usable behind.
TEST_P(SrpInitFailure, LeavesTheObjectUninitialised)
{
    const InitFailure& c = GetParam();
    for (bool afterExchange : {false, true})
    {
        SCOPED_TRACE(afterExchange ? "after an exchange" : "first");
        SmartPtr<CSRPImpl> server = NewSrp();
        if (afterExchange)
        {
            SmartPtr<CSRPImpl> client = NewSrp();
            ASSERT_EQ(S_OK, RunExchange(server.Get(), client.Get()).result);
        }
        m_trace->Clear();
        EXPECT_EQ(c.expected,
                  server->Initialize(kSrpModeServer, c.saltSize, c.username, c.password, c.index));
        EXPECT_TRUE(m_trace->Contains(c.trace, qltest::kError)) << c.trace;
        EXPECT_FALSE(server->IsInitialized());
        EXPECT_EQ(kSrpModeNone, ModeOf(server.Get()));
        EXPECT_EQ(kSrpStateInitialized, StateOf(server.Get()));
        SmartPtr<zbLib::KVC> attributes;
        EXPECT_EQ(E_FAIL, server->GetAttributes(attributes.GetAddressOf()));
        EXPECT_FALSE(attributes);
        EXPECT_EQ(E_FAIL, StepB(server.Get()));

        // The object recovers with a good Initialize.
        ASSERT_EQ(S_OK, server->Initialize(kSrpModeServer, kSaltSize, nullptr, L"pw", kDefaultGroup));
        EXPECT_EQ(S_OK, StepB(server.Get()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SrpInitFailure,
    ::testing::Values(InitFailure{"index13", kSaltSize, nullptr, L"pw", 13, kUnknownGroup,
                                  "Unable to load parameter set for index 13"},
                      InitFailure{"indexHuge", kSaltSize, nullptr, L"pw", 0xFFFFFFFF, kUnknownGroup,
                                  "Unable to load parameter set"},
                      InitFailure{"nullPassword", kSaltSize, nullptr, nullptr, kDefaultGroup, E_INVALIDARG,
                                  "Failed to set username/password"},
                      InitFailure{"surrogatePassword", kSaltSize, nullptr, L"a\xD800z", kDefaultGroup,
                                  E_INVALIDARG, "Failed to set username/password"},
                      InitFailure{"badUsername", kSaltSize, L"\x110000", L"pw", kDefaultGroup, E_INVALIDARG,
                                  "Failed to set username/password"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SrpObject, ServerWithoutSaltBytesRefusesToComputeB)
{
    SmartPtr<CSRPImpl> server = NewSrp();
    ASSERT_EQ(S_OK, server->Initialize(kSrpModeServer, 0, nullptr, L"pw", kDefaultGroup));
    EXPECT_EQ(E_FAIL, StepB(server.Get()));
    EXPECT_TRUE(m_trace->Contains("Failed to allocate salt", qltest::kError));
    EXPECT_EQ(kSrpStateInitialized, StateOf(server.Get()));
}

// --- the library reference -------------------------------------------------------------------------

class SrpLibraryReference : public SrpObject, public ::testing::WithParamInterface<bool>
{
};

TEST_P(SrpLibraryReference, IsTakenOnceAndReturnedWhicheverObjectGoesLast)
{
    if (m_refsAtStart != 0)
        GTEST_SKIP() << "another SRP object is alive";
    SmartPtr<CSRPImpl> first = NewSrp();
    SmartPtr<CSRPImpl> second = NewSrp();
    EXPECT_EQ(0, CSRPImpl::LibraryRefCount()); // made, not yet initialised
    ASSERT_EQ(S_OK, first->Initialize(kSrpModeServer, kSaltSize, nullptr, L"pw", kDefaultGroup));
    ASSERT_EQ(S_OK, second->Initialize(kSrpModeClient, kSaltSize, nullptr, L"pw", kDefaultGroup));
    ASSERT_EQ(S_OK, first->Initialize(kSrpModeServer, kSaltSize, nullptr, L"pw", kDefaultGroup));
    EXPECT_EQ(2, CSRPImpl::LibraryRefCount());
    EXPECT_EQ(1u, m_trace->Count("SRP lib initialized successfully!", qltest::kInfo));
    EXPECT_TRUE(m_trace->Contains("SRP lib already initialized: rc = 2", qltest::kInfo));

    (GetParam() ? first : second).SmartPtrRelease();
    EXPECT_EQ(1, CSRPImpl::LibraryRefCount());
    EXPECT_TRUE(m_trace->Contains("SRP library refcount now 1", qltest::kInfo));
    (GetParam() ? second : first).SmartPtrRelease();
    EXPECT_EQ(0, CSRPImpl::LibraryRefCount());

    // An object that never took a reference gives none back.
    m_trace->Clear();
    NewSrp().SmartPtrRelease();
    EXPECT_TRUE(m_trace->Contains("SRP library not initialized for this object - not uninitializing",
                                  qltest::kWarning));
    EXPECT_EQ(0, CSRPImpl::LibraryRefCount());
}

INSTANTIATE_TEST_SUITE_P(Order, SrpLibraryReference, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "firstGoesFirst" : "secondGoesFirst"; });

TEST_F(SrpObject, FailedInitializeKeepsItsReferenceUntilDestruction)
{
    {
        SmartPtr<CSRPImpl> srp = NewSrp();
        ASSERT_EQ(kUnknownGroup, srp->Initialize(kSrpModeServer, kSaltSize, nullptr, L"pw", 13));
        EXPECT_EQ(m_refsAtStart + 1, CSRPImpl::LibraryRefCount());
    }
    EXPECT_EQ(m_refsAtStart, CSRPImpl::LibraryRefCount());
}

// --- secrets and threads -----------------------------------------------------------------------------

TEST_F(SrpObject, NoTraceLineShowsThePasswordOrTheKey)
{
    SmartPtr<CSRPImpl> server = NewSrp();
    SmartPtr<CSRPImpl> client = NewSrp();
    ASSERT_EQ(
        S_OK,
        RunExchange(server.Get(), client.Get(), {4, L"zebra-crossing-42"}, {4, L"zebra-crossing-42"}).result);
    SmartPtr<CSRPImpl> wrong = NewSrp();
    SmartPtr<CSRPImpl> other = NewSrp();
    RunExchange(wrong.Get(), other.Get(), {4, L"zebra-crossing-42"}, {4, L"zebra-crossing-43"});
    ASSERT_FALSE(m_trace->Lines().empty());
    EXPECT_FALSE(m_trace->Contains("zebra"));
    EXPECT_FALSE(m_trace->Contains("crossing"));
}

TEST_F(SrpObject, ExchangesOnSeveralThreadsAllSucceed)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 5;
    std::vector<int> succeeded(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [t, &succeeded]
            {
                for (int i = 0; i < kRounds; ++i)
                {
                    SmartPtr<CSRPImpl> server = NewSrp();
                    SmartPtr<CSRPImpl> client = NewSrp();
                    const Exchange x = RunExchange(server.Get(), client.Get(), {0, L"pw"}, {0, L"pw"});
                    if (x.result == S_OK && x.verified &&
                        Attribute(server.Get(), kSrpAttrServerSessionKey) ==
                            Attribute(client.Get(), kSrpAttrClientSessionKey))
                        ++succeeded[t];
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(kRounds, succeeded[t]) << "thread " << t;
}
} // namespace
