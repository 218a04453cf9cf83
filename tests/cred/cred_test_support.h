// Helpers of the credential tests: memory objects from bytes, parameter collections, and
// key pairs. Key generation is slow, so each key size is generated once per run and later
// pairs are rebuilt from its encodings.
#pragma once

#include "qlmod/configuration.h"
#include "qlmod/credential.h"
#include "qlmod/credential_manager.h"
#include "qlmod/smart_ptr.h"
#include "tests/support/live_object_fixture.h"

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

extern "C" BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory);

namespace credtest
{
using Bytes = std::vector<BYTE>;

rv::SmartPtr<zbLib::IMemory> MakeMemory(const Bytes& bytes);
rv::SmartPtr<zbLib::IMemory> MakeMemory(const std::string& text);
Bytes ToBytes(zbLib::IMemory* memory);

// A working collection: the four key parameters, a machine identifier and a creation time.
rv::SmartPtr<zbLib::KVC> MakeParameters(DWORD keySize, BYTE digestType);
// A fixed machine identifier (its GUID text is "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}").
Bytes TestMachineId();
extern const char kTestMachineIdText[];

// The PKCS #8 and SubjectPublicKeyInfo encodings of a key of keySize bits, made once.
struct CKeyMaterial
{
    Bytes privateKeyInfo;
    Bytes publicKeyInfo;
};
const CKeyMaterial& KeyMaterial(DWORD keySize);

// A key pair holding the cached keys of keySize bits.
rv::SmartPtr<rv::ql::cred::IAsymKeyPair> MakeKeyPair(DWORD keySize);
// A request over the pair, built from parameters.
rv::SmartPtr<rv::ql::cred::ICertificateSigningRequest> MakeRequest(zbLib::KVC* parameters,
                                                                   rv::ql::cred::IAsymKeyPair* pair);

struct CX509Free
{
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, CX509Free>;
using X509ReqPtr = std::unique_ptr<X509_REQ, CX509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, CX509Free>;

// A new object of a class the module serves, through GetFactory as a host gets it.
template <class T> rv::SmartPtr<T> CreateThroughFactory(REFCLSID clsid)
{
    rv::SmartPtr<IBrxFactory> factory;
    rv::SmartPtr<T> object;
    if (BRX_SUCCEEDED(GetFactory(clsid, factory.GetVoidAddressOf())) && factory)
        factory->CreateInstance(T::IID, object.GetVoidAddressOf());
    return object;
}

// The credential manager and the configuration manager through GetFactory.
rv::SmartPtr<rv::ql::cred::ICredentialManager> NewManager();
rv::SmartPtr<rv::ql::IConfigurationManager> ConfigurationManager();
// Configuration 1, as the initial setup makes it before the credential.
bool CreateDefaultConfiguration();

// Strict DER parses (all bytes consumed), NULL when the bytes are not one.
X509Ptr ParseCertificate(const Bytes& der);
X509ReqPtr ParseRequest(const Bytes& der);

// The base of every fixture of these tests.
class CCredFixture : public qltest::CLiveObjectFixture
{
};
} // namespace credtest
