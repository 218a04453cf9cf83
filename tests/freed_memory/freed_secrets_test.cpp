// Secrets never outlive the memory that held them: the paths that carry the machine's private
// key, the network password and a session key run with every freed block kept, and no freed
// block may hold a piece of any of them.
#include "core/base64.h"
#include "core/secure_memory_helper.h"
#include "core/secure_string.h"
#include "cred/asym_key_pair.h"
#include "cred/credential_key.h"
#include "cred/key_type_converter.h"
#include "cred/sslc_lib.h"
#include "discover/authorize_ack_packet.h"
#include "discover/packet_parser.h"
#include "platform/win/clock.h"
#include "platform/win/data_protection.h"
#include "platform/zblib/byte_buffer.h"
#include "platform/zblib/memory_stream.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/class_ids.h"
#include "qlmod/memory.h"
#include "qlmod/srp.h"
#include "tests/cred/cred_test_support.h"
#include "tests/freed_memory/freed_block_quarantine.h"
#include "tests/freed_memory/freed_secret_scan.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace freedtest;
using credtest::Bytes;
using rv::SmartPtr;
using rv::ql::cred::ICredential;

constexpr DWORD kKeySize = 1024;

// The private numbers of an RSA key (PKCS #1 or PKCS #8 DER) in the two byte orders they
// take in memory: big-endian as in the DER, little-endian as in the toolkit's big numbers.
std::vector<SSecret> PrivateNumbers(const Bytes& der)
{
    std::vector<SSecret> secrets;
    const unsigned char* p = der.data();
    credtest::PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(key) << "not a private key";
    if (!key)
        return secrets;
    const char* names[] = {OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (const char* name : names)
    {
        BIGNUM* number = nullptr;
        EXPECT_EQ(1, EVP_PKEY_get_bn_param(key.get(), name, &number)) << name;
        Bytes bytes(static_cast<size_t>(BN_num_bytes(number)));
        BN_bn2bin(number, bytes.data());
        BN_clear_free(number);
        secrets.push_back({std::string("private key ") + name, bytes});
        std::reverse(bytes.begin(), bytes.end());
        secrets.push_back({std::string("private key ") + name + " (little-endian)", bytes});
    }
    return secrets;
}

// Keeps the compiler from leaving out an allocation whose content is never read.
void Escape(void* p)
{
    asm volatile("" : : "r"(p) : "memory");
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Opened(zbLib::KVC* kvc, DWORD key)
{
    SmartPtr<zbLib::IMemory> blob;
    rv::CSecureBytes plain;
    if (!kvc->GetObjectAs(key, zbLib::IMemory::IID, blob.GetVoidAddressOf()) ||
        FAILED(CSecureMemoryHelper::Decrypt(blob->GetData(), blob->GetSize(), &plain)))
        return {};
    return Bytes(plain.begin(), plain.end());
}

class FreedMemory : public credtest::CCredFixture
{
protected:
    void TearDown() override
    {
        CloseQuarantine();
        ReleaseQuarantine();
        win::SetTestClock(nullptr);
        credtest::CCredFixture::TearDown();
    }

    // Runs work with every freed block kept.
    template <class F> void Quarantined(F&& work)
    {
        OpenQuarantine();
        work();
        CloseQuarantine();
    }

    void ExpectNoPieces(const std::vector<SSecret>& secrets)
    {
        ASSERT_FALSE(secrets.empty()) << "nothing to look for";
        const std::vector<SFinding> findings = FindPieces(secrets);
        EXPECT_TRUE(findings.empty()) << Describe(findings);
    }

    // The machine's private key as a later load hands it out, with the machine key.
    std::vector<SSecret> MachineSecrets()
    {
        std::vector<SSecret> secrets;
        auto manager = credtest::NewManager();
        SmartPtr<ICredential> credential;
        EXPECT_EQ(S_OK, manager->Load());
        EXPECT_EQ(S_OK, manager->GetCredential(credential.GetAddressOf()));
        if (!credential)
            return secrets;
        SmartPtr<zbLib::KVC> data;
        EXPECT_EQ(S_OK, credential->GetData(data.GetAddressOf()));
        secrets = PrivateNumbers(Opened(data.Get(), rv::ql::cred::eCred_PrivKey));
        secrets.push_back({"machine key", ReadFile(m_stateDir.Path() + "/" + win::kMachineKeyFile)});
        return secrets;
    }

    win::CManualClock m_clock;
};

// The scan itself: a copy freed without wiping, through each way of giving memory back, is seen.
TEST_F(FreedMemory, TheScanSeesEveryWayOfFreeingAnUnwipedCopy)
{
    std::array<BYTE, 48> secret{};
    ASSERT_EQ(1, RAND_bytes(secret.data(), static_cast<int>(secret.size())));
    struct SCase
    {
        const char* name;
        void (*release)(const std::array<BYTE, 48>&);
    };
    const SCase cases[] = {
        {"operator delete",
         [](const std::array<BYTE, 48>& s)
         {
             Bytes copy(s.begin(), s.end());
             Escape(copy.data());
         }},
        {"free",
         [](const std::array<BYTE, 48>& s)
         {
             void* copy = std::malloc(s.size());
             std::memcpy(copy, s.data(), s.size());
             Escape(copy);
             std::free(copy);
         }},
        {"realloc that moves",
         [](const std::array<BYTE, 48>& s)
         {
             void* copy = std::malloc(s.size());
             std::memcpy(copy, s.data(), s.size());
             Escape(copy);
             void* moved = std::realloc(copy, 1 << 20);
             Escape(moved);
             // Only the block the realloc left behind still holds the secret.
             OPENSSL_cleanse(moved, s.size());
             std::free(moved);
         }},
        {"the toolkit's free",
         [](const std::array<BYTE, 48>& s) { OPENSSL_free(OPENSSL_memdup(s.data(), s.size())); }},
    };
    for (const SCase& c : cases)
    {
        Quarantined([&] { c.release(secret); });
        EXPECT_FALSE(FindPieces({{"secret", Bytes(secret.begin(), secret.end())}}).empty()) << c.name;
        ReleaseQuarantine();
    }
}

TEST_F(FreedMemory, CredentialCreationLeavesNoKeyBehind)
{
    ASSERT_TRUE(credtest::CreateDefaultConfiguration());
    Quarantined(
        [&]
        {
            auto manager = credtest::NewManager();
            SmartPtr<ICredential> credential;
            EXPECT_EQ(S_OK, manager->CreateCredential(credential.GetAddressOf()));
        });
    ExpectNoPieces(MachineSecrets());
}

TEST_F(FreedMemory, LoadLeavesNoKeyBehind)
{
    ASSERT_TRUE(credtest::CreateDefaultConfiguration());
    {
        auto manager = credtest::NewManager();
        SmartPtr<ICredential> credential;
        ASSERT_EQ(S_OK, manager->CreateCredential(credential.GetAddressOf()));
    }
    Quarantined(
        [&]
        {
            auto manager = credtest::NewManager();
            EXPECT_EQ(S_OK, manager->Load());
            SmartPtr<ICredential> credential;
            EXPECT_EQ(S_OK, manager->GetCredential(credential.GetAddressOf()));
        });
    ExpectNoPieces(MachineSecrets());
}

TEST_F(FreedMemory, RenewalLeavesNoKeyBehind)
{
    win::SetTestClock(&m_clock);
    ASSERT_TRUE(credtest::CreateDefaultConfiguration());
    {
        auto manager = credtest::NewManager();
        SmartPtr<ICredential> credential;
        ASSERT_EQ(S_OK, manager->CreateCredential(credential.GetAddressOf()));
    }
    // Past the ten years of the certificate: the next load renews it with the stored key.
    m_clock.AdvanceUtcSeconds(int64_t{11} * 366 * 24 * 3600);
    Quarantined(
        [&]
        {
            auto manager = credtest::NewManager();
            EXPECT_EQ(S_OK, manager->Load());
        });
    EXPECT_TRUE(m_trace->Contains("Updating credential configuration data after certificate expiry"));
    ExpectNoPieces(MachineSecrets());
}

// The TLS set-up opens the credential's key into its context, and a handshake signs with it.
TEST_F(FreedMemory, TlsContextSetUpAndHandshakeLeaveNoKeyBehind)
{
    ASSERT_TRUE(credtest::CreateDefaultConfiguration());
    SmartPtr<zbLib::IMemory> sealedKey, sealedCert;
    {
        auto manager = credtest::NewManager();
        SmartPtr<ICredential> credential;
        ASSERT_EQ(S_OK, manager->CreateCredential(credential.GetAddressOf()));
        SmartPtr<zbLib::KVC> data;
        ASSERT_EQ(S_OK, credential->GetData(data.GetAddressOf()));
        ASSERT_TRUE(data->GetObjectAs(rv::ql::cred::eCred_PrivKey, zbLib::IMemory::IID,
                                      sealedKey.GetVoidAddressOf()));
        ASSERT_TRUE(
            data->GetObjectAs(rv::ql::cred::eCred_Cert, zbLib::IMemory::IID, sealedCert.GetVoidAddressOf()));
    }
    Quarantined(
        [&]
        {
            rv::CSecureBytes key, cert;
            ASSERT_EQ(S_OK, CSecureMemoryHelper::Decrypt(sealedKey->GetData(), sealedKey->GetSize(), &key));
            ASSERT_EQ(S_OK,
                      CSecureMemoryHelper::Decrypt(sealedCert->GetData(), sealedCert->GetSize(), &cert));
            rsabsafe_lib::sslc_lib::CSSLContext server;
            ASSERT_TRUE(server.Initialize(TLS_server_method()));
            SSL_CTX* serverCtx = server.WrapperGetHandle();
            // The level the connections run at: the machine's 1024-bit key is below the default.
            SSL_CTX_set_security_level(serverCtx, 1);
            SSL_CTX_set_max_proto_version(serverCtx, TLS1_2_VERSION);
            ASSERT_EQ(1, SSL_CTX_use_certificate_ASN1(serverCtx, static_cast<int>(cert.size()), cert.data()));
            ASSERT_TRUE(server.UsePrivateKey(key.data(), key.size()));
            ASSERT_EQ(1, SSL_CTX_check_private_key(serverCtx));

            // A plain client over a pair of memory BIOs; the server signs its key exchange.
            std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientCtx(SSL_CTX_new(TLS_client_method()),
                                                                        &SSL_CTX_free);
            ASSERT_TRUE(clientCtx);
            SSL_CTX_set_security_level(clientCtx.get(), 1);
            std::unique_ptr<SSL, decltype(&SSL_free)> serverSsl(SSL_new(serverCtx), &SSL_free);
            std::unique_ptr<SSL, decltype(&SSL_free)> clientSsl(SSL_new(clientCtx.get()), &SSL_free);
            BIO* serverBio = nullptr;
            BIO* clientBio = nullptr;
            ASSERT_EQ(1, BIO_new_bio_pair(&serverBio, 0, &clientBio, 0));
            SSL_set_bio(serverSsl.get(), serverBio, serverBio);
            SSL_set_bio(clientSsl.get(), clientBio, clientBio);
            SSL_set_accept_state(serverSsl.get());
            SSL_set_connect_state(clientSsl.get());
            bool serverDone = false, clientDone = false;
            for (int round = 0; round < 20 && !(serverDone && clientDone); ++round)
            {
                clientDone = clientDone || SSL_do_handshake(clientSsl.get()) == 1;
                serverDone = serverDone || SSL_do_handshake(serverSsl.get()) == 1;
            }
            ASSERT_TRUE(serverDone && clientDone);
            EXPECT_EQ(TLS1_2_VERSION, SSL_version(serverSsl.get()));
        });
    ExpectNoPieces(MachineSecrets());
}

TEST_F(FreedMemory, KeyWrapAndUnwrapLeaveNoKeyBehind)
{
    using rv::ql::utilities::CKeyTypeConverter;
    const Bytes& privateKeyInfo = credtest::KeyMaterial(kKeySize).privateKeyInfo;
    auto input = credtest::MakeMemory(privateKeyInfo);
    std::array<BYTE, CKeyTypeConverter::kSecretSize> secretSeen{};
    Quarantined(
        [&]
        {
            SmartPtr<zbLib::IMemory> encrypted, secret, iv, salt, unwrapped, rsaKey, wrapped;
            ASSERT_TRUE(CKeyTypeConverter::WrapKey(1, rv::ql::utilities::eDigest_SHA1, input.Get(),
                                                   encrypted.GetAddressOf(), secret.GetAddressOf(),
                                                   iv.GetAddressOf(), salt.GetAddressOf()));
            std::copy_n(secret->GetData(), secretSeen.size(), secretSeen.begin());
            ASSERT_TRUE(CKeyTypeConverter::UnwrapKey(1, rv::ql::utilities::eDigest_SHA1, encrypted.Get(),
                                                     secret.Get(), iv.Get(), salt.Get(),
                                                     unwrapped.GetAddressOf()));
            ASSERT_TRUE(CKeyTypeConverter::UnwrapKey(unwrapped.Get(), rsaKey.GetAddressOf()));
            ASSERT_TRUE(CKeyTypeConverter::WrapKey(2, unwrapped.Get(), wrapped.GetAddressOf()));
        });
    std::vector<SSecret> secrets = PrivateNumbers(privateKeyInfo);
    secrets.push_back({"wrap secret", Bytes(secretSeen.begin(), secretSeen.end())});
    ExpectNoPieces(secrets);
}

TEST_F(FreedMemory, GetKeyLeavesNoKeyBehind)
{
    auto pair = credtest::MakeKeyPair(kKeySize);
    Quarantined(
        [&]
        {
            for (int i = 0; i < 2; ++i)
            {
                SmartPtr<rv::ql::cred::IAsymKey> key;
                ASSERT_EQ(S_OK, pair->GetKey(rv::ql::cred::eKeyType_Private, key.GetAddressOf()));
                SmartPtr<zbLib::IMemory> data;
                ASSERT_EQ(S_OK, key->GetRawData(rv::ql::cred::eStorage_BER, data.GetAddressOf()));
            }
        });
    ExpectNoPieces(PrivateNumbers(credtest::KeyMaterial(kKeySize).privateKeyInfo));
}

TEST_F(FreedMemory, RefusedSrpPasswordLeavesNothingBehind)
{
    // Valid up to a lone surrogate at its end: refused after most of it has been converted.
    static const wchar_t kPassword[] = L"correct horse battery staple \u00e9t\u00e9 \U0001F511\xD800";
    static const char kValidPrefix[] = "correct horse battery staple \xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x91";
    Quarantined(
        [&]
        {
            auto srp = credtest::CreateThroughFactory<ISRP>(qlmod::CLSID_SRP);
            ASSERT_TRUE(srp);
            EXPECT_EQ(E_INVALIDARG, srp->Initialize(0, 10, L"user", kPassword, 4));
        });
    const auto* wide = reinterpret_cast<const BYTE*>(kPassword);
    ExpectNoPieces({{"password (UTF-8)", Bytes(kValidPrefix, kValidPrefix + sizeof kValidPrefix - 1)},
                    {"password (wide)", Bytes(wide, wide + sizeof kPassword - sizeof(wchar_t))}});
}

TEST_F(FreedMemory, DecryptingTheNetworkPasswordLeavesNothingBehind)
{
    static const char kPassword[] = "network password of the household";
    std::vector<BYTE> blob;
    ASSERT_EQ(S_OK, CSecureMemoryHelper::Encrypt(reinterpret_cast<const BYTE*>(kPassword),
                                                 sizeof kPassword - 1, &blob));
    const std::wstring text = zbLib::Utf8ToWide(rv::utils::Base64Encode(blob.data(), blob.size()));
    Quarantined(
        [&]
        {
            CSecureStringA password;
            ASSERT_EQ(S_OK, CSecureMemoryHelper::DecryptW(text.c_str(), &password));
            EXPECT_EQ(kPassword, password.View());
        });
    ExpectNoPieces({{"password", Bytes(kPassword, kPassword + sizeof kPassword - 1)}});
}

TEST_F(FreedMemory, PacketWithASessionKeyLeavesNoKeyBehind)
{
    using namespace rv::discover;
    const PacketHeader expected{0, 0, 0, kPacketType, 0};
    ASSERT_EQ(S_OK, CPacket::InitializeStaticValues(&expected));
    std::array<BYTE, 40> sessionKey{};
    ASSERT_EQ(1, RAND_bytes(sessionKey.data(), static_cast<int>(sessionKey.size())));
    static const BYTE kMac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    Quarantined(
        [&]
        {
            CAuthorizeACKPacket* created = nullptr;
            ASSERT_EQ(S_OK, CreateInternalObject(&created));
            SmartPtr<CPacket> sent;
            sent.Attach(created);
            const PacketHeader header{0, 7, 0, kPacketType, kSubTypeAuthorizeACK};
            ASSERT_EQ(S_OK, sent->SetHeader(&header, false));
            SmartPtr<zbLib::KVC> fields;
            ASSERT_EQ(S_OK, sent->GetDataCollection(fields.GetAddressOf()));
            ASSERT_TRUE(fields->SetMemory(kFieldSessionKey, sessionKey.data(), sessionKey.size()));
            ASSERT_TRUE(fields->SetMemory(kFieldMAC, kMac, sizeof kMac));
            SmartPtr<zbLib::MemoryStream> blob;
            ASSERT_EQ(S_OK, sent->CreateBLOB(blob.GetAddressOf()));

            CPacketParser parser;
            CPacket* parsed = nullptr;
            ASSERT_EQ(S_OK, parser.ParseData(blob->GetBuffer(), blob->GetLength(), &parsed));
            SmartPtr<CPacket> received;
            received.Attach(parsed);
            std::wstring dump;
            received->DumpPayload(dump);
        });
    ExpectNoPieces({{"session key", Bytes(sessionKey.begin(), sessionKey.end())}});
}

// Memory objects, byte buffers and streams move their bytes when they grow, keep room past
// their size after a shrink and reuse it; every block they give back on the way is wiped.
TEST_F(FreedMemory, MemoryObjectsBuffersAndStreamsLeaveNoBytesBehind)
{
    std::array<BYTE, 48> secret{};
    ASSERT_EQ(1, RAND_bytes(secret.data(), static_cast<int>(secret.size())));
    struct SCase
    {
        const char* name;
        void (*use)(const std::array<BYTE, 48>&);
    };
    const SCase cases[] = {
        {"memory object grown, shrunk and grown again",
         [](const std::array<BYTE, 48>& s)
         {
             SmartPtr<zbLib::IMemory> memory;
             ASSERT_EQ(BRX_S_OK,
                       zbLib::CreateMemory(s.data(), static_cast<DWORD>(s.size()), memory.GetAddressOf()));
             ASSERT_TRUE(memory->SetSize(1 << 16));
             ASSERT_TRUE(memory->SetSize(8));
             ASSERT_TRUE(memory->SetSize(1 << 18));
             ASSERT_TRUE(zbLib::AssignMemory(memory.Get(), memory->GetData() + 1, 16));
         }},
        {"byte buffer appended to until it moved many times",
         [](const std::array<BYTE, 48>& s)
         {
             zbLib::CByteBuffer buffer;
             for (int i = 0; i < 2000; ++i)
                 ASSERT_TRUE(buffer.Append(s.data(), s.size()));
             ASSERT_TRUE(buffer.Resize(10));
             ASSERT_TRUE(buffer.Write(1 << 16, s.data(), s.size()));
             buffer.Clear();
         }},
        {"byte buffer copied from a view",
         [](const std::array<BYTE, 48>& s)
         {
             zbLib::CByteBuffer buffer;
             buffer.AttachView(s.data(), s.size());
             ASSERT_NE(nullptr, buffer.MutableData());
         }},
        {"stream written and truncated",
         [](const std::array<BYTE, 48>& s)
         {
             SmartPtr<zbLib::MemoryStream> stream;
             ASSERT_EQ(BRX_S_OK, zbLib::CreateMemoryStream(stream.GetAddressOf()));
             for (int i = 0; i < 500; ++i)
                 ASSERT_TRUE(stream->Write(s.data(), static_cast<DWORD>(s.size())));
             ASSERT_TRUE(stream->SetLength(0));
             ASSERT_TRUE(stream->Write(s.data(), static_cast<DWORD>(s.size())));
         }},
    };
    for (const SCase& c : cases)
    {
        Quarantined([&] { c.use(secret); });
        const std::vector<SFinding> findings = FindPieces({{"secret", Bytes(secret.begin(), secret.end())}});
        EXPECT_TRUE(findings.empty()) << c.name << ": " << Describe(findings);
        ReleaseQuarantine();
    }
}
} // namespace
