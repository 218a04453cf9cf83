// A trust verifier whose answers the test sets through the environment:
// QLTEST_VERIFIER_VERSION (answer of QueryVersion) and QLTEST_VERIFIER_VERDICT (of Verify).
#include "core/class_factory.h"
#include "core/module_state.h"
#include "qlmod/trust_verifier.h"

#include <cstdlib>

QL_DEFINE_MODULE_STATE("test_verifier")

namespace
{
DWORD FromEnvironment(const char* name, DWORD fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? static_cast<DWORD>(std::strtoul(value, nullptr, 10)) : fallback;
}

class CTestVerifier final : public rv::CObjectImpl<rv::CObjectBase, ITrustVerifier, ITrustVerification>
{
public:
    BRXRESULT Initialize(DWORD) override { return BRX_S_OK; }
    DWORD QueryVersion(DWORD requested) override
    {
        return FromEnvironment("QLTEST_VERIFIER_VERSION", requested);
    }
    DWORD GetLastVerifyError() override { return 0; }
    DWORD Verify(const wchar_t*, DWORD) override
    {
        return FromEnvironment("QLTEST_VERIFIER_VERDICT", zbVrTrst::TRUST_ACCEPTED);
    }
};
} // namespace

extern "C" __attribute__((visibility("default"))) DWORD GetObjectCount()
{
    return static_cast<DWORD>(rv::core::LiveObjectCount().load());
}

extern "C" __attribute__((visibility("default"))) BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory)
{
    if (ppFactory == nullptr)
        return BRX_E_INVALIDARG;
    *ppFactory = nullptr;
    if (clsid != zbVrTrst::CLSID_TrustVerifier)
        return BRX_E_INVALIDARG;
    return rv::CreateClassFactory<rv::CMultiInstanceFactory<CTestVerifier>>(ppFactory);
}
