#include "core/adapter_utils.h"
#include "core/module_helper_object.h"
#include "core/module_objects.h"
#include "core/object_impl.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/install_dir.h"
#include "platform/zblib/registry.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/rvcore.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace rv::core;

class ModuleObjects : public qltest::CLiveObjectFixture
{
};

TEST_F(ModuleObjects, HelperIsOneObjectEvenWhenFirstAskedByManyThreads)
{
    std::vector<zbLib::IModuleHelper*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = GetModuleHelperObject(); });
    for (auto& t : threads)
        t.join();
    EXPECT_NE(nullptr, seen[0]);
    EXPECT_EQ(1u, std::set<zbLib::IModuleHelper*>(seen.begin(), seen.end()).size());
}

TEST_F(ModuleObjects, RvcoreObjectIsANetworkAddress)
{
    rv::SmartPtr<IBrxBase> object;
    ASSERT_EQ(BRX_S_OK, CreateRvcoreObject(0, GetModuleHelperObject(), object.GetAddressOf()));
    rv::SmartPtr<INetworkAddress> address;
    ASSERT_EQ(BRX_S_OK, address.QueryFrom(object.Get()));
    EXPECT_EQ(BRX_S_OK, address->SetMAC(0x0211223344AAull));
    QWORD mac = 0;
    EXPECT_EQ(BRX_S_OK, address->GetMAC(&mac));
    EXPECT_EQ(0x0211223344AAull, mac);
}

TEST_F(ModuleObjects, BrxNetiObjectIsAnIPAddress)
{
    rv::SmartPtr<IBrxBase> object;
    ASSERT_EQ(BRX_S_OK, CreateBrxNetiObject(0, GetModuleHelperObject(), object.GetAddressOf()));
    rv::SmartPtr<IIPAddress> ip;
    ASSERT_EQ(BRX_S_OK, ip.QueryFrom(object.Get()));
    EXPECT_EQ(brxneti::PLD_S_OK, ip->SetFromString(L"192.168.4.7"));
    // The creator releases what the out-parameter held before.
    ASSERT_EQ(BRX_S_OK, rv::utils::GetModuleFilePath(0, GetModuleHelperObject(), object.GetAddressOf()));
    rv::SmartPtr<IBrxNetServices> services;
    EXPECT_EQ(BRX_S_OK, services.QueryFrom(object.Get()));
}

TEST_F(ModuleObjects, CreateModuleObjectRefusesMissingArguments)
{
    IBrxBase* out = nullptr;
    const std::wstring path = zbLib::JoinPath(zbLib::LibraryDirectory(), L"rvcore.dll");
    EXPECT_EQ(BRX_E_INVALIDARG, CreateModuleObject(path.c_str(), rvcore::CLSID_NetworkAddress,
                                                   INetworkAddress::IID, 0, nullptr, &out));
    EXPECT_EQ(BRX_E_INVALIDARG, CreateModuleObject(nullptr, rvcore::CLSID_NetworkAddress,
                                                   INetworkAddress::IID, 0, GetModuleHelperObject(), &out));
}

TEST_F(ModuleObjects, HelperVerifiesTheModuleItLoads)
{
    qltest::CTempDir dir;
    const std::string copy = dir.File("rvcore.dll");
    ASSERT_EQ(0,
              system(("cp " + qltest::OutDir() + "/rvcore.dll " + copy + " && chmod 0775 " + copy).c_str()));
    IBrxBase* out = nullptr;
    EXPECT_EQ(BRX_E_NOT_TRUSTED,
              CreateModuleObject(zbLib::Utf8ToWide(copy).c_str(), rvcore::CLSID_NetworkAddress,
                                 INetworkAddress::IID, 0, GetModuleHelperObject(), &out));
    EXPECT_EQ(nullptr, out);
}

struct DirectoryCase
{
    const char* what;
    size_t dirLength;
    BRXRESULT expected;
};

class RavelinkDirectory : public ModuleObjects, public ::testing::WithParamInterface<DirectoryCase>
{
};

TEST_P(RavelinkDirectory, PathMustFitInto260Characters)
{
    const DirectoryCase& c = GetParam();
    const std::wstring dir = L"/" + std::wstring(c.dirLength - 1, L'r');
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(zbLib::RegWriteString(zbLib::kInstalledAppsKey, L"Ravelink", dir.c_str())));
    rv::SmartPtr<IBrxBase> object;
    EXPECT_EQ(c.expected, CreateRvcoreObject(0, GetModuleHelperObject(), object.GetAddressOf())) << c.what;
    EXPECT_FALSE(object);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, RavelinkDirectory,
    ::testing::Values(DirectoryCase{"fits, but no module there", 100, BRX_E_MODULE_NOT_FOUND},
                      DirectoryCase{"directory of 259 characters", 259, BRX_E_NOT_TRUSTED},
                      DirectoryCase{"directory longer than the buffer", 400, BRX_E_MODULE_NOT_FOUND}));

// Network-driver objects of the test's own, to drive the adapter helpers through their paths.
class CFakeAdapter final : public rv::CObjectImpl<rv::CObjectBase, IAdapter>
{
public:
    const wchar_t* m_id = L"";
    brxneti::PLDResult m_idResult = brxneti::PLD_S_OK;

    brxneti::PLDResult GetIPAddressEnumerator(IIPAddressEnum**) override { return brxneti::PLD_E_FAIL; }
    brxneti::PLDResult GetBinaryProperty(DWORD, BYTE*, DWORD*) override { return brxneti::PLD_E_FAIL; }
    brxneti::PLDResult GetStringProperty(DWORD id, zbLib::IString** out) override
    {
        if (id != brxneti::PLD_PROP_ID)
            return brxneti::PLD_E_NOT_FOUND;
        if (m_idResult != brxneti::PLD_S_OK)
            return m_idResult;
        return zbLib::CreateString(m_id, out) == BRX_S_OK ? brxneti::PLD_S_OK : brxneti::PLD_E_OUTOFMEMORY;
    }
};

rv::SmartPtr<CFakeAdapter> FakeAdapter(const wchar_t* id, brxneti::PLDResult idResult = brxneti::PLD_S_OK)
{
    rv::SmartPtr<CFakeAdapter> adapter(new CFakeAdapter);
    adapter->m_id = id;
    adapter->m_idResult = idResult;
    return adapter;
}

class CFakeAdapterEnum final : public rv::CObjectImpl<rv::CObjectBase, IAdapterEnum>
{
public:
    std::vector<rv::SmartPtr<CFakeAdapter>> m_adapters;
    std::vector<brxneti::PLDResult> m_results; // per call of Next
    size_t m_next = 0;
    DWORD m_count = 0;

    brxneti::PLDResult GetCount(DWORD* count) override
    {
        *count = m_count;
        return brxneti::PLD_S_OK;
    }
    brxneti::PLDResult Next(IAdapter** out) override
    {
        const size_t i = m_next++;
        if (i < m_results.size() && m_results[i] != brxneti::PLD_S_OK)
            return m_results[i];
        if (i >= m_adapters.size())
            return brxneti::PLD_S_NO_MORE;
        *out = m_adapters[i].Get();
        (*out)->AddRef();
        return brxneti::PLD_S_OK;
    }
    brxneti::PLDResult Reset() override { return brxneti::PLD_S_OK; }
};

class CFakeServices final : public rv::CObjectImpl<rv::CObjectBase, IBrxNetServices, INetInfo>
{
public:
    rv::SmartPtr<CFakeAdapterEnum> m_enum{new CFakeAdapterEnum};
    BRXRESULT m_createResult = BRX_S_OK;

    brxneti::PLDResult Init(const wchar_t*) override { return brxneti::PLD_S_OK; }
    BRXRESULT CreateObject(REFCLSID, REFIID iid, void** ppv) override
    {
        if (m_createResult != BRX_S_OK)
            return m_createResult;
        return QueryInterface(iid, ppv);
    }
    brxneti::PLDResult GetAdapterEnumerator(IAdapterEnum** out) override
    {
        *out = m_enum.Get();
        (*out)->AddRef();
        return brxneti::PLD_S_OK;
    }
};

class AdapterHelpers : public qltest::CLiveObjectFixture
{
protected:
    // The fakes of the fixture itself were counted at the start; what they hold was not.
    void TearDown() override
    {
        m_services->m_enum->m_adapters.clear();
        CLiveObjectFixture::TearDown();
    }

    rv::SmartPtr<CFakeServices> m_services{new CFakeServices};
};

constexpr const wchar_t* kIdA = L"{11111111-2222-3333-4444-555555555555}";
constexpr const wchar_t* kIdB = L"{AAAAAAAA-2222-3333-4444-555555555555}";

TEST_F(AdapterHelpers, AdapterToGUIDReadsTheIdentifierProperty)
{
    GUID id = {};
    EXPECT_EQ(S_OK, rv::utils::AdapterToGUID(FakeAdapter(kIdA).Get(), &id));
    EXPECT_EQ(0x11111111u, id.Data1);
    EXPECT_EQ(E_INVALIDARG, rv::utils::AdapterToGUID(nullptr, &id));
    EXPECT_TRUE(m_trace->Contains("rv::utils::AdapterToGUID(", qltest::kError));
    EXPECT_EQ(E_POINTER, rv::utils::AdapterToGUID(FakeAdapter(L"").Get(), &id));
    EXPECT_TRUE(m_trace->Contains("invalid adapter id", qltest::kError));
    EXPECT_EQ(MakeHresult(0x80070490), rv::utils::AdapterToGUID(FakeAdapter(kIdA, 0x8000040Bu).Get(), &id));
    EXPECT_TRUE(m_trace->Contains("get adapter name failed: 0x8000040B, hr 0x80070490", qltest::kError));
    EXPECT_TRUE(FAILED(rv::utils::AdapterToGUID(FakeAdapter(L"{not a guid}").Get(), &id)));
    EXPECT_TRUE(m_trace->Contains("Failed to convert id to guid", qltest::kError));
}

TEST_F(AdapterHelpers, LoadAdaptersMapsByIdentifierAndSkipsBadAdapters)
{
    auto& e = *m_services->m_enum.Get();
    e.m_adapters = {FakeAdapter(kIdB), FakeAdapter(kIdA), FakeAdapter(L"junk"), FakeAdapter(kIdA)};
    e.m_results = {brxneti::PLD_S_OK, 0x80000401u}; // the second adapter fails to come
    e.m_count = 5;
    rv::utils::AdapterMap map;
    EXPECT_EQ(S_OK, rv::utils::LoadAdapters(m_services.Get(), map));
    ASSERT_EQ(2u, map.size());
    EXPECT_EQ(0x11111111u, map.begin()->first.Data1) << "ordered by identifier";
    EXPECT_EQ(static_cast<IAdapter*>(e.m_adapters[3].Get()), map.begin()->second.Get())
        << "a later adapter with the same identifier replaces the earlier";
    EXPECT_TRUE(m_trace->Contains("Failed to get adapter : 0x80000401", qltest::kError));
    EXPECT_TRUE(m_trace->Contains("Adapter count 5", qltest::kInfo));
}

TEST_F(AdapterHelpers, LoadAdaptersWithoutAdaptersIsSFalse)
{
    rv::utils::AdapterMap map;
    EXPECT_EQ(S_FALSE, rv::utils::LoadAdapters(m_services.Get(), map));
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(m_trace->Contains("No adapaters available", qltest::kWarning));
}

TEST_F(AdapterHelpers, LoadAdaptersFailuresEmptyTheMap)
{
    rv::utils::AdapterMap map;
    map[GUID{}] = rv::SmartPtr<IAdapter>(FakeAdapter(kIdA).Get());
    EXPECT_EQ(E_INVALIDARG, rv::utils::LoadAdapters(nullptr, map));
    m_services->m_createResult = 0x80010300u;
    EXPECT_EQ(MakeHresult(0x80070003), rv::utils::LoadAdapters(m_services.Get(), map));
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(
        m_trace->Contains("Failed to craete netinfo object: 0x80010300 (hr 0x80070003", qltest::kError));
}
} // namespace
