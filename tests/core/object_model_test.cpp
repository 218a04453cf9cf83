#include "qlmod/class_ids.h"
#include "tests/core/test_objects.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory);
extern "C" DWORD GetObjectCount();

namespace
{
using namespace qltest;

class ObjectModel : public CLiveObjectFixture
{
protected:
    rv::SmartPtr<IBrxFactory> Factory(REFCLSID clsid)
    {
        rv::SmartPtr<IBrxFactory> f;
        EXPECT_EQ(BRX_S_OK, rv::core::GetFactoryFromTable(kTestTable, clsid, f.GetVoidAddressOf()));
        return f;
    }
};

TEST_F(ObjectModel, GetFactoryRefusesNullAndUnservedIdentifiers)
{
    void* sentinel = reinterpret_cast<void*>(0x1234);
    void* out = sentinel;
    EXPECT_EQ(0x80010203u, GetFactory(kThingClsid, &out));
    EXPECT_EQ(sentinel, out) << "the out-parameter keeps its previous value";
    EXPECT_EQ(0x80010203u, GetFactory(qlmod::CLSID_NetworkDiscovery, nullptr));
    EXPECT_EQ(0x80010203u, rv::core::GetFactoryFromTable(kTestTable, kUnbuiltClsid, &out));
    EXPECT_EQ(sentinel, out);
    EXPECT_EQ(0x80010203u, rv::core::GetFactoryFromTable(kTestTable, kThingClsid, nullptr));
}

TEST_F(ObjectModel, EachFactoryCountsAsALiveObject)
{
    const DWORD before = GetObjectCount();
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(BRX_S_OK, rv::core::GetFactoryFromTable(kTestTable, kThingClsid, &a));
    EXPECT_EQ(before + 1, GetObjectCount());
    ASSERT_EQ(BRX_S_OK, rv::core::GetFactoryFromTable(kTestTable, kSingletonClsid, &b));
    EXPECT_EQ(before + 2, GetObjectCount());
    EXPECT_NE(a, b);
    EXPECT_EQ(0u, static_cast<IBrxFactory*>(a)->Release());
    EXPECT_EQ(0u, static_cast<IBrxFactory*>(b)->Release());
    EXPECT_EQ(before, GetObjectCount());
}

TEST_F(ObjectModel, MultiInstanceFactoryAnswersAllThreeIdentifiersWithOnePointer)
{
    auto factory = Factory(kThingClsid);
    void* asBase = nullptr;
    void* asFactory = nullptr;
    void* asFactoryEx = nullptr;
    ASSERT_EQ(BRX_S_OK, factory->QueryInterface(IBrxBase::IID, &asBase));
    ASSERT_EQ(BRX_S_OK, factory->QueryInterface(IBrxFactory::IID, &asFactory));
    ASSERT_EQ(BRX_S_OK, factory->QueryInterface(IBrxFactoryEx::IID, &asFactoryEx));
    EXPECT_EQ(asBase, asFactory);
    EXPECT_EQ(asFactory, asFactoryEx);
    EXPECT_EQ(factory.Get(), asFactory);
    for (void* p : {asBase, asFactory, asFactoryEx})
        static_cast<IBrxBase*>(p)->Release();
    EXPECT_EQ(0x80010203u, factory->QueryInterface(IBrxFactory::IID, nullptr));
}

TEST_F(ObjectModel, SingletonFactoryRefusesTheOwnerForm)
{
    auto factory = Factory(kSingletonClsid);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(BRX_E_NOINTERFACE, factory->QueryInterface(IBrxFactoryEx::IID, &out));
    EXPECT_EQ(nullptr, out);
}

TEST_F(ObjectModel, CreateInstanceGivesOneNewObjectPerCall)
{
    auto factory = Factory(kThingClsid);
    rv::SmartPtr<ITestThing> a, b;
    ASSERT_EQ(BRX_S_OK, factory->CreateInstance(ITestThing::IID, a.GetVoidAddressOf()));
    ASSERT_EQ(BRX_S_OK, factory->CreateInstance(ITestThing::IID, b.GetVoidAddressOf()));
    EXPECT_NE(a.Get(), b.Get());
    EXPECT_EQ(42, a->Value());

    // The other interface of the same object, and back to IBrxBase.
    rv::SmartPtr<ITestOther> other;
    ASSERT_EQ(BRX_S_OK, other.QueryFrom(a.Get(), ITestOther::IID));
    EXPECT_EQ(7, other->Other());
    void* base1 = nullptr;
    void* base2 = nullptr;
    ASSERT_EQ(BRX_S_OK, a->QueryInterface(IBrxBase::IID, &base1));
    ASSERT_EQ(BRX_S_OK, other->QueryInterface(IBrxBase::IID, &base2));
    EXPECT_EQ(base1, base2) << "IBrxBase identifies the object";
    static_cast<IBrxBase*>(base1)->Release();
    static_cast<IBrxBase*>(base2)->Release();
}

TEST_F(ObjectModel, FailedCreationLeavesNothingAlive)
{
    const DWORD before = GetObjectCount();
    {
        auto factory = Factory(kThingClsid);
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(BRX_E_NOINTERFACE, factory->CreateInstance(kUnknownIid, &out));
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(0x80010203u, factory->CreateInstance(ITestThing::IID, nullptr));

        auto failing = Factory(kFailingClsid);
        out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(BRX_E_FAIL, failing->CreateInstance(ITestThing::IID, &out));
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(before + 2, GetObjectCount()) << "only the two factories are alive";
    }
    EXPECT_EQ(before, GetObjectCount());
}

TEST_F(ObjectModel, OwnerHearsOfDestructionOnceAfterTheObjectIsGone)
{
    CTestOwner owner;
    auto factory = Factory(kThingClsid);
    rv::SmartPtr<IBrxFactoryEx> factoryEx;
    ASSERT_EQ(BRX_S_OK, factoryEx.QueryFrom(factory.Get()));
    ITestThing* thing = nullptr;
    ASSERT_EQ(BRX_S_OK,
              factoryEx->CreateInstanceEx(ITestThing::IID, reinterpret_cast<void**>(&thing), &owner));
    EXPECT_TRUE(owner.attachedCalls.empty()) << "an owner given at creation is not told";
    EXPECT_EQ(1, owner.refs.load());
    thing->AddRef();
    thing->Release();
    EXPECT_TRUE(owner.destroyedCalls.empty());

    const int32_t liveWithThing = rv::core::LiveObjectCount().load();
    EXPECT_EQ(0u, thing->Release());
    ASSERT_EQ(1u, owner.destroyedCalls.size());
    EXPECT_EQ(rv::core::ModuleHandle(), owner.destroyedCalls[0]);
    EXPECT_NE(nullptr, owner.destroyedCalls[0]);
    EXPECT_EQ(liveWithThing - 1, owner.liveAtDestroyed[0]) << "the count is already lowered";
    EXPECT_EQ(0, owner.refs.load()) << "the owner is released";
    EXPECT_TRUE(owner.attachedCalls.empty());
}

TEST_F(ObjectModel, SetOwnerAndNotifyCallsSlotTenOnce)
{
    CTestOwner owner;
    auto thing = std::make_unique<CTestThing>();
    thing->AddRef();
    CTestThing* raw = thing.release();
    raw->SetOwnerAndNotify(&owner);
    ASSERT_EQ(1u, owner.attachedCalls.size());
    EXPECT_EQ(rv::core::ModuleHandle(), owner.attachedCalls[0]);
    raw->SetOwner(&owner); // the plain form never notifies
    EXPECT_EQ(1u, owner.attachedCalls.size());
    EXPECT_EQ(&owner, raw->GetOwner());
    raw->SetOwnerAndNotify(nullptr); // no owner, no call
    EXPECT_EQ(1u, owner.attachedCalls.size());
    EXPECT_EQ(0, owner.refs.load());
    raw->Release();
    EXPECT_TRUE(owner.destroyedCalls.empty());
}

TEST_F(ObjectModel, ConcurrentAddRefReleaseDestroysOnce)
{
    const int before = CTestThing::destroyed.load();
    auto made = std::make_unique<CTestThing>();
    made->AddRef();
    CTestThing* thing = made.release();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(
            [thing]
            {
                for (int i = 0; i < 20000; ++i)
                {
                    thing->AddRef();
                    thing->Release();
                }
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(before, CTestThing::destroyed.load());
    EXPECT_EQ(0u, thing->Release());
    EXPECT_EQ(before + 1, CTestThing::destroyed.load());
}

// The shared object exports exactly its two functions and starts with no live objects.
TEST(ModuleExports, LibraryExportsOnlyItsTwoFunctions)
{
    const std::string path = OutDir() + "/libqlmod.so";

    const std::string command = "nm -D --defined-only '" + path + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
    ASSERT_TRUE(pipe);
    std::set<std::string> functions;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr)
    {
        char type = 0;
        char name[400] = {};
        if (std::sscanf(line, "%*s %c %399s", &type, name) == 2 &&
            (type == 'T' || type == 'W' || type == 'i'))
            functions.insert(name);
    }
    EXPECT_EQ((std::set<std::string>{"GetFactory", "GetObjectCount"}), functions);

    std::unique_ptr<void, int (*)(void*)> module(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), &::dlclose);
    ASSERT_TRUE(module) << ::dlerror();
    auto getCount = reinterpret_cast<GetObjectCountFn>(::dlsym(module.get(), "GetObjectCount"));
    auto getFactory = reinterpret_cast<GetFactoryFn>(::dlsym(module.get(), "GetFactory"));
    ASSERT_NE(nullptr, getCount);
    ASSERT_NE(nullptr, getFactory);
    EXPECT_EQ(0u, getCount());
    void* out = nullptr;
    EXPECT_EQ(0x80010203u, getFactory(kUnknownIid, &out));
    EXPECT_EQ(nullptr, out);
}
} // namespace
