/*
 * Builds the inputs of the credential tests and turns their outputs into plain bytes or OpenSSL
 * structures. KeyMaterial sits at the centre: it generates a key pair once per size, keeps the two
 * encodings, and MakeKeyPair rebuilds a new pair object from them on each call, which MakeRequest
 * can then sign with. Most helpers record a failed step with a non-fatal expectation and return
 * what they have, so callers must still check for null or empty results. Managers come from the
 * module's factory.
 */
#include "tests/cred/cred_test_support.h"

#include "config/configuration_key.h"
#include "cred/asym_key.h"
#include "cred/asym_key_pair.h"
#include "cred/certificate_signing_request.h"
#include "cred/credential_key.h"
#include "cred/credential_parameters.h"
#include "qlmod/class_ids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>

namespace credtest
{
using namespace rv::ql::cred;

// Must stay the text form of the bytes in TestMachineId, because the tests compare certificate
// subjects with it.
const char kTestMachineIdText[] = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";

rv::SmartPtr<zbLib::IMemory> MakeMemory(const Bytes& bytes)
{
    rv::SmartPtr<zbLib::IMemory> memory;
    EXPECT_TRUE(BRX_SUCCEEDED(
        zbLib::CreateMemory(bytes.data(), static_cast<DWORD>(bytes.size()), memory.GetAddressOf())));
    return memory;
}

rv::SmartPtr<zbLib::IMemory> MakeMemory(const std::string& text)
{
    return MakeMemory(Bytes(text.begin(), text.end()));
}

Bytes ToBytes(zbLib::IMemory* memory)
{
    if (memory == nullptr || memory->GetData() == nullptr)
        return {};
    return Bytes(memory->GetData(), memory->GetData() + memory->GetSize());
}

// Data1 0A1B2C3D is stored as 3D 2C 1B 0A and Data2 4E5F as 5F 4E, while the last eight bytes read
// as in the text.
Bytes TestMachineId()
{
    // Data1..Data3 little-endian, then Data4 in order.
    return {0x3D, 0x2C, 0x1B, 0x0A, 0x5F, 0x4E, 0x71, 0x60, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9};
}

// Values other than key size and digest type keep the defaults of CCredentialParameters. The
// creation time is fixed at 14 May 2012, 09:15:30, and the certificate tests expect exactly that
// start.
rv::SmartPtr<zbLib::KVC> MakeParameters(DWORD keySize, BYTE digestType)
{
    rv::SmartPtr<zbLib::KVC> kvc;
    EXPECT_TRUE(BRX_SUCCEEDED(zbLib::CreateKVC(kvc.GetAddressOf())));
    CCredentialParameters parameters;
    parameters.keySize = keySize;
    parameters.digestAlgorithmType = digestType;
    EXPECT_TRUE(parameters.WriteTo(kvc.Get()));
    const Bytes id = TestMachineId();
    EXPECT_TRUE(kvc->SetMemory(eCred_MachineID, id.data(), static_cast<DWORD>(id.size())));
    SYSTEMTIME created{};
    created.wYear = 2012;
    created.wMonth = 5;
    created.wDay = 14;
    created.wHour = 9;
    created.wMinute = 15;
    created.wSecond = 30;
    EXPECT_TRUE(kvc->SetSystemTime(eCred_CreationTime, created));
    return kvc;
}

// The returned reference stays valid while other sizes are added, because a std::map does not move
// its elements.
const CKeyMaterial& KeyMaterial(DWORD keySize)
{
    static std::mutex lock;
    static std::map<DWORD, CKeyMaterial> cache;
    // Held during generation too, so two threads that ask for the same new size cannot both
    // generate it.
    std::scoped_lock guard(lock);
    auto found = cache.find(keySize);
    if (found != cache.end())
        return found->second;
    CKeyMaterial material;
    rv::SmartPtr<IAsymKeyPair> pair;
    EXPECT_TRUE(CAsymKeyPair::CreateInstance(pair.GetAddressOf()));
    rv::SmartPtr<zbLib::KVC> parameters = MakeParameters(keySize, 2);
    EXPECT_EQ(S_OK, pair->Create(parameters.Get()));
    for (DWORD type : {DWORD{eKeyType_Private}, DWORD{eKeyType_Public}})
    {
        rv::SmartPtr<IAsymKey> key;
        EXPECT_EQ(S_OK, pair->GetKey(type, key.GetAddressOf()));
        rv::SmartPtr<zbLib::IMemory> data;
        EXPECT_EQ(S_OK, key->GetRawData(eStorage_BER, data.GetAddressOf()));
        (type == eKeyType_Private ? material.privateKeyInfo : material.publicKeyInfo) = ToBytes(data.Get());
    }
    return cache.emplace(keySize, std::move(material)).first->second;
}

// The pair and its key objects are new on each call; only the encodings are shared.
rv::SmartPtr<IAsymKeyPair> MakeKeyPair(DWORD keySize)
{
    const CKeyMaterial& material = KeyMaterial(keySize);
    rv::SmartPtr<IAsymKeyPair> pair;
    EXPECT_TRUE(CAsymKeyPair::CreateInstance(pair.GetAddressOf()));
    for (DWORD type : {DWORD{eKeyType_Private}, DWORD{eKeyType_Public}})
    {
        rv::SmartPtr<IAsymKey> key;
        EXPECT_TRUE(CAsymKey::CreateInstance(key.GetAddressOf()));
        auto data = MakeMemory(type == eKeyType_Private ? material.privateKeyInfo : material.publicKeyInfo);
        EXPECT_EQ(S_OK, key->SetRawData(type, eStorage_BER, data.Get()));
        EXPECT_EQ(S_OK, pair->SetKey(type, key.Get()));
    }
    return pair;
}

rv::SmartPtr<ICertificateSigningRequest> MakeRequest(zbLib::KVC* parameters, IAsymKeyPair* pair)
{
    rv::SmartPtr<ICertificateSigningRequest> request;
    EXPECT_TRUE(CCertificateSigningRequest::CreateInstance(request.GetAddressOf()));
    EXPECT_EQ(S_OK, request->Create(parameters, pair));
    return request;
}

X509Ptr ParseCertificate(const Bytes& der)
{
    const unsigned char* p = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // The parser moves p past what it read. Bytes left over mean that the input was more than one
    // certificate, so the result is dropped. After a failed parse there is nothing to drop and
    // reset does no harm.
    if (p != der.data() + der.size())
        certificate.reset();
    return certificate;
}

X509ReqPtr ParseRequest(const Bytes& der)
{
    const unsigned char* p = der.data();
    X509ReqPtr request(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (p != der.data() + der.size())
        request.reset();
    return request;
}
rv::SmartPtr<ICredentialManager> NewManager()
{
    return CreateThroughFactory<ICredentialManager>(qlmod::CLSID_CredentialManager);
}

rv::SmartPtr<rv::ql::IConfigurationManager> ConfigurationManager()
{
    return CreateThroughFactory<rv::ql::IConfigurationManager>(qlmod::CLSID_ConfigurationManager);
}

// Has to run before a credential can be created. True needs both a success code and a
// configuration object.
bool CreateDefaultConfiguration()
{
    auto configurations = ConfigurationManager();
    if (!configurations)
        return false;
    configurations->LoadConfiguration(rv::ql::eConfig_All); // nothing stored yet: fails
    rv::SmartPtr<rv::ql::IConfiguration> defaults;
    return SUCCEEDED(configurations->CreateConfiguration(rv::ql::eConfig_Default, defaults.GetAddressOf())) &&
           defaults;
}
} // namespace credtest
