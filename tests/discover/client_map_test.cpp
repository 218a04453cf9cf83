// The client map: entries by sender address, the references it holds, and the order in which
// a full map lets entries go.
#include "core/kvc_access.h"
#include "discover/client_map.h"
#include "tests/support/live_object_fixture.h"

#include <string>
#include <vector>

namespace
{
using namespace rv::discover;
using rv::CSyncKeyValueCollection;
using rv::SmartPtr;

class ClientMapTest : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        ASSERT_EQ(S_OK, CreateInternalObject(m_map.GetAddressOf()));
    }
    void TearDown() override
    {
        m_map.SmartPtrRelease();
        CLiveObjectFixture::TearDown();
    }

    // A new entry stored under key; the map holds the only reference.
    CSyncKeyValueCollection* AddEntry(const std::wstring& key, bool banned = false)
    {
        CSyncKeyValueCollection* entry = nullptr;
        EXPECT_TRUE(CreateSyncKVC(&entry, nullptr));
        if (banned)
            entry->SetBool(8, true);
        CSyncKeyValueCollection* stored = entry;
        EXPECT_EQ(S_OK, m_map->Add(key, &stored));
        return entry;
    }

    std::vector<std::wstring> Keys(const std::vector<std::wstring>& candidates)
    {
        std::vector<std::wstring> present;
        for (const std::wstring& key : candidates)
        {
            CSyncKeyValueCollection* found = nullptr;
            if (m_map->Find(key, &found) == S_OK)
                present.push_back(key);
        }
        return present;
    }

    SmartPtr<CClientMap> m_map;
};

TEST_F(ClientMapTest, FindGivesTheStoredEntryOrNothingAndNeverChangesTheMap)
{
    CSyncKeyValueCollection* entry = AddEntry(L"192.168.1.20");
    CSyncKeyValueCollection* found = entry;
    EXPECT_EQ(S_FALSE, m_map->Find(L"192.168.1.21", &found));
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ(1u, m_map->GetCount());
    EXPECT_EQ(S_OK, m_map->Find(L"192.168.1.20", &found));
    EXPECT_EQ(entry, found);
    EXPECT_EQ(S_FALSE, m_map->Find(L"192.168.1.2", &found)) << "keys are whole texts, not prefixes";
    EXPECT_EQ(E_INVALIDARG, m_map->Find(L"192.168.1.20", nullptr));
    EXPECT_TRUE(m_trace->Contains("pT is NULL", qltest::kError));
}

TEST_F(ClientMapTest, TheMapHoldsOneReferencePerEntryAndGivesItUp)
{
    const int before = LiveObjects();
    CSyncKeyValueCollection* first = AddEntry(L"10.0.0.1");
    AddEntry(L"10.0.0.2");
    EXPECT_EQ(before + 2, LiveObjects());

    // Replacing an entry lets the old one go.
    CSyncKeyValueCollection* replacement = nullptr;
    ASSERT_TRUE(CreateSyncKVC(&replacement, nullptr));
    CSyncKeyValueCollection* stored = replacement;
    ASSERT_EQ(S_OK, m_map->Add(L"10.0.0.1", &stored));
    EXPECT_EQ(before + 2, LiveObjects()) << "the replaced entry was released";
    CSyncKeyValueCollection* found = nullptr;
    ASSERT_EQ(S_OK, m_map->Find(L"10.0.0.1", &found));
    EXPECT_EQ(replacement, found);
    EXPECT_NE(first, found);

    // Emptying without release leaves the references with whoever took them out; with release
    // they go. The map's own end releases what it still holds (the fixture's teardown).
    found->AddRef();
    EXPECT_TRUE(m_map->RemoveAll(true));
    EXPECT_EQ(0u, m_map->GetCount());
    EXPECT_EQ(before + 1, LiveObjects());
    found->Release();
    EXPECT_EQ(before, LiveObjects());
    AddEntry(L"10.0.0.3");
}

TEST_F(ClientMapTest, AFullMapLetsTheLeastRecentlyUsedEntryThatMayGoGo)
{
    const std::vector<std::wstring> keys = {L"a", L"b", L"c", L"d"};
    AddEntry(L"a");
    AddEntry(L"b", /*banned=*/true);
    AddEntry(L"c");
    AddEntry(L"d");
    // A hit counts as use: "a" is now the most recently used.
    CSyncKeyValueCollection* found = nullptr;
    ASSERT_EQ(S_OK, m_map->Find(L"a", &found));

    auto notBanned = [](CSyncKeyValueCollection* e)
    {
        bool banned = false;
        rv::KvcGetBool(e, 8, &banned);
        return !banned;
    };
    // Least recent first: b (banned, stays), then c, d, a.
    ASSERT_TRUE(m_map->RemoveOldest(notBanned));
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b", L"d"}), Keys(keys));
    // Keys() looked a, b and d up in that order, which leaves a the least recently used.
    ASSERT_TRUE(m_map->RemoveOldest(notBanned));
    EXPECT_EQ((std::vector<std::wstring>{L"b", L"d"}), Keys(keys));
    ASSERT_TRUE(m_map->RemoveOldest(notBanned));
    EXPECT_EQ((std::vector<std::wstring>{L"b"}), Keys(keys));
    EXPECT_FALSE(m_map->RemoveOldest(notBanned)) << "only a banned entry is left";
    EXPECT_EQ(1u, m_map->GetCount());
}

TEST_F(ClientMapTest, CreateSyncKVCReplacesWhatThePointerHeld)
{
    const int before = LiveObjects();
    CSyncKeyValueCollection* kvc = nullptr;
    ASSERT_TRUE(CreateSyncKVC(&kvc, nullptr));
    ASSERT_TRUE(kvc->SetDWORD(1, 1));
    ASSERT_TRUE(CreateSyncKVC(&kvc, nullptr));
    EXPECT_FALSE(kvc->Exists(1)) << "a new, empty collection";
    EXPECT_EQ(before + 1, LiveObjects()) << "the first collection was released";
    EXPECT_FALSE(CreateSyncKVC(nullptr, nullptr));
    kvc->Release();
}
} // namespace
