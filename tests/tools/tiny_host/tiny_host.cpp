// A small host built against an installed tree alone (its include/ and its common-client
// library): it loads the component by path and pairs two SRP objects of it, then reads the
// default configuration. Prints "ok" and exits 0 when everything worked.
//
//     tiny_host <path of libqlmod.so>
#include "qlmod/class_ids.h"
#include "qlmod/configuration.h"
#include "qlmod/configuration_key.h"
#include "qlmod/default_parameter.h"
#include "qlmod/smart_ptr.h"
#include "qlmod/srp.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

namespace
{
using rv::SmartPtr;

int Fail(const char* what, unsigned code)
{
    std::fprintf(stderr, "tiny_host: %s: 0x%08X\n", what, code);
    return 1;
}

template <class T> BRXRESULT Create(GetFactoryFn getFactory, REFCLSID clsid, SmartPtr<T>& out)
{
    IBrxFactory* factory = nullptr;
    BRXRESULT r = getFactory(clsid, reinterpret_cast<void**>(&factory));
    if (BRX_FAILED(r))
        return r;
    r = factory->CreateInstance(T::IID, out.GetVoidAddressOf());
    factory->Release();
    return r;
}

bool SameBytes(zbLib::IMemory* a, zbLib::IMemory* b)
{
    return a != nullptr && b != nullptr && a->GetSize() == b->GetSize() && a->GetSize() > 0 &&
           std::memcmp(a->GetData(), b->GetData(), a->GetSize()) == 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return Fail("usage: tiny_host <libqlmod.so>", 0);
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        return Fail(dlerror(), 0);
    auto getFactory = reinterpret_cast<GetFactoryFn>(dlsym(module, "GetFactory"));
    auto getObjectCount = reinterpret_cast<GetObjectCountFn>(dlsym(module, "GetObjectCount"));
    if (getFactory == nullptr || getObjectCount == nullptr)
        return Fail("exports missing", 0);
    {
        SmartPtr<ISRP> server;
        SmartPtr<ISRP> client;
        BRXRESULT r = Create(getFactory, qlmod::CLSID_SRP, server);
        if (BRX_FAILED(r) || BRX_FAILED(r = Create(getFactory, qlmod::CLSID_SRP, client)))
            return Fail("SRP object", r);
        HRESULT hr = server->Initialize(rv::discover::kSrpModeServer, 10, L"tiny", L"password", 4);
        if (FAILED(hr) ||
            FAILED(hr = client->Initialize(rv::discover::kSrpModeClient, 10, L"tiny", L"password", 4)))
            return Fail("SRP Initialize", static_cast<unsigned>(hr));
        SmartPtr<zbLib::IMemory> salt, a, b, m1, m2;
        bool ok = false;
        if (FAILED(hr = server->Calculate_B(salt.GetAddressOf(), b.GetAddressOf())) ||
            FAILED(hr = client->Calculate_A(salt.Get(), a.GetAddressOf())) ||
            FAILED(hr = client->Calculate_M1(b.Get(), m1.GetAddressOf())) ||
            FAILED(hr = server->Calculate_M2(a.Get(), m1.Get(), m2.GetAddressOf())) ||
            FAILED(hr = client->Verify(m2.Get(), &ok)) || !ok)
            return Fail("SRP exchange", static_cast<unsigned>(hr));
        SmartPtr<zbLib::KVC> serverAttributes, clientAttributes;
        SmartPtr<zbLib::IMemory> serverKey, clientKey;
        if (FAILED(server->GetAttributes(serverAttributes.GetAddressOf())) ||
            FAILED(client->GetAttributes(clientAttributes.GetAddressOf())) ||
            !serverAttributes->GetObjectAs(rv::discover::kSrpAttrServerSessionKey, zbLib::IMemory::IID,
                                           serverKey.GetVoidAddressOf()) ||
            !clientAttributes->GetObjectAs(rv::discover::kSrpAttrClientSessionKey, zbLib::IMemory::IID,
                                           clientKey.GetVoidAddressOf()) ||
            !SameBytes(serverKey.Get(), clientKey.Get()))
            return Fail("the two sides did not agree on a session key", 0);

        // A collection of the common-client library, made by the host itself.
        SmartPtr<zbLib::KVC> mine;
        if (BRX_FAILED(zbLib::CreateKVC(mine.GetAddressOf())) ||
            !mine->CopyFrom(serverAttributes.Get(), true))
            return Fail("CreateKVC", 0);

        SmartPtr<rv::ql::IConfigurationManager> configurations;
        if (BRX_FAILED(r = Create(getFactory, qlmod::CLSID_ConfigurationManager, configurations)))
            return Fail("configuration manager", r);
        SmartPtr<rv::ql::IConfiguration> defaults;
        SmartPtr<zbLib::KVC> parameters;
        DWORD keySize = 0;
        // A fresh state directory has nothing stored yet, which is the one answer that lets
        // the default configuration be created.
        hr = configurations->LoadConfiguration(rv::ql::eConfig_All);
        if (FAILED(hr) && hr != rv::ql::HRESULT_CONFIG_NOT_STORED)
            return Fail("LoadConfiguration", static_cast<unsigned>(hr));
        if (FAILED(
                hr = configurations->CreateConfiguration(rv::ql::eConfig_Default, defaults.GetAddressOf())) ||
            FAILED(hr = defaults->GetData(parameters.GetAddressOf())) ||
            !parameters->GetDWORD(rv::ql::eParam_KeySize, &keySize) || keySize < 1024)
            return Fail("default configuration", static_cast<unsigned>(hr));
    }
    if (getObjectCount() != 0)
        return Fail("objects left alive", getObjectCount());
    dlclose(module);
    std::printf("ok\n");
    return 0;
}
