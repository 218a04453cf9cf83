#include "tests/core/test_objects.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
using namespace qltest;

// Counts references by hand so that every change is visible.
class CCountingThing final : public ITestThing
{
public:
    BRXRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr)
            return BRX_E_INVALIDARG;
        *ppv = nullptr;
        if (iid != ITestThing::IID && iid != IBrxBase::IID)
            return BRX_E_NOINTERFACE;
        *ppv = static_cast<ITestThing*>(this);
        AddRef();
        return BRX_S_OK;
    }
    ULONG AddRef() override
    {
        ++addRefs;
        return static_cast<ULONG>(++refs);
    }
    ULONG Release() override
    {
        ++releases;
        if (refs <= 0)
            ++overReleased;
        return static_cast<ULONG>(--refs);
    }
    int Value() override { return 1; }

    int refs = 1;
    int addRefs = 0;
    int releases = 0;
    int overReleased = 0;
};

TEST(SmartPtr, AssignOfTheHeldPointerChangesNoCount)
{
    CCountingThing t;
    rv::SmartPtr<ITestThing> p(&t);
    EXPECT_EQ(2, t.refs);
    p.SmartPtrAssign(&t);
    p = &t;
    EXPECT_EQ(1, t.addRefs);
    EXPECT_EQ(0, t.releases);
    p = p; // self copy-assignment
    EXPECT_EQ(2, t.refs);
    p.SmartPtrRelease();
    EXPECT_EQ(1, t.refs);
    EXPECT_EQ(nullptr, p.Get());
}

TEST(SmartPtr, AssignTakesTheNewBeforeReleasingTheOld)
{
    CCountingThing a, b;
    rv::SmartPtr<ITestThing> p(&a);
    p = &b;
    EXPECT_EQ(1, a.refs);
    EXPECT_EQ(2, b.refs);
    p = nullptr;
    EXPECT_EQ(1, b.refs);
}

TEST(SmartPtr, AttachOfTheHeldPointerReleasesTheSurplus)
{
    CCountingThing t;
    rv::SmartPtr<ITestThing> p(&t); // refs 2
    t.AddRef();                     // the caller's reference to hand over: refs 3
    p.Attach(&t);
    EXPECT_EQ(2, t.refs) << "one reference for the holder, one for the original owner";
    CCountingThing other;
    other.AddRef(); // refs 2: one to hand over
    p.Attach(&other);
    EXPECT_EQ(1, t.refs);
    EXPECT_EQ(2, other.refs);
    ITestThing* detached = p.Detach();
    EXPECT_EQ(&other, detached);
    EXPECT_EQ(2, other.refs);
    detached->Release();
}

TEST(SmartPtr, QueryFromTheHeldObjectNeverTouchesItAfterRelease)
{
    CCountingThing t;
    rv::SmartPtr<ITestThing> p(&t);
    t.Release(); // now only p holds t: refs 1
    ASSERT_EQ(1, t.refs);
    EXPECT_EQ(BRX_S_OK, p.QueryFrom(p.Get()));
    EXPECT_EQ(&t, p.Get());
    EXPECT_EQ(1, t.refs);
    EXPECT_EQ(0, t.overReleased);
    p.Detach();
}

TEST(SmartPtr, QueryFromASourceThatDoesNotAnswerLeavesNull)
{
    CCountingThing a;
    rv::SmartPtr<ITestThing> p(&a);
    CCountingThing b;
    EXPECT_EQ(BRX_E_NOINTERFACE, p.QueryFrom(&b, kUnknownIid));
    EXPECT_EQ(nullptr, p.Get());
    EXPECT_EQ(1, a.refs);
    EXPECT_EQ(BRX_E_NOINTERFACE, p.QueryFrom(nullptr));
}

TEST(SmartPtr, MovesAndCopiesKeepCountsRight)
{
    CCountingThing t;
    {
        rv::SmartPtr<ITestThing> a(&t);
        rv::SmartPtr<ITestThing> b(a);
        EXPECT_EQ(3, t.refs);
        rv::SmartPtr<ITestThing> c(std::move(a));
        EXPECT_EQ(3, t.refs);
        EXPECT_EQ(nullptr, a.Get());
        b = std::move(c);
        EXPECT_EQ(2, t.refs);
        ITestThing** slot = b.GetAddressOf();
        EXPECT_EQ(1, t.refs) << "GetAddressOf empties the holder first";
        EXPECT_EQ(nullptr, *slot);
    }
    EXPECT_EQ(1, t.refs);
    EXPECT_EQ(0, t.overReleased);
}
} // namespace
