// Small classes of the object model, used only by the tests.
#pragma once

#include "core/class_factory.h"
#include "core/class_table.h"
#include "core/singleton.h"

#include <atomic>
#include <vector>

namespace qltest
{
struct ITestThing : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("6B0E3C71-2F0A-4A8E-9E41-0C4D2A7B9F10");
    using Base = IBrxBase;
    virtual int Value() = 0;
};

struct ITestOther : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("0E5C1D62-7B3F-4C28-8A90-3F6E2B1C4D75");
    using Base = IBrxBase;
    virtual int Other() = 0;
};

constexpr GUID kUnknownIid = win::MakeGuid("11111111-2222-3333-4444-555555555555");

class CTestThing : public rv::CObjectImpl<rv::CObjectBase, ITestThing, ITestOther>
{
public:
    int Value() override { return 42; }
    int Other() override { return 7; }
    static inline std::atomic<int> destroyed{0};
    ~CTestThing() override { ++destroyed; }
};

// FinalConstruct fails: the factory must destroy it at once.
class CFailingThing : public rv::CObjectImpl<rv::CObjectBase, ITestThing>
{
public:
    BRXRESULT FinalConstruct() override { return BRX_E_FAIL; }
    int Value() override { return 0; }
};

class CTestSingleton : public rv::CObjectImpl<rv::IBrxBaseSingletonImpl<CTestSingleton>, ITestThing>
{
public:
    static rv::CSingletonSlot& SingletonSlot()
    {
        static rv::CSingletonSlot slot;
        return slot;
    }
    int Value() override { return 99; }
};

// A host's owner that records what it is told.
class CTestOwner final : public IObjectOwner
{
public:
    BRXRESULT QueryInterface(REFIID, void** ppv) override
    {
        if (ppv != nullptr)
            *ppv = nullptr;
        return BRX_E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG Release() override { return static_cast<ULONG>(--refs); }
    BRXRESULT HostSlot3() override { return BRX_E_NOTIMPL; }
    BRXRESULT HostSlot4() override { return BRX_E_NOTIMPL; }
    BRXRESULT HostSlot5() override { return BRX_E_NOTIMPL; }
    BRXRESULT HostSlot6() override { return BRX_E_NOTIMPL; }
    BRXRESULT HostSlot7() override { return BRX_E_NOTIMPL; }
    BRXRESULT HostSlot8() override { return BRX_E_NOTIMPL; }
    BRXRESULT OnOwnedObjectDestroyed(HMODULE module) override
    {
        destroyedCalls.push_back(module);
        liveAtDestroyed.push_back(rv::core::LiveObjectCount().load());
        return BRX_S_OK;
    }
    BRXRESULT OnOwnedObjectAttached(HMODULE module) override
    {
        attachedCalls.push_back(module);
        return BRX_S_OK;
    }

    std::atomic<int> refs{0};
    std::vector<HMODULE> destroyedCalls;
    std::vector<int32_t> liveAtDestroyed;
    std::vector<HMODULE> attachedCalls;
};

constexpr GUID kThingClsid = win::MakeGuid("A0000000-0000-0000-0000-000000000001");
constexpr GUID kSingletonClsid = win::MakeGuid("A0000000-0000-0000-0000-000000000002");
constexpr GUID kFailingClsid = win::MakeGuid("A0000000-0000-0000-0000-000000000003");
constexpr GUID kUnbuiltClsid = win::MakeGuid("A0000000-0000-0000-0000-000000000004");

inline constexpr rv::core::ClassRow kTestTable[] = {
    {kThingClsid, &rv::CreateClassFactory<rv::CMultiInstanceFactory<CTestThing>>},
    {kSingletonClsid, &rv::CreateClassFactory<rv::CSingletonFactory<CTestSingleton>>},
    {kFailingClsid, &rv::CreateClassFactory<rv::CMultiInstanceFactory<CFailingThing>>},
    {kUnbuiltClsid, nullptr},
};
} // namespace qltest
