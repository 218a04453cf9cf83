#include "platform/zblib/string_object.h"
#include "qlmod/cloneable.h"
#include "qlmod/ivc.h"
#include "qlmod/kvc.h"
#include "qlmod/memory.h"
#include "tests/platform/zblib/data_test_support.h"

#include <functional>
#include <string>
#include <vector>

namespace
{
using rv::CSmartPtr;
using zbLib::IVC;
using zbLib::KVC;
using zbLib::KvcType;
using zbtest::CLibObjectFixture;
using zbtest::SlotOf;

TEST(KvcSlots, MethodsSitInTheirSlots)
{
    EXPECT_EQ(3u, SlotOf(&KVC::GetCount));
    EXPECT_EQ(4u, SlotOf(&KVC::Exists));
    EXPECT_EQ(7u, SlotOf(&KVC::Remove));
    EXPECT_EQ(8u, SlotOf(&KVC::Clear));
    EXPECT_EQ(13u, SlotOf(&KVC::GetObject));
    EXPECT_EQ(21u, SlotOf(&KVC::GetSystemTime));
    EXPECT_EQ(22u, SlotOf(&KVC::GetGUID));
    EXPECT_EQ(24u, SlotOf(&KVC::GetQword));
    EXPECT_EQ(26u, SlotOf(&KVC::GetDWORD));
    EXPECT_EQ(27u, SlotOf(&KVC::GetInt));
    EXPECT_EQ(28u, SlotOf(&KVC::GetWord));
    EXPECT_EQ(30u, SlotOf(&KVC::GetByte));
    EXPECT_EQ(32u, SlotOf(&KVC::GetBool));
    EXPECT_EQ(33u, SlotOf(&KVC::SetObject));
    EXPECT_EQ(38u, SlotOf(&KVC::SetSystemTime));
    EXPECT_EQ(39u, SlotOf(&KVC::SetGUID));
    EXPECT_EQ(41u, SlotOf(&KVC::SetQword));
    EXPECT_EQ(43u, SlotOf(&KVC::SetDWORD));
    EXPECT_EQ(44u, SlotOf(&KVC::SetInt));
    EXPECT_EQ(45u, SlotOf(&KVC::SetWord));
    EXPECT_EQ(47u, SlotOf(&KVC::SetByte));
    EXPECT_EQ(49u, SlotOf(&KVC::SetBool));
    EXPECT_EQ(50u, SlotOf(&KVC::CopyTo));
    EXPECT_EQ(51u, SlotOf(&KVC::GetOwner));
    EXPECT_EQ(53u, SlotOf(&KVC::SetOwnerAndNotify));
    EXPECT_EQ(50u, SlotOf(&IVC::Add));
    EXPECT_EQ(53u, SlotOf(&IVC::SetOwnerAndNotify));
}

class KeyValueCollection : public CLibObjectFixture
{
protected:
    void SetUp() override
    {
        CLibObjectFixture::SetUp();
        ASSERT_EQ(BRX_S_OK, zbLib::CreateKVC(m_kvc.GetAddressOf()));
    }
    void TearDown() override
    {
        m_kvc.SmartPtrRelease();
        CLibObjectFixture::TearDown();
    }
    CSmartPtr<KVC> m_kvc;
};

// Each typed slot pair: the setter stores under one type, and every other typed getter
// must refuse the key and leave its out-value alone.
struct TypedCase
{
    const char* name;
    KvcType type;
    std::function<bool(KVC*, DWORD)> set;
    std::function<bool(KVC*, DWORD)> getMatches; // reads back and compares
};

std::vector<TypedCase> TypedCases()
{
    const GUID guid = win::MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
    const SYSTEMTIME st{2024, 2, 4, 29, 23, 59, 58, 999};
    return {
        {"Bool", KvcType::Bool, [](KVC* k, DWORD key) { return k->SetBool(key, true); },
         [](KVC* k, DWORD key)
         {
             bool v = false;
             return k->GetBool(key, &v) && v;
         }},
        {"Byte", KvcType::Byte, [](KVC* k, DWORD key) { return k->SetByte(key, 0xAB); },
         [](KVC* k, DWORD key)
         {
             BYTE v = 0;
             return k->GetByte(key, &v) && v == 0xAB;
         }},
        {"Char", KvcType::Char, [](KVC* k, DWORD key) { return k->SetChar(key, -5); },
         [](KVC* k, DWORD key)
         {
             int8_t v = 0;
             return k->GetChar(key, &v) && v == -5;
         }},
        {"Word", KvcType::Word, [](KVC* k, DWORD key) { return k->SetWord(key, 0xBEEF); },
         [](KVC* k, DWORD key)
         {
             WORD v = 0;
             return k->GetWord(key, &v) && v == 0xBEEF;
         }},
        {"Short", KvcType::Short, [](KVC* k, DWORD key) { return k->SetShort(key, -1234); },
         [](KVC* k, DWORD key)
         {
             int16_t v = 0;
             return k->GetShort(key, &v) && v == -1234;
         }},
        {"Dword", KvcType::Dword, [](KVC* k, DWORD key) { return k->SetDWORD(key, 0xDEADBEEF); },
         [](KVC* k, DWORD key)
         {
             DWORD v = 0;
             return k->GetDWORD(key, &v) && v == 0xDEADBEEF;
         }},
        {"Int", KvcType::Int, [](KVC* k, DWORD key) { return k->SetInt(key, -7); },
         [](KVC* k, DWORD key)
         {
             INT v = 0;
             return k->GetInt(key, &v) && v == -7;
         }},
        {"Qword", KvcType::Qword, [](KVC* k, DWORD key) { return k->SetQword(key, 0x0123456789ABCDEFull); },
         [](KVC* k, DWORD key)
         {
             QWORD v = 0;
             return k->GetQword(key, &v) && v == 0x0123456789ABCDEFull;
         }},
        {"Int64", KvcType::Int64, [](KVC* k, DWORD key) { return k->SetInt64(key, -(1ll << 40)); },
         [](KVC* k, DWORD key)
         {
             LONGLONG v = 0;
             return k->GetInt64(key, &v) && v == -(1ll << 40);
         }},
        {"Double", KvcType::Double, [](KVC* k, DWORD key) { return k->SetDouble(key, -2.5); },
         [](KVC* k, DWORD key)
         {
             double v = 0;
             return k->GetDouble(key, &v) && v == -2.5;
         }},
        {"Guid", KvcType::Guid, [guid](KVC* k, DWORD key) { return k->SetGUID(key, guid); },
         [guid](KVC* k, DWORD key)
         {
             GUID v{};
             return k->GetGUID(key, &v) && v == guid;
         }},
        {"SystemTime", KvcType::SystemTime, [st](KVC* k, DWORD key) { return k->SetSystemTime(key, st); },
         [st](KVC* k, DWORD key)
         {
             SYSTEMTIME v{};
             return k->GetSystemTime(key, &v) && std::memcmp(&v, &st, sizeof v) == 0;
         }},
    };
}

// True when no typed getter other than the one for type reads key, and each refusal
// leaves its out-value untouched.
bool OnlyGetterOf(KVC* k, DWORD key, KvcType type)
{
    bool ok = true;
    auto check = [&](KvcType getterType, auto read)
    {
        const bool got = read();
        if (getterType != type && got)
            ok = false;
    };
    check(KvcType::Bool,
          [&]
          {
              bool v = true;
              return k->GetBool(key, &v) || !v;
          });
    check(KvcType::Byte,
          [&]
          {
              BYTE v = 0x5A;
              return k->GetByte(key, &v) || v != 0x5A;
          });
    check(KvcType::Char,
          [&]
          {
              int8_t v = 3;
              return k->GetChar(key, &v) || v != 3;
          });
    check(KvcType::Word,
          [&]
          {
              WORD v = 0x5A5A;
              return k->GetWord(key, &v) || v != 0x5A5A;
          });
    check(KvcType::Short,
          [&]
          {
              int16_t v = 3;
              return k->GetShort(key, &v) || v != 3;
          });
    check(KvcType::Dword,
          [&]
          {
              DWORD v = 77;
              return k->GetDWORD(key, &v) || v != 77;
          });
    check(KvcType::Int,
          [&]
          {
              INT v = 77;
              return k->GetInt(key, &v) || v != 77;
          });
    check(KvcType::Qword,
          [&]
          {
              QWORD v = 77;
              return k->GetQword(key, &v) || v != 77;
          });
    check(KvcType::Int64,
          [&]
          {
              LONGLONG v = 77;
              return k->GetInt64(key, &v) || v != 77;
          });
    check(KvcType::Double,
          [&]
          {
              double v = 7.0;
              return k->GetDouble(key, &v) || v != 7.0;
          });
    check(KvcType::Guid,
          [&]
          {
              GUID v{77, 0, 0, {}};
              return k->GetGUID(key, &v) || v.Data1 != 77;
          });
    check(KvcType::SystemTime,
          [&]
          {
              SYSTEMTIME v{77, 0, 0, 0, 0, 0, 0, 0};
              return k->GetSystemTime(key, &v) || v.wYear != 77;
          });
    return ok;
}

TEST_F(KeyValueCollection, EveryTypeReadsBackOnlyThroughItsOwnGetter)
{
    DWORD key = 100;
    for (const TypedCase& c : TypedCases())
    {
        SCOPED_TRACE(c.name);
        ++key;
        ASSERT_TRUE(c.set(m_kvc.Get(), key));
        EXPECT_TRUE(m_kvc->Exists(key));
        EXPECT_EQ(static_cast<DWORD>(c.type), m_kvc->GetValueType(key));
        EXPECT_TRUE(c.getMatches(m_kvc.Get(), key));
        EXPECT_TRUE(OnlyGetterOf(m_kvc.Get(), key, c.type));
        EXPECT_FALSE(c.getMatches(m_kvc.Get(), key + 1000)) << "absent key read";
    }
    EXPECT_EQ(TypedCases().size(), m_kvc->GetCount());
}

TEST_F(KeyValueCollection, ReplacingAKeyChangesItsType)
{
    ASSERT_TRUE(m_kvc->SetDWORD(1, 5));
    ASSERT_TRUE(m_kvc->SetWord(1, 6));
    DWORD d = 9;
    EXPECT_FALSE(m_kvc->GetDWORD(1, &d));
    EXPECT_EQ(9u, d);
    WORD w = 0;
    EXPECT_TRUE(m_kvc->GetWord(1, &w));
    EXPECT_EQ(6, w);
    EXPECT_EQ(1u, m_kvc->GetCount());
}

TEST_F(KeyValueCollection, RemoveAndClear)
{
    EXPECT_FALSE(m_kvc->Remove(4));
    ASSERT_TRUE(m_kvc->SetDWORD(4, 1));
    ASSERT_TRUE(m_kvc->SetMemory(5, "ab", 2));
    EXPECT_TRUE(m_kvc->Remove(4));
    EXPECT_FALSE(m_kvc->Remove(4));
    EXPECT_FALSE(m_kvc->Exists(4));
    EXPECT_EQ(2, LiveObjects()); // the collection and the memory object
    EXPECT_TRUE(m_kvc->Clear());
    EXPECT_TRUE(m_kvc->IsEmpty());
    EXPECT_EQ(1, LiveObjects()); // the memory object went with the key
}

TEST_F(KeyValueCollection, ObjectsStringsAndMemoryValues)
{
    EXPECT_FALSE(m_kvc->SetObject(1, nullptr));
    ASSERT_TRUE(m_kvc->SetStringA(2, "narrow"));
    ASSERT_TRUE(m_kvc->SetStringW(3, L"wide"));
    const BYTE bytes[] = {9, 8, 7};
    ASSERT_TRUE(m_kvc->SetMemory(4, bytes, 3));

    char narrow[7] = {};
    DWORD length = 0;
    EXPECT_TRUE(m_kvc->GetStringA(2, narrow, sizeof narrow, &length));
    EXPECT_STREQ("narrow", narrow);
    EXPECT_FALSE(m_kvc->GetStringA(2, narrow, 6, &length)) << "no room for the terminator";
    EXPECT_EQ(6u, length);
    wchar_t wide[8] = {};
    EXPECT_FALSE(m_kvc->GetStringW(2, wide, 8, &length)) << "a narrow string is not wide";
    EXPECT_TRUE(m_kvc->GetStringW(3, wide, 8, &length));
    EXPECT_STREQ(L"wide", wide);
    EXPECT_TRUE(m_kvc->IsString(3));
    EXPECT_FALSE(m_kvc->IsString(4));

    BYTE out[3] = {};
    DWORD size = 2;
    EXPECT_FALSE(m_kvc->GetMemoryBytes(4, out, &size));
    EXPECT_EQ(3u, size);
    EXPECT_TRUE(m_kvc->GetMemoryBytes(4, out, &size));
    EXPECT_EQ(0, std::memcmp(bytes, out, 3));
    EXPECT_TRUE(m_kvc->GetMemoryRange(4, 1, out, 2));
    EXPECT_EQ(7, out[1]);
    EXPECT_FALSE(m_kvc->GetMemoryRange(4, 2, out, 2)) << "range past the end";
    EXPECT_FALSE(m_kvc->GetMemoryRange(4, 0xFFFFFFFFu, out, 2)) << "offset overflow";
    EXPECT_EQ(3u, m_kvc->GetValueSize(4));

    CSmartPtr<zbLib::IMemory> memory;
    EXPECT_TRUE(m_kvc->GetObjectAs(4, zbLib::IMemory::IID, reinterpret_cast<void**>(memory.GetAddressOf())));
    EXPECT_FALSE(m_kvc->GetObjectAs(2, zbLib::IMemory::IID, reinterpret_cast<void**>(memory.GetAddressOf())));
    DWORD dword = 0;
    EXPECT_FALSE(m_kvc->GetDWORD(4, &dword));
}

TEST_F(KeyValueCollection, KeysEnumerateInAscendingOrder)
{
    for (DWORD key : {30u, 10u, 20u})
        ASSERT_TRUE(m_kvc->SetDWORD(key, key));
    std::vector<DWORD> keys;
    DWORD key = 0, type = 0;
    for (DWORD i = 0; m_kvc->GetEntryAt(i, &key, &type); ++i)
        keys.push_back(key);
    EXPECT_EQ((std::vector<DWORD>{10, 20, 30}), keys);
    EXPECT_FALSE(m_kvc->GetKeyAt(3, &key));
}

TEST_F(KeyValueCollection, CopyFromHonoursOverwriteAndSharesObjects)
{
    CSmartPtr<KVC> source;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateKVC(source.GetAddressOf()));
    ASSERT_TRUE(source->SetDWORD(1, 11));
    ASSERT_TRUE(source->SetDWORD(2, 22));
    ASSERT_TRUE(source->SetMemory(3, "m", 1));
    ASSERT_TRUE(m_kvc->SetDWORD(1, 99));

    ASSERT_TRUE(m_kvc->CopyFrom(source.Get(), false));
    DWORD v = 0;
    EXPECT_TRUE(m_kvc->GetDWORD(1, &v));
    EXPECT_EQ(99u, v);
    EXPECT_TRUE(m_kvc->GetDWORD(2, &v));
    EXPECT_EQ(22u, v);
    ASSERT_TRUE(source->CopyTo(m_kvc.Get(), true));
    EXPECT_TRUE(m_kvc->GetDWORD(1, &v));
    EXPECT_EQ(11u, v);

    CSmartPtr<IBrxBase> a, b;
    ASSERT_TRUE(source->GetObject(3, a.GetAddressOf()));
    ASSERT_TRUE(m_kvc->GetObject(3, b.GetAddressOf()));
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_TRUE(m_kvc->CopyFrom(m_kvc.Get(), true)) << "copy onto itself";
}

TEST_F(KeyValueCollection, CloneIsDeepAndIndependent)
{
    CSmartPtr<IVC> list;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateIVC(list.GetAddressOf()));
    CSmartPtr<zbLib::IMemory> item;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateMemory("x", 1, item.GetAddressOf()));
    ASSERT_TRUE(list->Add(item.Get(), nullptr));
    ASSERT_TRUE(m_kvc->SetObject(7, list.Get()));
    ASSERT_TRUE(m_kvc->SetDWORD(8, 80));

    CSmartPtr<zbLib::ICloneable> cloneable;
    ASSERT_TRUE(BRX_SUCCEEDED(cloneable.QueryFrom(m_kvc.Get())));
    CSmartPtr<IBrxBase> copyBase;
    ASSERT_EQ(BRX_S_OK, cloneable->Clone(copyBase.GetAddressOf()));
    CSmartPtr<KVC> copy;
    ASSERT_TRUE(BRX_SUCCEEDED(copy.QueryFrom(copyBase.Get())));
    ASSERT_TRUE(copy->SetDWORD(8, 81));
    DWORD v = 0;
    ASSERT_TRUE(m_kvc->GetDWORD(8, &v));
    EXPECT_EQ(80u, v);

    CSmartPtr<IVC> copiedList;
    ASSERT_TRUE(copy->GetObjectAs(7, IVC::IID, reinterpret_cast<void**>(copiedList.GetAddressOf())));
    EXPECT_NE(list.Get(), copiedList.Get());
    CSmartPtr<zbLib::IMemory> copiedItem;
    ASSERT_TRUE(
        copiedList->GetObjectAs(0, zbLib::IMemory::IID, reinterpret_cast<void**>(copiedItem.GetAddressOf())));
    EXPECT_NE(item.Get(), copiedItem.Get());
    EXPECT_TRUE(zbLib::MemoryEquals(item.Get(), copiedItem.Get()));
}

TEST_F(KeyValueCollection, CloneOfACollectionHoldingItselfFailsInsteadOfRecursingForEver)
{
    ASSERT_TRUE(m_kvc->SetObject(1, m_kvc.Get()));
    CSmartPtr<zbLib::ICloneable> cloneable;
    ASSERT_TRUE(BRX_SUCCEEDED(cloneable.QueryFrom(m_kvc.Get())));
    CSmartPtr<IBrxBase> copy;
    EXPECT_TRUE(BRX_FAILED(cloneable->Clone(copy.GetAddressOf())));
    EXPECT_FALSE(copy);
    EXPECT_TRUE(m_kvc->Remove(1)); // break the cycle so that the fixture sees no leak
}

class RecordingOwner final : public IObjectOwner
{
public:
    BRXRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return BRX_E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    BRXRESULT HostSlot3() override { return 0; }
    BRXRESULT HostSlot4() override { return 0; }
    BRXRESULT HostSlot5() override { return 0; }
    BRXRESULT HostSlot6() override { return 0; }
    BRXRESULT HostSlot7() override { return 0; }
    BRXRESULT HostSlot8() override { return 0; }
    BRXRESULT OnOwnedObjectDestroyed(HMODULE module) override
    {
        destroyed.push_back(module);
        liveAtDestroyed = zbLib::LibraryObjectCount().load();
        return 0;
    }
    BRXRESULT OnOwnedObjectAttached(HMODULE module) override
    {
        attached.push_back(module);
        return 0;
    }
    ULONG refs = 0;
    std::vector<HMODULE> attached, destroyed;
    int32_t liveAtDestroyed = -1;
};

TEST_F(KeyValueCollection, OwnerHearsOfAttachAndOfTheEndAfterTheObjectIsGone)
{
    RecordingOwner owner;
    m_kvc->SetOwner(&owner);
    EXPECT_TRUE(owner.attached.empty());
    m_kvc->SetOwnerAndNotify(&owner);
    ASSERT_EQ(1u, owner.attached.size());
    EXPECT_EQ(zbLib::LibraryModuleHandle(), owner.attached[0]);
    EXPECT_EQ(&owner, m_kvc->GetOwner());
    const int32_t before = zbLib::LibraryObjectCount().load();
    m_kvc.SmartPtrRelease();
    ASSERT_EQ(1u, owner.destroyed.size());
    EXPECT_EQ(before - 1, owner.liveAtDestroyed);
    EXPECT_EQ(0u, owner.refs);
}

class IndexValueCollection : public CLibObjectFixture
{
};

TEST_F(IndexValueCollection, OrderedObjectsWithIndexOperations)
{
    CSmartPtr<IVC> list;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateIVC(list.GetAddressOf()));
    std::vector<CSmartPtr<zbLib::IString>> items(3);
    for (int i = 0; i < 3; ++i)
    {
        const std::wstring text(1, static_cast<wchar_t>(L'a' + i));
        ASSERT_EQ(BRX_S_OK, zbLib::CreateString(text.c_str(), items[i].GetAddressOf()));
        DWORD index = 99;
        ASSERT_TRUE(list->Add(items[i].Get(), &index));
        EXPECT_EQ(static_cast<DWORD>(i), index);
    }
    EXPECT_FALSE(list->Add(nullptr, nullptr));
    EXPECT_EQ(3u, list->GetCount());
    EXPECT_TRUE(list->Exists(2));
    EXPECT_FALSE(list->Exists(3));
    EXPECT_EQ(1u, list->IndexOf(items[1].Get()));

    EXPECT_TRUE(list->Remove(0));
    EXPECT_FALSE(list->Remove(2));
    CSmartPtr<zbLib::IString> first;
    ASSERT_TRUE(list->GetObjectAs(0, zbLib::IString::IID, reinterpret_cast<void**>(first.GetAddressOf())));
    EXPECT_STREQ(L"b", first->GetStringW());
    CSmartPtr<IBrxBase> none;
    EXPECT_FALSE(list->GetObject(5, none.GetAddressOf()));
    EXPECT_TRUE(list->Clear());
    EXPECT_EQ(0u, list->GetCount());
    EXPECT_FALSE(list->GetLast(none.GetAddressOf()));
}
} // namespace
