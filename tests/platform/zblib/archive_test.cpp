#include "platform/zblib/archive.h"
#include "platform/zblib/data_blob.h"
#include "platform/zblib/factory_registry.h"
#include "platform/zblib/serializable.h"
#include "platform/zblib/string_object.h"
#include "qlmod/ivc.h"
#include "qlmod/kvc.h"
#include "qlmod/memory.h"
#include "tests/platform/zblib/data_test_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
using rv::CSmartPtr;
using zbLib::CArchive;
using zbLib::IVC;
using zbLib::KVC;
using zbtest::CLibObjectFixture;
using Bytes = std::vector<BYTE>;

constexpr GUID kEntryClass = win::MakeGuid("7B07ACC2-B2FA-4932-8A31-8A21C18D61AC");
constexpr GUID kUnregisteredClass = win::MakeGuid("DCB70C4A-7A3D-449A-8D8B-884834F16328");

// A serialisable list entry in the manner of the component's stored entries: a version,
// a 64-bit value and a memory object.
class CTestEntry final : public zbLib::CLibObject<zbLib::ISerializable>, public zbLib::CSerializable
{
public:
    ZB_SERIALIZABLE_FORWARDS()
    bool GetClassID(GUID* out) override
    {
        *out = kEntryClass;
        return true;
    }
    bool Save(CArchive& archive) override
    {
        archive.WriteDword(1);
        archive.WriteQword(m_mac);
        return archive.WriteObject(m_id.Get());
    }
    bool Load(CArchive& archive) override
    {
        if (archive.ReadDword() != 1)
            return false;
        m_mac = archive.ReadQword();
        CSmartPtr<zbLib::IMemory> id;
        if (BRX_FAILED(zbLib::CreateMemory(0, id.GetAddressOf())) || !archive.ReadObject(id.Get()))
            return false;
        m_id = id;
        return true;
    }

    static IBrxBase* Factory()
    {
        zbLib::ISerializable* entry = nullptr;
        zbLib::MakeLibObject<CTestEntry>(&entry);
        return entry;
    }
    static CSmartPtr<IBrxBase> Make(QWORD mac, const char* id)
    {
        CSmartPtr<IBrxBase> object;
        object.Attach(Factory());
        auto* entry = static_cast<CTestEntry*>(static_cast<zbLib::ISerializable*>(object.Get()));
        entry->m_mac = mac;
        zbLib::CreateMemory(id, static_cast<DWORD>(std::strlen(id)), entry->m_id.GetAddressOf());
        return object;
    }
    static QWORD MacOf(IBrxBase* object)
    {
        CSmartPtr<zbLib::ISerializable> s;
        s.QueryFrom(object);
        return static_cast<CTestEntry*>(s.Get())->m_mac;
    }

    QWORD m_mac = 0;
    CSmartPtr<zbLib::IMemory> m_id;
};

class ArchiveFixture : public CLibObjectFixture
{
protected:
    void SetUp() override
    {
        CLibObjectFixture::SetUp();
        ASSERT_EQ(BRX_S_OK, zbLib::GetFactoryRegistry(m_registry.GetAddressOf()));
        ASSERT_EQ(BRX_S_OK, m_registry->Register(kEntryClass, &CTestEntry::Factory));
    }
    void TearDown() override
    {
        EXPECT_EQ(BRX_S_OK, m_registry->Revoke(kEntryClass));
        CLibObjectFixture::TearDown();
    }

    static CSmartPtr<KVC> NewKvc()
    {
        CSmartPtr<KVC> kvc;
        zbLib::CreateKVC(kvc.GetAddressOf());
        return kvc;
    }

    // A collection with a value of every type and objects of every kind.
    static CSmartPtr<KVC> FullCollection()
    {
        CSmartPtr<KVC> kvc = NewKvc();
        kvc->SetBool(1, true);
        kvc->SetByte(2, 0xFE);
        kvc->SetChar(3, -3);
        kvc->SetWord(4, 0xABCD);
        kvc->SetShort(5, -30000);
        kvc->SetDWORD(6, 0x89ABCDEF);
        kvc->SetInt(7, -123456);
        kvc->SetQword(8, 0xFEDCBA9876543210ull);
        kvc->SetInt64(9, -(1ll << 50));
        kvc->SetDouble(10, 3.25);
        kvc->SetGUID(11, win::MakeGuid("C8252316-75DD-4685-A7AA-A5A3F1181D06"));
        kvc->SetSystemTime(12, SYSTEMTIME{2030, 12, 2, 31, 23, 59, 59, 999});
        kvc->SetMemory(13, nullptr, 0);
        std::vector<BYTE> kib(1024);
        for (size_t i = 0; i < kib.size(); ++i)
            kib[i] = static_cast<BYTE>(i * 7);
        kvc->SetMemory(14, kib.data(), static_cast<DWORD>(kib.size()));
        kvc->SetStringA(15, "narrow \xe2\x82\xac");
        kvc->SetStringW(16, L"wide \u20ac \U0001F600");
        kvc->SetStringW(17, L"");
        CSmartPtr<IVC> list;
        zbLib::CreateIVC(list.GetAddressOf());
        list->Add(CTestEntry::Make(0x001122334455ull, "machine-a").Get(), nullptr);
        list->Add(CTestEntry::Make(0x66778899AABBull, "machine-b").Get(), nullptr);
        kvc->SetObject(18, list.Get());
        CSmartPtr<KVC> nested = NewKvc();
        nested->SetDWORD(0xFFFFFFFFu, 1);
        kvc->SetObject(0x12345678u, nested.Get());
        return kvc;
    }

    static Bytes Save(KVC* kvc)
    {
        Bytes bytes;
        EXPECT_TRUE(zbLib::SaveToBytes(kvc, bytes));
        return bytes;
    }

    CSmartPtr<zbLib::IFactoryRegistry> m_registry;
};

class DataBlob : public ArchiveFixture
{
};

TEST_F(DataBlob, RoundTripKeepsEveryKeyTypeAndValueAndSavesTheSameBytesAgain)
{
    CSmartPtr<KVC> original = FullCollection();
    const Bytes first = Save(original.Get());
    ASSERT_FALSE(first.empty());

    CSmartPtr<KVC> loaded = NewKvc();
    ASSERT_TRUE(zbLib::LoadFromBytes(first.data(), first.size(), loaded.Get()));
    EXPECT_EQ(original->GetCount(), loaded->GetCount());
    for (DWORD i = 0; i < original->GetCount(); ++i)
    {
        DWORD key = 0, type = 0, loadedKey = 0, loadedType = 0;
        ASSERT_TRUE(original->GetEntryAt(i, &key, &type));
        ASSERT_TRUE(loaded->GetEntryAt(i, &loadedKey, &loadedType));
        EXPECT_EQ(key, loadedKey);
        EXPECT_EQ(type, loadedType) << "key " << key;
        EXPECT_EQ(original->GetValueSize(key), loaded->GetValueSize(key)) << "key " << key;
    }
    double d = 0;
    EXPECT_TRUE(loaded->GetDouble(10, &d));
    EXPECT_EQ(3.25, d);
    SYSTEMTIME st{};
    EXPECT_TRUE(loaded->GetSystemTime(12, &st));
    EXPECT_EQ(999, st.wMilliseconds);
    wchar_t wide[32] = {};
    DWORD length = 0;
    EXPECT_TRUE(loaded->GetStringW(16, wide, 32, &length));
    EXPECT_STREQ(L"wide \u20ac \U0001F600", wide);
    EXPECT_TRUE(loaded->IsString(15));
    EXPECT_EQ(0u, loaded->GetValueSize(13));

    CSmartPtr<IVC> list;
    ASSERT_TRUE(loaded->GetObjectAs(18, IVC::IID, reinterpret_cast<void**>(list.GetAddressOf())));
    ASSERT_EQ(2u, list->GetCount());
    CSmartPtr<IBrxBase> entry;
    ASSERT_TRUE(list->GetObject(1, entry.GetAddressOf()));
    EXPECT_EQ(0x66778899AABBull, CTestEntry::MacOf(entry.Get()));

    EXPECT_EQ(first, Save(loaded.Get())) << "a second save must give the same bytes";
}

TEST_F(DataBlob, BytesDoNotDependOnTheOrderOfWrites)
{
    CSmartPtr<KVC> a = NewKvc(), b = NewKvc();
    a->SetDWORD(2, 20);
    a->SetDWORD(1, 10);
    b->SetDWORD(1, 10);
    b->SetDWORD(2, 20);
    EXPECT_EQ(Save(a.Get()), Save(b.Get()));
}

TEST_F(DataBlob, KnownEncodingOfASmallCollection)
{
    // Pins the format: a changed encoding would make stored settings unreadable.
    CSmartPtr<KVC> kvc = NewKvc();
    kvc->SetDWORD(300, 0x01020304);
    kvc->SetBool(1, true);
    const Bytes expected = {'Z',  'B',  'D', 'A', 1,           // magic, version
                            3,    13,                          // key-value record, body length
                            2,                                 // two keys
                            1,    1,    1,   1,                // key 1, bool, length 1, true
                            0xAC, 0x02, 6,   4,   4, 3, 2, 1}; // key 300, dword, length 4, little-endian
    EXPECT_EQ(expected, Save(kvc.Get()));
}

TEST_F(DataBlob, ObjectsOfNoSerializableKindFailTheSave)
{
    CSmartPtr<KVC> kvc = NewKvc();
    CSmartPtr<zbLib::IFactoryRegistry> registry;
    zbLib::GetFactoryRegistry(registry.GetAddressOf());
    kvc->SetObject(1, registry.Get());
    Bytes bytes = {1, 2, 3};
    EXPECT_FALSE(zbLib::SaveToBytes(kvc.Get(), bytes));
    EXPECT_EQ((Bytes{1, 2, 3}), bytes) << "out is left alone on failure";
    EXPECT_TRUE(m_trace->Contains("Failed to write key 1 of a collection", qltest::kError));
}

TEST_F(DataBlob, ACollectionThatHoldsItselfFailsTheSave)
{
    CSmartPtr<KVC> kvc = NewKvc();
    kvc->SetObject(1, kvc.Get());
    Bytes bytes;
    EXPECT_FALSE(zbLib::SaveToBytes(kvc.Get(), bytes));
    kvc->Remove(1);
}

// Builders for hand-made blobs.
Bytes Count(DWORD v)
{
    Bytes b;
    do
    {
        BYTE byte = v & 0x7F;
        v >>= 7;
        b.push_back(v != 0 ? byte | 0x80 : byte);
    } while (v != 0);
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Record(BYTE kind, const Bytes& body)
{
    return Cat({{kind}, Count(static_cast<DWORD>(body.size())), body});
}
Bytes Blob(const Bytes& record)
{
    return Cat({{'Z', 'B', 'D', 'A', 1}, record});
}
Bytes Entry(DWORD key, BYTE tag, const Bytes& value)
{
    return Cat({Count(key), {tag}, Count(static_cast<DWORD>(value.size())), value});
}
Bytes DwordEntry(DWORD key, DWORD v)
{
    return Entry(key, 6, {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)});
}
Bytes KvcBody(DWORD count, std::initializer_list<Bytes> entries)
{
    return Cat({Count(count), Cat(entries)});
}
Bytes EntryRecord(QWORD mac, const GUID& clsid)
{
    Bytes body = {BYTE(clsid.Data1), BYTE(clsid.Data1 >> 8), BYTE(clsid.Data1 >> 16), BYTE(clsid.Data1 >> 24),
                  BYTE(clsid.Data2), BYTE(clsid.Data2 >> 8), BYTE(clsid.Data3),       BYTE(clsid.Data3 >> 8)};
    body.insert(body.end(), clsid.Data4, clsid.Data4 + 8);
    body = Cat({body, {1, 0, 0, 0}});
    for (int i = 0; i < 8; ++i)
        body.push_back(BYTE(mac >> (8 * i)));
    return Record(5, Cat({body, Record(1, {0xAA, 0xBB})}));
}

struct DamagedCase
{
    const char* name;
    Bytes blob;
    bool loads;                    // false: refused as a whole
    std::vector<DWORD> keys;       // the keys that survive when it loads
    const char* warning = nullptr; // the warning that names a dropped item
};

class DamagedBlob : public ArchiveFixture, public ::testing::WithParamInterface<DamagedCase>
{
};

TEST_P(DamagedBlob, GivesAClearFailureOrDropsOnlyTheDamagedItem)
{
    const DamagedCase& c = GetParam();
    CSmartPtr<KVC> target = NewKvc();
    target->SetDWORD(999, 1);
    const bool loaded = zbLib::LoadFromBytes(c.blob.data(), c.blob.size(), target.Get());
    ASSERT_EQ(c.loads, loaded);
    if (!loaded)
    {
        EXPECT_TRUE(target->Exists(999)) << "a refused blob leaves the target alone";
        EXPECT_EQ(1u, target->GetCount());
        return;
    }
    std::vector<DWORD> keys;
    DWORD key = 0;
    for (DWORD i = 0; target->GetKeyAt(i, &key); ++i)
        keys.push_back(key);
    EXPECT_EQ(c.keys, keys);
    if (c.warning != nullptr)
    {
        EXPECT_TRUE(m_trace->Contains(c.warning, qltest::kWarning)) << c.warning;
    }
}

std::vector<DamagedCase> DamagedCases()
{
    const Bytes good1 = DwordEntry(1, 11);
    const Bytes good3 = DwordEntry(3, 33);
    const Bytes entryItem = EntryRecord(0x0102, kEntryClass);
    return {
        {"Valid", Blob(Record(3, KvcBody(2, {good1, good3}))), true, {1, 3}},
        {"UnknownTypeTag",
         Blob(Record(3, KvcBody(3, {good1, Entry(2, 0x7F, {1, 2}), good3}))),
         true,
         {1, 3},
         "Dropped key 2 (type 127) of a collection: unknown value type"},
        {"ScalarOfTheWrongSize",
         Blob(Record(3, KvcBody(3, {good1, Entry(2, 6, {1, 2}), good3}))),
         true,
         {1, 3},
         "value of the wrong size"},
        {"BoolThatIsNeitherZeroNorOne",
         Blob(Record(3, KvcBody(2, {good1, Entry(2, 1, {2})}))),
         true,
         {1},
         "bool that is neither 0 nor 1"},
        {"RepeatedKey",
         Blob(Record(3, KvcBody(3, {good1, DwordEntry(1, 12), good3}))),
         true,
         {1, 3},
         "key repeated"},
        {"UnregisteredClassInAList",
         Blob(Record(
             3, KvcBody(
                    2, {good1,
                        Entry(4, 13, Cat({{4}, Count(2), entryItem, EntryRecord(7, kUnregisteredClass)}))}))),
         true,
         {1, 4},
         "Dropped item 1 (kind 5) of a list: class not registered"},
        {"UnknownObjectKind",
         Blob(Record(3, KvcBody(2, {good1, Entry(2, 13, {0x42, 1, 2})}))),
         true,
         {1},
         "unknown object kind"},
        {"InvalidUtf8InAWideString",
         Blob(Record(3, KvcBody(2, {good1, Entry(2, 13, {2, 2, 0xC3, 0x28})}))),
         true,
         {1},
         "not valid UTF-8"},
        {"NestedCollectionWithADamagedFrame",
         Blob(Record(3, KvcBody(2, {good1, Entry(2, 13, Cat({{3}, KvcBody(5, {good3})}))}))),
         true,
         {1},
         "Dropped key 2"},
        {"EntryLongerThanTheCollection",
         Blob(Record(3, Cat({Count(2), good1, Count(3), {6}, Count(40), {1, 2, 3, 4}}))),
         false,
         {}},
        {"CountBeyondWhatRemains", Blob(Record(3, KvcBody(200, {good1}))), false, {}},
        {"RecordLengthBeyondTheBlob", Cat({{'Z', 'B', 'D', 'A', 1, 3, 50}, KvcBody(1, {good1})}), false, {}},
        {"TrailingBytes", Cat({Blob(Record(3, KvcBody(1, {good1}))), {0}}), false, {}},
        {"WrongMagic", Cat({{'Z', 'B', 'D', 'B', 1}, Record(3, KvcBody(1, {good1}))}), false, {}},
        {"UnknownVersion", Cat({{'Z', 'B', 'D', 'A', 2}, Record(3, KvcBody(1, {good1}))}), false, {}},
        {"NotACollection", Blob(Record(1, {1, 2, 3})), false, {}},
        {"OverlongCount", Blob(Record(3, Cat({{0x81, 0x00}, good1}))), false, {}},
        {"CountOverflowingThirtyTwoBits",
         Blob(Record(3, Cat({{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, good1}))),
         false,
         {}},
        {"Empty", {}, false, {}},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedBlob, ::testing::ValuesIn(DamagedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataBlob, EveryTruncationIsRefusedAndLeavesTheTargetAlone)
{
    const Bytes blob = Save(FullCollection().Get());
    for (size_t n = 0; n < blob.size(); ++n)
    {
        // A copy of exactly n bytes, so that the sanitizer sees any read past them.
        const Bytes cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(n));
        CSmartPtr<KVC> target = NewKvc();
        target->SetDWORD(999, 1);
        EXPECT_FALSE(zbLib::LoadFromBytes(cut.data(), cut.size(), target.Get())) << n;
        EXPECT_EQ(1u, target->GetCount()) << n;
    }
}

TEST_F(DataBlob, EveryFlippedByteLoadsOrFailsWithoutHarm)
{
    const Bytes blob = Save(FullCollection().Get());
    for (size_t i = 0; i < blob.size(); ++i)
    {
        for (BYTE flip : {BYTE(0x01), BYTE(0x80), BYTE(0xFF)})
        {
            Bytes damaged = blob;
            damaged[i] ^= flip;
            CSmartPtr<KVC> target = NewKvc();
            zbLib::LoadFromBytes(damaged.data(), damaged.size(), target.Get());
        }
    }
}

TEST_F(DataBlob, SerializableEntryThatReadsPastItsRecordIsDropped)
{
    // The entry's record ends right after its version: its Load reads past it.
    Bytes body = {BYTE(kEntryClass.Data1),       BYTE(kEntryClass.Data1 >> 8), BYTE(kEntryClass.Data1 >> 16),
                  BYTE(kEntryClass.Data1 >> 24), BYTE(kEntryClass.Data2),      BYTE(kEntryClass.Data2 >> 8),
                  BYTE(kEntryClass.Data3),       BYTE(kEntryClass.Data3 >> 8)};
    body.insert(body.end(), kEntryClass.Data4, kEntryClass.Data4 + 8);
    body = Cat({body, {1, 0, 0, 0}});
    const Bytes list = Cat({{4}, Count(2), Record(5, body), EntryRecord(5, kEntryClass)});
    const Bytes blob = Blob(Record(3, KvcBody(1, {Entry(3, 13, list)})));
    CSmartPtr<KVC> target = NewKvc();
    ASSERT_TRUE(zbLib::LoadFromBytes(blob.data(), blob.size(), target.Get()));
    CSmartPtr<IVC> loaded;
    ASSERT_TRUE(target->GetObjectAs(3, IVC::IID, reinterpret_cast<void**>(loaded.GetAddressOf())));
    ASSERT_EQ(1u, loaded->GetCount());
    CSmartPtr<IBrxBase> entry;
    ASSERT_TRUE(loaded->GetObject(0, entry.GetAddressOf()));
    EXPECT_EQ(5u, CTestEntry::MacOf(entry.Get()));
    EXPECT_TRUE(m_trace->Contains("Dropped item 0 (kind 5) of a list", qltest::kWarning));
}

// Writer and reader share one depth limit: whatever saves loads whole, and what is too deep
// for the reader is refused by the writer already.
struct NestingCase
{
    const char* name;
    // A chain of depth objects, the innermost holding a mark that only a whole load keeps.
    CSmartPtr<IBrxBase> (*chain)(int depth);
    // Whether a loaded chain reaches its mark.
    bool (*reachesMark)(IBrxBase* top, int depth);
};

CSmartPtr<IBrxBase> KvcChain(int depth)
{
    CSmartPtr<KVC> inner;
    zbLib::CreateKVC(inner.GetAddressOf());
    inner->SetDWORD(7, 0x5EA1ED);
    for (int level = 1; level < depth; ++level)
    {
        CSmartPtr<KVC> outer;
        zbLib::CreateKVC(outer.GetAddressOf());
        outer->SetObject(1, inner.Get());
        inner = outer;
    }
    CSmartPtr<IBrxBase> top;
    top.QueryFrom(inner.Get());
    return top;
}

bool KvcChainReachesMark(IBrxBase* top, int depth)
{
    CSmartPtr<KVC> kvc;
    kvc.QueryFrom(top);
    for (int level = 1; level < depth && kvc; ++level)
    {
        CSmartPtr<KVC> inner;
        if (!kvc->GetObjectAs(1, KVC::IID, reinterpret_cast<void**>(inner.GetAddressOf())))
            return false;
        kvc = inner;
    }
    DWORD mark = 0;
    return kvc && kvc->GetDWORD(7, &mark) && mark == 0x5EA1ED;
}

// A collection over lists: the innermost list holds the mark as a memory object.
CSmartPtr<IBrxBase> ListChain(int depth)
{
    CSmartPtr<IBrxBase> inner;
    zbLib::IMemory* mark = nullptr;
    zbLib::CreateMemory("mark", 4, &mark);
    inner.Attach(mark);
    for (int level = 1; level < depth - 1; ++level)
    {
        CSmartPtr<IVC> list;
        zbLib::CreateIVC(list.GetAddressOf());
        list->Add(inner.Get(), nullptr);
        inner.SmartPtrRelease();
        inner.QueryFrom(list.Get());
    }
    CSmartPtr<KVC> top;
    zbLib::CreateKVC(top.GetAddressOf());
    top->SetObject(1, inner.Get());
    CSmartPtr<IBrxBase> result;
    result.QueryFrom(top.Get());
    return result;
}

bool ListChainReachesMark(IBrxBase* top, int depth)
{
    CSmartPtr<KVC> kvc;
    kvc.QueryFrom(top);
    CSmartPtr<IBrxBase> item;
    if (!kvc || !kvc->GetObject(1, item.GetAddressOf()))
        return false;
    for (int level = 2; level < depth; ++level)
    {
        CSmartPtr<IVC> list;
        if (BRX_FAILED(list.QueryFrom(item.Get())) || list->GetCount() != 1)
            return false;
        item.SmartPtrRelease();
        list->GetObject(0, item.GetAddressOf());
    }
    CSmartPtr<zbLib::IMemory> mark;
    return BRX_SUCCEEDED(mark.QueryFrom(item.Get())) && mark->GetSize() == 4 &&
           std::memcmp(mark->GetData(), "mark", 4) == 0;
}

const NestingCase kNestingCases[] = {
    {"collections", &KvcChain, &KvcChainReachesMark},
    {"lists", &ListChain, &ListChainReachesMark},
};

class Nesting : public ArchiveFixture, public ::testing::WithParamInterface<NestingCase>
{
};

TEST_P(Nesting, AtTheLimitSavesAndLoadsWhole)
{
    const CSmartPtr<IBrxBase> chain = GetParam().chain(CArchive::kMaxDepth);
    ASSERT_TRUE(GetParam().reachesMark(chain.Get(), CArchive::kMaxDepth));
    Bytes bytes;
    ASSERT_TRUE(zbLib::SaveObjectToBytes(chain.Get(), bytes));
    CSmartPtr<KVC> loaded = NewKvc();
    ASSERT_TRUE(zbLib::LoadObjectFromBytes(bytes.data(), bytes.size(), loaded.Get()));
    EXPECT_TRUE(GetParam().reachesMark(loaded.Get(), CArchive::kMaxDepth));
    EXPECT_FALSE(m_trace->Contains("Dropped"));
}

TEST_P(Nesting, OnePastTheLimitFailsToSave)
{
    const CSmartPtr<IBrxBase> chain = GetParam().chain(CArchive::kMaxDepth + 1);
    Bytes bytes = {1, 2, 3};
    EXPECT_FALSE(zbLib::SaveObjectToBytes(chain.Get(), bytes));
    EXPECT_EQ((Bytes{1, 2, 3}), bytes);
    EXPECT_TRUE(m_trace->Contains("Objects nested deeper than 32", qltest::kError));
}

INSTANTIATE_TEST_SUITE_P(DataBlob, Nesting, ::testing::ValuesIn(kNestingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A hand-made chain of collections, depth deep, the innermost holding key 7.
Bytes HandMadeChain(int depth)
{
    Bytes body = KvcBody(1, {DwordEntry(7, 1)});
    for (int level = 1; level < depth; ++level)
        body = KvcBody(1, {Entry(1, 13, Cat({{3}, body}))});
    return Blob(Record(3, body));
}

TEST_F(DataBlob, ABlobNestedDeeperThanTheWriterWritesIsRefusedWhole)
{
    const Bytes atLimit = HandMadeChain(CArchive::kMaxDepth);
    CSmartPtr<KVC> target = NewKvc();
    ASSERT_TRUE(zbLib::LoadFromBytes(atLimit.data(), atLimit.size(), target.Get()));
    EXPECT_EQ(atLimit, Save(target.Get())) << "the writer makes the same bytes";

    for (int depth : {CArchive::kMaxDepth + 1, 200})
    {
        const Bytes tooDeep = HandMadeChain(depth);
        CSmartPtr<KVC> untouched = NewKvc();
        untouched->SetDWORD(999, 1);
        EXPECT_FALSE(zbLib::LoadFromBytes(tooDeep.data(), tooDeep.size(), untouched.Get())) << depth;
        EXPECT_EQ(1u, untouched->GetCount()) << depth;
    }
    EXPECT_TRUE(m_trace->Contains("objects nested too deep", qltest::kError));
}

class Archive : public ArchiveFixture
{
};

TEST_F(Archive, ScalarsAreLittleEndianAndReadsPastTheEndThrow)
{
    CArchive out;
    out.WriteByte(0x01);
    out.WriteBool(true);
    out.WriteDword(0x11223344);
    out.WriteQword(0x5566778899AABBCCull);
    const Bytes expected = {0x01, 0x01, 0x44, 0x33, 0x22, 0x11, 0xCC,
                            0xBB, 0xAA, 0x99, 0x88, 0x77, 0x66, 0x55};
    ASSERT_EQ(expected, Bytes(out.GetBuffer().begin(), out.GetBuffer().end()));

    CArchive in(expected.data(), expected.size());
    EXPECT_EQ(0x01, in.ReadByte());
    EXPECT_TRUE(in.ReadBool());
    EXPECT_EQ(0x11223344u, in.ReadDword());
    EXPECT_EQ(0x5566778899AABBCCull, in.ReadQword());
    try
    {
        in.ReadByte();
        FAIL() << "no exception";
    }
    catch (const CArchive::CArchiveException& e)
    {
        EXPECT_EQ(CArchive::CArchiveException::kEndOfData, e.GetCause());
    }
    EXPECT_THROW(in.WriteByte(1), CArchive::CArchiveException);
}

TEST_F(Archive, ObjectIntoAnObjectOfAnotherKindFailsButMovesPastTheRecord)
{
    CSmartPtr<zbLib::IMemory> memory;
    zbLib::CreateMemory("abc", 3, memory.GetAddressOf());
    CArchive out;
    ASSERT_TRUE(out.WriteObject(memory.Get()));
    out.WriteDword(7);
    CArchive in(out.GetBuffer().data(), out.GetBuffer().size());
    CSmartPtr<zbLib::IString> string;
    zbLib::CreateString(string.GetAddressOf());
    EXPECT_FALSE(in.ReadObject(string.Get()));
    EXPECT_EQ(7u, in.ReadDword());
}

class FactoryRegistry : public CLibObjectFixture
{
protected:
    static IBrxBase* MakeMemory()
    {
        zbLib::IMemory* memory = nullptr;
        zbLib::CreateMemory(1, &memory);
        return memory;
    }
    static IBrxBase* MakeString()
    {
        zbLib::IString* string = nullptr;
        zbLib::CreateString(&string);
        return string;
    }
};

TEST_F(FactoryRegistry, RegistrationsAreCountedSoALateRevokeKeepsTheNewOne)
{
    CSmartPtr<zbLib::IFactoryRegistry> registry;
    ASSERT_EQ(BRX_S_OK, zbLib::GetFactoryRegistry(registry.GetAddressOf()));
    EXPECT_EQ(zbLib::ZB_E_NOT_REGISTERED, registry->Revoke(kUnregisteredClass));
    EXPECT_EQ(BRX_E_INVALIDARG, registry->Register(kUnregisteredClass, nullptr));

    // The old instance registered; a new one registers before the old one has gone.
    ASSERT_EQ(BRX_S_OK, registry->Register(kUnregisteredClass, &MakeMemory));
    ASSERT_EQ(BRX_S_OK, registry->Register(kUnregisteredClass, &MakeString));
    EXPECT_EQ(2u, registry->GetRegistrationCount(kUnregisteredClass));
    ASSERT_EQ(BRX_S_OK, registry->Revoke(kUnregisteredClass)); // the old instance goes away

    CSmartPtr<IBrxBase> object;
    ASSERT_EQ(BRX_S_OK, registry->CreateObject(kUnregisteredClass, object.GetAddressOf()));
    CSmartPtr<zbLib::IString> string;
    EXPECT_TRUE(BRX_SUCCEEDED(string.QueryFrom(object.Get()))) << "made by the newest registration";

    ASSERT_EQ(BRX_S_OK, registry->Revoke(kUnregisteredClass));
    EXPECT_EQ(0u, registry->GetRegistrationCount(kUnregisteredClass));
    EXPECT_EQ(zbLib::ZB_E_NOT_REGISTERED, registry->CreateObject(kUnregisteredClass, object.GetAddressOf()));
    EXPECT_FALSE(object);
}
} // namespace
