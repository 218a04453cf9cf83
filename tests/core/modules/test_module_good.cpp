// A well-formed module with one class.
#include "core/class_factory.h"
#include "core/module_state.h"
#include "tests/core/modules/test_module_api.h"

QL_DEFINE_MODULE_STATE("test_module_good")

namespace
{
class CTestThing final : public rv::CObjectImpl<rv::CObjectBase, ITestThing>
{
public:
    DWORD GetValue() override { return 42; }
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
    if (clsid != qltest::kTestThingClsid)
        return BRX_E_INVALIDARG;
    return rv::CreateClassFactory<rv::CMultiInstanceFactory<CTestThing>>(ppFactory);
}
