#include "core/kvc_access.h"
#include "core/sync_key_value_collection.h"
#include "platform/zblib/lib_object.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace
{
using rv::SmartPtr;
using zbLib::KVC;

class TypedGetters : public qltest::CLiveObjectFixture, public ::testing::WithParamInterface<bool>
{
protected:
    // The getters behave the same on the library's collection and on the locked one.
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        if (GetParam())
            ASSERT_EQ(BRX_S_OK, rv::CSyncKeyValueCollection::CreateInstance(m_kvc.GetAddressOf()));
        else
            ASSERT_EQ(BRX_S_OK, zbLib::CreateKVC(m_kvc.GetAddressOf()));
    }
    void TearDown() override
    {
        m_kvc.SmartPtrRelease();
        CLiveObjectFixture::TearDown();
    }
    SmartPtr<KVC> m_kvc;
};

// Each getter on an absent key, on its own type, and on a key of another type.
TEST_P(TypedGetters, AbsentPresentAndOtherType)
{
    KVC* k = m_kvc.Get();
    const GUID guid = win::MakeGuid("31324564-3B13-4533-8999-33990688F5A9");
    const SYSTEMTIME st{2024, 1, 1, 1, 0, 0, 0, 1};
    ASSERT_TRUE(k->SetByte(1, 0x12));
    ASSERT_TRUE(k->SetWord(2, 0x1234));
    ASSERT_TRUE(k->SetDWORD(3, 0x12345678));
    ASSERT_TRUE(k->SetBool(4, true));
    ASSERT_TRUE(k->SetQword(5, 0x123456789ull));
    ASSERT_TRUE(k->SetGUID(6, guid));
    ASSERT_TRUE(k->SetSystemTime(7, st));
    ASSERT_TRUE(k->SetInt(8, 3)); // another type of the same width as a DWORD

    BYTE b = 0xEE;
    EXPECT_FALSE(rv::KvcGetByte(k, 100, &b));
    EXPECT_FALSE(rv::KvcGetByte(k, 2, &b));
    EXPECT_EQ(0xEE, b);
    EXPECT_TRUE(rv::KvcGetByte(k, 1, &b));
    EXPECT_EQ(0x12, b);

    WORD w = 0xEEEE;
    EXPECT_FALSE(rv::KvcGetWord(k, 100, &w));
    EXPECT_FALSE(rv::KvcGetWord(k, 1, &w));
    EXPECT_EQ(0xEEEE, w);
    EXPECT_TRUE(rv::KvcGetWord(k, 2, &w));
    EXPECT_EQ(0x1234, w);

    DWORD d = 0xEEEEEEEE;
    EXPECT_FALSE(rv::KvcGetDword(k, 100, &d));
    EXPECT_FALSE(rv::KvcGetDword(k, 8, &d));
    EXPECT_EQ(0xEEEEEEEEu, d);
    EXPECT_TRUE(rv::KvcGetDword(k, 3, &d));
    EXPECT_EQ(0x12345678u, d);

    bool flag = false;
    EXPECT_FALSE(rv::KvcGetBool(k, 100, &flag));
    EXPECT_FALSE(rv::KvcGetBool(k, 1, &flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(rv::KvcGetBool(k, 4, &flag));
    EXPECT_TRUE(flag);

    QWORD q = 7;
    EXPECT_FALSE(rv::KvcGetQword(k, 100, &q));
    EXPECT_FALSE(rv::KvcGetQword(k, 3, &q));
    EXPECT_EQ(7u, q);
    EXPECT_TRUE(rv::KvcGetQword(k, 5, &q));
    EXPECT_EQ(0x123456789ull, q);

    GUID g{};
    EXPECT_FALSE(rv::KvcGetGUID(k, 100, &g));
    EXPECT_FALSE(rv::KvcGetGUID(k, 7, &g));
    EXPECT_EQ(GUID{}, g);
    EXPECT_TRUE(rv::KvcGetGUID(k, 6, &g));
    EXPECT_EQ(guid, g);

    SYSTEMTIME t{};
    EXPECT_FALSE(rv::KvcGetSystemTime(k, 100, &t));
    EXPECT_FALSE(rv::KvcGetSystemTime(k, 6, &t));
    EXPECT_EQ(0, t.wYear);
    EXPECT_TRUE(rv::KvcGetSystemTime(k, 7, &t));
    EXPECT_EQ(0, std::memcmp(&st, &t, sizeof t));

    EXPECT_FALSE(rv::KvcGetDword(nullptr, 3, &d));
}

TEST_P(TypedGetters, ObjectGettersAskForTheirInterface)
{
    KVC* k = m_kvc.Get();
    ASSERT_TRUE(k->SetMemory(1, "abc", 3));
    ASSERT_TRUE(k->SetStringW(2, L"text"));
    ASSERT_TRUE(k->SetDWORD(3, 1));

    SmartPtr<zbLib::IMemory> memory;
    ASSERT_TRUE(rv::KvcGetMemory(k, 1, memory.GetAddressOf()));
    EXPECT_EQ(3u, memory->GetSize());
    // A key holding a string is not a memory object: the out-parameter ends NULL.
    EXPECT_FALSE(rv::KvcGetMemory(k, 2, memory.GetAddressOf()));
    EXPECT_FALSE(memory);
    EXPECT_FALSE(rv::KvcGetMemory(k, 3, memory.GetAddressOf()));
    EXPECT_FALSE(rv::KvcGetMemory(k, 100, memory.GetAddressOf()));
    EXPECT_FALSE(rv::KvcGetMemory(k, 1, nullptr));

    SmartPtr<zbLib::IString> string;
    ASSERT_TRUE(rv::KvcGetString(k, 2, string.GetAddressOf()));
    EXPECT_STREQ(L"text", string->GetStringW());
    SmartPtr<zbLib::IVC> list;
    EXPECT_FALSE(rv::KvcGetIVC(k, 2, list.GetAddressOf()));
    SmartPtr<zbLib::IVC> fresh;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateIVC(fresh.GetAddressOf()));
    ASSERT_TRUE(k->SetObject(4, fresh.Get()));
    ASSERT_TRUE(rv::KvcGetIVC(k, 4, list.GetAddressOf()));
    EXPECT_EQ(fresh.Get(), list.Get());
}

INSTANTIATE_TEST_SUITE_P(Collections, TypedGetters, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Locked" : "Library"; });

class SyncKeyValueCollection : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        m_libraryAtStart = zbLib::LibraryObjectCount().load();
        ASSERT_EQ(BRX_S_OK, rv::CSyncKeyValueCollection::CreateInstance(m_kvc.GetAddressOf()));
    }
    void TearDown() override
    {
        m_kvc.SmartPtrRelease();
        EXPECT_EQ(m_libraryAtStart, zbLib::LibraryObjectCount().load());
        CLiveObjectFixture::TearDown();
    }
    bool HasInner() const { return zbLib::LibraryObjectCount().load() > m_libraryAtStart; }

    SmartPtr<KVC> m_kvc;
    int32_t m_libraryAtStart = 0;
};

TEST_F(SyncKeyValueCollection, ReadersBeforeTheFirstWriteAnswerEmptyAndCreateNothing)
{
    KVC* k = m_kvc.Get();
    DWORD d = 5, key = 5, type = 5;
    BYTE b = 5;
    bool flag = true;
    QWORD q = 5;
    GUID g{5, 0, 0, {}};
    IBrxBase* object = reinterpret_cast<IBrxBase*>(0x1);
    EXPECT_EQ(0u, k->GetCount());
    EXPECT_FALSE(k->Exists(1));
    EXPECT_EQ(0u, k->GetValueType(1));
    EXPECT_FALSE(k->Remove(1));
    EXPECT_FALSE(k->Clear());
    EXPECT_FALSE(k->IsEmpty());
    EXPECT_FALSE(k->GetDWORD(1, &d));
    EXPECT_FALSE(k->GetByte(1, &b));
    EXPECT_FALSE(k->GetBool(1, &flag));
    EXPECT_FALSE(k->GetQword(1, &q));
    EXPECT_FALSE(k->GetGUID(1, &g));
    EXPECT_FALSE(k->GetObject(1, &object));
    EXPECT_FALSE(k->GetEntryAt(0, &key, &type));
    EXPECT_FALSE(k->CopyTo(nullptr, true));
    EXPECT_EQ(5u, d);
    EXPECT_EQ(5, b);
    EXPECT_TRUE(flag);
    EXPECT_EQ(5u, q);
    EXPECT_EQ(5u, g.Data1);
    EXPECT_EQ(reinterpret_cast<IBrxBase*>(0x1), object);
    EXPECT_EQ(5u, key);
    EXPECT_FALSE(HasInner());
}

TEST_F(SyncKeyValueCollection, FirstWriteCreatesTheInnerCollection)
{
    ASSERT_TRUE(m_kvc->SetDWORD(9, 90));
    EXPECT_TRUE(HasInner());
    EXPECT_TRUE(m_kvc->Exists(9));
    DWORD d = 0;
    EXPECT_TRUE(m_kvc->GetDWORD(9, &d));
    EXPECT_EQ(90u, d);
    EXPECT_TRUE(m_kvc->Remove(9));
    EXPECT_FALSE(m_kvc->Remove(9));
    EXPECT_TRUE(m_kvc->IsEmpty());
}

TEST_F(SyncKeyValueCollection, AnswersItsInterfacesWithTheObjectModelCodes)
{
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(BRX_E_NOINTERFACE, m_kvc->QueryInterface(zbLib::IVC::IID, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(BRX_E_INVALIDARG, m_kvc->QueryInterface(KVC::IID, nullptr));
    ASSERT_EQ(BRX_S_OK, m_kvc->QueryInterface(IBrxBase::IID, &p));
    EXPECT_EQ(static_cast<IBrxBase*>(m_kvc.Get()), p);
    static_cast<IBrxBase*>(p)->Release();
}

TEST_F(SyncKeyValueCollection, TwoThreadsWritingAndReadingLoseNothing)
{
    constexpr DWORD kPerThread = 2000;
    auto writer = [this](DWORD base)
    {
        for (DWORD i = 0; i < kPerThread; ++i)
        {
            EXPECT_TRUE(m_kvc->SetDWORD(base + i, base + i));
            DWORD v = 0;
            EXPECT_TRUE(rv::KvcGetDword(m_kvc.Get(), base + i, &v));
            EXPECT_EQ(base + i, v);
        }
    };
    std::thread first(writer, 0);
    std::thread second(writer, 100000);
    first.join();
    second.join();
    EXPECT_EQ(2 * kPerThread, m_kvc->GetCount());
}
} // namespace
