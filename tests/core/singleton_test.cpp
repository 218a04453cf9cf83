#include "core/live_object_counter.h"
#include "tests/core/test_objects.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace
{
using namespace qltest;

class Singleton : public CLiveObjectFixture
{
};

TEST_F(Singleton, InstanceIsSharedAndLivesAsLongAsItIsHeld)
{
    CTestSingleton* first = CTestSingleton::Instance();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(1u, m_trace->Count("IBrxBaseSingletonImpl::Instance(): Creating new instance.", kInfo));
    CTestSingleton* second = CTestSingleton::Instance();
    EXPECT_EQ(first, second);
    EXPECT_EQ(1u, m_trace->Count("Creating new instance."));
    EXPECT_EQ(3u, first->AddRef()) << "two Instance() references and this one";
    EXPECT_EQ(2u, first->Release());
    EXPECT_EQ(1u, second->Release());
    EXPECT_EQ(0u, m_trace->Count("Resetting singleton pointer"));
    EXPECT_EQ(0u, first->Release());
    EXPECT_EQ(
        1u, m_trace->Count("IBrxBaseSingletonImpl::Release(): Resetting singleton pointer to NULL.", kInfo));
    EXPECT_EQ(nullptr, CTestSingleton::SingletonSlot().instance);

    CTestSingleton* fresh = CTestSingleton::Instance();
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(2u, m_trace->Count("Creating new instance."));
    EXPECT_EQ(0u, fresh->Release());
}

TEST_F(Singleton, ThroughItsFactory)
{
    void* f = nullptr;
    ASSERT_EQ(BRX_S_OK, rv::core::GetFactoryFromTable(kTestTable, kSingletonClsid, &f));
    rv::SmartPtr<IBrxFactory> factory;
    factory.Attach(static_cast<IBrxFactory*>(f));
    rv::SmartPtr<ITestThing> a, b;
    ASSERT_EQ(BRX_S_OK, factory->CreateInstance(ITestThing::IID, a.GetVoidAddressOf()));
    ASSERT_EQ(BRX_S_OK, factory->CreateInstance(ITestThing::IID, b.GetVoidAddressOf()));
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(99, a->Value());
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(BRX_E_NOINTERFACE, factory->CreateInstance(kUnknownIid, &out));
    EXPECT_EQ(nullptr, out);
}

// A second object of a singleton class (as a factory-made gatekeeper is) must not clear
// the shared instance's pointer when it goes.
TEST_F(Singleton, AnotherInstanceOfTheClassLeavesTheSharedOneAlone)
{
    CTestSingleton* shared = CTestSingleton::Instance();
    ASSERT_NE(nullptr, shared);
    void* f = nullptr;
    ASSERT_EQ(BRX_S_OK, rv::CreateClassFactory<rv::CMultiInstanceFactory<CTestSingleton>>(&f));
    rv::SmartPtr<IBrxFactoryEx> factory;
    factory.Attach(static_cast<IBrxFactoryEx*>(f));
    ITestThing* separate = nullptr;
    ASSERT_EQ(BRX_S_OK, factory->CreateInstance(ITestThing::IID, reinterpret_cast<void**>(&separate)));
    EXPECT_NE(static_cast<ITestThing*>(shared), separate);
    EXPECT_EQ(0u, separate->Release());
    EXPECT_EQ(shared, CTestSingleton::SingletonSlot().instance);
    EXPECT_EQ(0u, m_trace->Count("Resetting singleton pointer"));
    CTestSingleton* again = CTestSingleton::Instance();
    EXPECT_EQ(shared, again);
    again->Release();
    EXPECT_EQ(0u, shared->Release());
}

TEST_F(Singleton, ConcurrentInstanceAndReleaseKeepOneInstanceAtATime)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(
            []
            {
                for (int i = 0; i < 2000; ++i)
                {
                    CTestSingleton* s = CTestSingleton::Instance();
                    ASSERT_NE(nullptr, s);
                    EXPECT_EQ(99, s->Value());
                    s->Release();
                }
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(nullptr, CTestSingleton::SingletonSlot().instance);
}

class CCounted
{
public:
    rv::CLiveObjectCounter<CCounted> m_liveCounter;
};

TEST_F(Singleton, LiveObjectCounterNumbersAndTracesInstances)
{
    const int32_t made = rv::CLiveObjectCounter<CCounted>::Made();
    {
        auto a = std::make_unique<CCounted>();
        auto b = std::make_unique<CCounted>();
        EXPECT_EQ(made + 1, a->m_liveCounter.Serial());
        EXPECT_EQ(made + 2, b->m_liveCounter.Serial());
        EXPECT_EQ(2, rv::CLiveObjectCounter<CCounted>::Alive());
        const std::string expected =
            "\t\t+++ class (anonymous namespace)::CCounted (# " + std::to_string(made + 2) + ") - 2 alive";
        EXPECT_EQ(1u, m_trace->Count(expected, kInfo)) << "line: " << m_trace->Lines().back().text;
    }
    EXPECT_EQ(0, rv::CLiveObjectCounter<CCounted>::Alive());
    EXPECT_EQ(1u, m_trace->Count("\t\t--- class (anonymous namespace)::CCounted (# " +
                                 std::to_string(made + 1) + ") - 0 alive"));
    auto c = std::make_unique<CCounted>();
    EXPECT_EQ(made + 3, c->m_liveCounter.Serial()) << "serial numbers keep growing";
}
} // namespace
