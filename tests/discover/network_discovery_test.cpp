// The network-discovery object's settings pass against the real settings store and options
// object (each test with its own state directory), and its address helpers.
#include "core/base64.h"
#include "core/object_impl.h"
#include "core/secure_memory_helper.h"
#include "core/zb_settings_loader.h"
#include "discover/dm_settings.h"
#include "discover/mac_address.h"
#include "discover/network_discovery.h"
#include "platform/zblib/install_dir.h"
#include "platform/zblib/string_object.h"
#include "platform/zblib/text_convert.h"
#include "qlmod/class_ids.h"
#include "tests/discover/server_test_util.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <future>
#include <ifaddrs.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
using rv::SmartPtr;
using rv::discover::CNetworkDiscovery;
using namespace rv::discover;

constexpr const wchar_t* kOptionsPassword = L"options-password";

// The eleven persisted tunables by value name, with their ids and defaults.
const std::map<std::wstring, std::pair<DWORD, DWORD>> kPersisted = {
    {L"ReadBuffer", {0x403, 512}},
    {L"SocketReadableTimeout", {0x404, 1000}},
    {L"MaxQueueLength", {0x405, 2048}},
    {L"SaltSize", {0x406, 10}},
    {L"CheckSameSubnet", {0x407, 1}},
    {L"BadPacketsThreshold", {0x408, 100}},
    {L"FailedAuthorizeLeeway", {0x409, 50}},
    {L"AdvertiseFrequency", {0x40a, 5}},
    {L"SRPIndex", {0x40b, 4}},
    {L"ThrottleThreshold", {0x40c, 20}},
    {L"ThrottleDuration", {0x40d, 1}},
};

// A new object with one reference, as its class factory hands it out.
SmartPtr<CNetworkDiscovery> NewDiscovery()
{
    auto object = std::make_unique<CNetworkDiscovery>();
    object->AddRef();
    SmartPtr<CNetworkDiscovery> held;
    held.Attach(object.release());
    return held;
}

class NetworkDiscoverySettings : public qltest::CLiveObjectFixture
{
protected:
    void SetUp() override
    {
        CLiveObjectFixture::SetUp();
        ASSERT_EQ(BRX_S_OK, m_settingsLoader.CreateZbSettingsManager(m_manager.GetAddressOf()));
        const std::wstring rvcore = zbLib::JoinPath(zbLib::InstallDirectory(L"Ravelink"), L"rvcore.dll");
        ASSERT_EQ(BRX_S_OK, m_optionsLoader.Load(rvcore.c_str()));
        ASSERT_EQ(BRX_S_OK, m_optionsLoader.CreateObject(rvcore::CLSID_Options, IOptions::IID,
                                                         m_options.GetVoidAddressOf()));
    }
    void TearDown() override
    {
        m_options.SmartPtrRelease();
        m_manager.SmartPtrRelease();
        CLiveObjectFixture::TearDown();
    }

    void StoreTunables(const std::map<std::wstring, DWORD>& values)
    {
        SmartPtr<IZbSettings> settings;
        if (BRX_FAILED(m_manager->Get(kDMSettingsPath, settings.GetAddressOf())))
        {
            ASSERT_EQ(BRX_S_OK, m_manager->Create(kDMSettingsPath, settings.GetAddressOf()));
        }
        for (const auto& [name, value] : values)
            ASSERT_EQ(BRX_S_OK, settings->PutDword(name.c_str(), value));
        ASSERT_EQ(BRX_S_OK, m_manager->Put(settings.Get()));
    }

    // What the store holds under the discovery path (absent values left out).
    std::map<std::wstring, DWORD> StoredTunables()
    {
        std::map<std::wstring, DWORD> stored;
        SmartPtr<IZbSettings> settings;
        if (BRX_FAILED(m_manager->Get(kDMSettingsPath, settings.GetAddressOf())))
            return stored;
        for (const auto& [name, row] : kPersisted)
        {
            DWORD value = 0;
            if (BRX_SUCCEEDED(settings->GetDword(name.c_str(), &value)))
                stored[name] = value;
        }
        return stored;
    }

    static std::wstring Protect(const std::wstring& password)
    {
        const std::string narrow = zbLib::WideToUtf8(password);
        std::vector<BYTE> blob;
        EXPECT_EQ(S_OK, CSecureMemoryHelper::Encrypt(reinterpret_cast<const BYTE*>(narrow.data()),
                                                     static_cast<DWORD>(narrow.size()), &blob));
        return zbLib::Utf8ToWide(rv::utils::Base64Encode(blob.data(), blob.size()));
    }

    void SetOptions(std::optional<DWORD> port, bool password)
    {
        if (port)
        {
            ASSERT_EQ(BRX_S_OK, m_options->SetPort(*port));
        }
        if (password)
        {
            ASSERT_EQ(BRX_S_OK, m_options->SetNetworkPassword(Protect(kOptionsPassword).c_str()));
        }
    }

    static SmartPtr<zbLib::KVC> NewKvc()
    {
        SmartPtr<zbLib::KVC> kvc;
        EXPECT_EQ(BRX_S_OK, zbLib::CreateKVC(kvc.GetAddressOf()));
        return kvc;
    }

    // The protected text of the options' password, or "<absent>".
    std::wstring OptionsPasswordText()
    {
        SmartPtr<zbLib::KVC> options;
        EXPECT_EQ(BRX_S_OK, m_options->GetOptions(options.GetAddressOf()));
        return StringAt(options.Get(), rvcore::OPTION_NETWORK_PASSWORD);
    }

    static std::wstring StringAt(zbLib::KVC* kvc, DWORD key)
    {
        wchar_t text[2048] = {};
        DWORD length = 0;
        if (!kvc->GetStringW(key, text, 2048, &length))
            return L"<absent>";
        return text;
    }

    rv::core::ZbSettingsLoader m_settingsLoader;
    SmartPtr<IZbSettingsManager> m_manager;
    rv::core::TrustedInterfaceLoader m_optionsLoader;
    SmartPtr<IOptions> m_options;
};

struct SettingsCase
{
    const char* name;
    std::map<std::wstring, DWORD> stored; // tunables in the store before the pass
    std::optional<DWORD> optionsPort;     // key 0 of the options
    bool optionsPassword;                 // key 1 of the options
    std::map<DWORD, DWORD> hostDwords;    // the host's parameters
    std::optional<std::wstring> hostEncryptedPassword;
    HRESULT expected;
    std::map<DWORD, DWORD> expectedDwords; // in the settings after the pass (beyond the tunables)
    std::optional<DWORD> expectedAbsent;   // an id that must be absent
    bool expectOptionsPassword;            // EncryptedPassword is the options' text (a failed port
                                           // row ends the pass before the password row)
};

void PrintTo(const SettingsCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetworkDiscoverySettingsTable : public NetworkDiscoverySettings,
                                      public ::testing::WithParamInterface<SettingsCase>
{
};

const SettingsCase kSettingsCases[] = {
    {"EmptyStoreGetsAllDefaultsAndOptionsFillTheGaps",
     {},
     31555,
     true,
     {{eDMSettings_Timeout, 60}},
     std::nullopt,
     S_OK,
     {{eDMSettings_ListenPort, 31555}, {eDMSettings_Timeout, 60}},
     std::nullopt,
     true},
    {"StoredValuesWinOverTheHostsAndAreNotRewritten",
     {{L"SaltSize", 16}, {L"AdvertiseFrequency", 2}},
     31555,
     true,
     {{eDMSettings_SaltSize, 12}, {eDMSettings_ReadBuffer, 4096}},
     std::nullopt,
     S_OK,
     {{eDMSettings_ListenPort, 31555}},
     std::nullopt,
     true},
    {"HostPortAndPasswordWinOverTheOptions",
     {},
     31555,
     true,
     {{eDMSettings_ListenPort, 4000}},
     L"host-protected-text",
     S_OK,
     {{eDMSettings_ListenPort, 4000}},
     std::nullopt,
     false},
    {"OptionsWithoutPortFailAfterTheDefaults",
     {},
     std::nullopt,
     true,
     {},
     std::nullopt,
     E_FAIL,
     {},
     eDMSettings_ListenPort,
     false},
    {"OptionsWithoutPortFailEvenWithAHostPort",
     {},
     std::nullopt,
     true,
     {{eDMSettings_ListenPort, 4000}},
     std::nullopt,
     E_FAIL,
     {{eDMSettings_ListenPort, 4000}},
     std::nullopt,
     false},
    {"OptionsWithoutPasswordOnlyLeaveItUnset",
     {},
     31555,
     false,
     {},
     std::nullopt,
     S_OK,
     {{eDMSettings_ListenPort, 31555}},
     std::nullopt,
     false},
};

TEST_P(NetworkDiscoverySettingsTable, SettingsPass)
{
    const SettingsCase& c = GetParam();
    StoreTunables(c.stored);
    SetOptions(c.optionsPort, c.optionsPassword);
    const std::wstring optionsText = OptionsPasswordText();

    auto params = NewKvc();
    for (const auto& [id, value] : c.hostDwords)
        ASSERT_TRUE(params->SetDWORD(id, value));
    if (c.hostEncryptedPassword)
    {
        ASSERT_TRUE(params->SetStringW(eDMSettings_EncryptedPassword, c.hostEncryptedPassword->c_str()));
    }
    const DWORD hostCount = params->GetCount();
    const DWORD hostChanges = params->GetChangeCount();

    SmartPtr<CNetworkDiscovery> discovery = NewDiscovery();
    EXPECT_EQ(c.expected, discovery->AddInternalSettings(params.Get(), true));

    // Every tunable is stored once the pass is over, and a stored one kept its value.
    std::map<std::wstring, DWORD> expectedStore;
    for (const auto& [name, row] : kPersisted)
        expectedStore[name] = c.stored.count(name) ? c.stored.at(name) : row.second;
    EXPECT_EQ(expectedStore, StoredTunables());

    EXPECT_EQ(hostCount, params->GetCount()) << "the host's parameters are copied, never written";
    EXPECT_EQ(hostChanges, params->GetChangeCount());

    zbLib::KVC* settings = discovery->Settings();
    ASSERT_NE(nullptr, settings);
    for (const auto& [name, row] : kPersisted)
    {
        DWORD value = 0;
        EXPECT_TRUE(settings->GetDWORD(row.first, &value));
        EXPECT_EQ(expectedStore[name], value) << zbLib::WideToUtf8(name) << ": the stored value wins";
    }
    for (const auto& [id, value] : c.expectedDwords)
    {
        DWORD got = 0;
        EXPECT_TRUE(settings->GetDWORD(id, &got)) << std::hex << id;
        EXPECT_EQ(value, got) << std::hex << id;
    }
    if (c.expectedAbsent)
    {
        EXPECT_FALSE(settings->Exists(*c.expectedAbsent));
    }
    std::wstring password = L"<absent>";
    if (c.hostEncryptedPassword)
        password = *c.hostEncryptedPassword;
    else if (c.expectOptionsPassword)
        password = optionsText;
    EXPECT_EQ(password, StringAt(settings, eDMSettings_EncryptedPassword));
    EXPECT_FALSE(settings->Exists(4)) << "id 4 is never written";
    discovery.SmartPtrRelease();
}

INSTANTIATE_TEST_SUITE_P(Cases, NetworkDiscoverySettingsTable, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace

namespace
{
TEST_F(NetworkDiscoverySettings, EachPassRereadsTheStoreAndWritesNoDefaultTwice)
{
    SetOptions(31555, true);
    auto params = NewKvc();
    SmartPtr<CNetworkDiscovery> discovery = NewDiscovery();
    ASSERT_EQ(S_OK, discovery->AddInternalSettings(params.Get(), true));
    EXPECT_TRUE(m_trace->Contains("Attempting to create default key values...", qltest::kInfo));

    // Another process changes a tunable between two starts of the same object.
    StoreTunables({{L"AdvertiseFrequency", 7}});
    m_trace->Clear();
    ASSERT_EQ(S_OK, discovery->AddInternalSettings(params.Get(), true));
    EXPECT_FALSE(m_trace->Contains("Attempting to create default key values..."))
        << "with every tunable stored the pass reads them and writes nothing";
    DWORD frequency = 0;
    ASSERT_TRUE(discovery->Settings()->GetDWORD(eDMSettings_AdvertiseFrequency, &frequency));
    EXPECT_EQ(7u, frequency);
}

TEST_F(NetworkDiscoverySettings, MissingPortFailsTheStartOnEveryPassWithItsTraces)
{
    SetOptions(std::nullopt, true);
    auto params = NewKvc();
    SmartPtr<CNetworkDiscovery> discovery = NewDiscovery();
    for (int pass = 0; pass < 2; ++pass)
    {
        m_trace->Clear();
        EXPECT_EQ(E_FAIL, discovery->AddInternalSettings(params.Get(), true));
        EXPECT_TRUE(m_trace->Contains("Failed to get QuillonSettings DWORD key [0]", qltest::kWarning));
        EXPECT_TRUE(m_trace->Contains(
            "Failed to correctly read settings after recreation.  Exiting...: 80004005", qltest::kError));
    }
    // Once the port is set the same object starts.
    SetOptions(31556, false);
    EXPECT_EQ(S_OK, discovery->AddInternalSettings(params.Get(), true));
}

TEST_F(NetworkDiscoverySettings, ParametersThatCannotBeCopiedFailTheStart)
{
    SmartPtr<CNetworkDiscovery> discovery = NewDiscovery();
    EXPECT_EQ(E_FAIL, discovery->AddInternalSettings(nullptr, true));
    EXPECT_TRUE(m_trace->Contains("Failed to Clone settings", qltest::kError));
    EXPECT_TRUE(StoredTunables().empty()) << "nothing is written before the copy exists";
}
} // namespace

namespace
{
using brxneti::PLDResult;

// An address whose type is fixed, or whose type cannot be read.
class CFakeIP final : public rv::CObjectImpl<rv::CObjectBase, IIPAddress>
{
public:
    CFakeIP(DWORD type, PLDResult typeResult) : m_type(type), m_typeResult(typeResult) {}

    PLDResult IsSet() override { return brxneti::PLD_S_OK; }
    PLDResult GetType(DWORD* type) override
    {
        *type = m_type;
        return m_typeResult;
    }
    PLDResult Compare(IIPAddress*) override { return brxneti::PLD_E_FAIL; }
    PLDResult GetIPv4(DWORD*) override { return brxneti::PLD_E_FAIL; }
    PLDResult GetIPv6(BYTE*) override { return brxneti::PLD_E_FAIL; }
    PLDResult GetPrefixLength(DWORD*) override { return brxneti::PLD_E_FAIL; }
    PLDResult SetIPv4(DWORD) override { return brxneti::PLD_E_FAIL; }
    PLDResult SetIPv6(const BYTE*) override { return brxneti::PLD_E_FAIL; }
    PLDResult SetPrefixLength(DWORD) override { return brxneti::PLD_E_FAIL; }
    PLDResult Clear() override { return brxneti::PLD_E_FAIL; }
    PLDResult SetFromString(const wchar_t*) override { return brxneti::PLD_E_FAIL; }
    PLDResult SetFromStringA(const char*) override { return brxneti::PLD_E_FAIL; }
    PLDResult GetStringW(wchar_t*, DWORD*) override { return brxneti::PLD_E_FAIL; }
    PLDResult IsLoopback() override { return brxneti::PLD_S_FALSE; }
    PLDResult IsInSameSubnet(IIPAddress*) override { return brxneti::PLD_S_FALSE; }
    PLDResult Clone(IIPAddress**) override { return brxneti::PLD_E_FAIL; }
    PLDResult GetString(zbLib::IString**) override { return brxneti::PLD_E_FAIL; }

private:
    DWORD m_type;
    PLDResult m_typeResult;
};

// Hands out its addresses in order, then PLD_S_NO_MORE (or a failure, when told).
class CFakeIPEnum final : public rv::CObjectImpl<rv::CObjectBase, IIPAddressEnum>
{
public:
    CFakeIPEnum(std::vector<SmartPtr<IIPAddress>> ips, PLDResult atEnd)
        : m_ips(std::move(ips)), m_atEnd(atEnd)
    {
    }

    PLDResult GetCount(DWORD* count) override
    {
        *count = static_cast<DWORD>(m_ips.size());
        return brxneti::PLD_S_OK;
    }
    PLDResult Next(IIPAddress** out) override
    {
        if (m_next >= m_ips.size())
            return m_atEnd;
        *out = m_ips[m_next++].Get();
        (*out)->AddRef();
        return brxneti::PLD_S_OK;
    }
    PLDResult Reset() override
    {
        m_next = 0;
        return brxneti::PLD_S_OK;
    }

private:
    std::vector<SmartPtr<IIPAddress>> m_ips;
    PLDResult m_atEnd;
    size_t m_next = 0;
};

class CFakeAdapter final : public rv::CObjectImpl<rv::CObjectBase, IAdapter>
{
public:
    CFakeAdapter(std::vector<SmartPtr<IIPAddress>> ips, PLDResult enumResult, PLDResult atEnd,
                 std::vector<BYTE> mac = {})
        : m_ips(std::move(ips)), m_enumResult(enumResult), m_atEnd(atEnd), m_mac(std::move(mac))
    {
    }

    PLDResult GetIPAddressEnumerator(IIPAddressEnum** out) override
    {
        if (m_enumResult != brxneti::PLD_S_OK)
            return m_enumResult;
        auto e = std::make_unique<CFakeIPEnum>(m_ips, m_atEnd);
        e->AddRef();
        *out = e.release();
        return brxneti::PLD_S_OK;
    }
    PLDResult GetBinaryProperty(DWORD id, BYTE* buffer, DWORD* cbBuffer) override
    {
        if (id != brxneti::PLD_PROP_PHYSICAL_ADDRESS || m_mac.empty())
            return brxneti::PLD_E_NOT_FOUND;
        const DWORD room = *cbBuffer;
        *cbBuffer = static_cast<DWORD>(m_mac.size());
        if (room < m_mac.size())
            return brxneti::PLD_E_BUFFER_TOO_SMALL;
        std::copy(m_mac.begin(), m_mac.end(), buffer);
        return brxneti::PLD_S_OK;
    }
    PLDResult GetStringProperty(DWORD, zbLib::IString**) override { return brxneti::PLD_E_FAIL; }

private:
    std::vector<SmartPtr<IIPAddress>> m_ips;
    PLDResult m_enumResult;
    PLDResult m_atEnd;
    std::vector<BYTE> m_mac;
};

template <class T, class... Args> SmartPtr<T> Make(Args&&... args)
{
    auto object = std::make_unique<T>(std::forward<Args>(args)...);
    object->AddRef();
    SmartPtr<T> held;
    held.Attach(object.release());
    return held;
}

SmartPtr<IIPAddress> Ip(DWORD type, PLDResult typeResult = brxneti::PLD_S_OK)
{
    SmartPtr<CFakeIP> ip = Make<CFakeIP>(type, typeResult);
    return SmartPtr<IIPAddress>(ip.Get());
}

class NetworkDiscoveryBindIP : public qltest::CLiveObjectFixture
{
};

TEST_F(NetworkDiscoveryBindIP, TheAdaptersFirstIPv4AddressIsTheBindAddress)
{
    auto v6 = Ip(brxneti::PLD_ADDRESS_IPV6);
    auto first = Ip(brxneti::PLD_ADDRESS_IPV4);
    auto second = Ip(brxneti::PLD_ADDRESS_IPV4);
    struct Case
    {
        const char* name;
        std::vector<SmartPtr<IIPAddress>> ips;
        PLDResult enumResult;
        PLDResult atEnd;
        bool expectFailure;
        IIPAddress* expected;
    } cases[] = {
        {"IPv6 skipped, first IPv4 taken",
         {v6, first, second},
         brxneti::PLD_S_OK,
         brxneti::PLD_S_NO_MORE,
         false,
         first.Get()},
        // No IPv4 address is no failure: the server decides whether it can run unbound.
        {"only IPv6", {v6}, brxneti::PLD_S_OK, brxneti::PLD_S_NO_MORE, false, nullptr},
        {"no address", {}, brxneti::PLD_S_OK, brxneti::PLD_S_NO_MORE, false, nullptr},
        {"type unreadable",
         {Ip(brxneti::PLD_ADDRESS_IPV4, brxneti::PLD_E_FAIL), first},
         brxneti::PLD_S_OK,
         brxneti::PLD_S_NO_MORE,
         true,
         nullptr},
        {"no enumerator", {first}, brxneti::PLD_E_NOT_INITIALIZED, brxneti::PLD_S_NO_MORE, true, nullptr},
        {"Next fails", {v6}, brxneti::PLD_S_OK, brxneti::PLD_E_FAIL, true, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto adapter = Make<CFakeAdapter>(c.ips, c.enumResult, c.atEnd);
        SmartPtr<IIPAddress> bind;
        const HRESULT hr = CNetworkDiscovery::GetBindIP(adapter.Get(), bind.GetAddressOf());
        EXPECT_EQ(c.expectFailure, FAILED(hr)) << std::hex << hr;
        EXPECT_EQ(c.expected, bind.Get());
    }
    SmartPtr<IIPAddress> bind;
    EXPECT_EQ(E_INVALIDARG, CNetworkDiscovery::GetBindIP(nullptr, bind.GetAddressOf()));
    EXPECT_EQ(E_INVALIDARG,
              CNetworkDiscovery::GetBindIP(Make<CFakeAdapter>(std::vector<SmartPtr<IIPAddress>>{},
                                                              brxneti::PLD_S_OK, brxneti::PLD_S_NO_MORE)
                                               .Get(),
                                           nullptr));
}

// The machine's own IPv4 addresses from the system, loopback and interfaces without a
// hardware address left out as the network-driver services leave them out.
std::multiset<std::string> SystemIPv4Addresses()
{
    std::multiset<std::string> addresses;
    std::set<std::string> withHardware;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next)
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET)
            withHardware.insert(a->ifa_name);
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next)
    {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || !withHardware.count(a->ifa_name) ||
            std::string(a->ifa_name) == "lo")
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof(text));
        addresses.insert(text);
    }
    freeifaddrs(list);
    return addresses;
}

TEST_F(NetworkDiscoveryBindIP, LocalIPListHoldsEveryIPv4AddressOfTheMachine)
{
    SmartPtr<zbLib::IVC> list;
    ASSERT_EQ(S_OK, CNetworkDiscovery::GetLocalIPList(list.GetAddressOf()));
    ASSERT_TRUE(list);
    std::multiset<std::string> listed;
    for (DWORD i = 0; i < list->GetCount(); ++i)
    {
        SmartPtr<IIPAddress> ip;
        ASSERT_TRUE(list->GetObjectAs(i, IIPAddress::IID, ip.GetVoidAddressOf()));
        DWORD type = 0;
        ASSERT_EQ(brxneti::PLD_S_OK, ip->GetType(&type));
        EXPECT_EQ(brxneti::PLD_ADDRESS_IPV4, type);
        wchar_t text[64] = {};
        DWORD cch = 64;
        ASSERT_EQ(brxneti::PLD_S_OK, ip->GetStringW(text, &cch));
        listed.insert(zbLib::WideToUtf8(text));
    }
    EXPECT_EQ(SystemIPv4Addresses(), listed);
    EXPECT_EQ(E_POINTER, CNetworkDiscovery::GetLocalIPList(nullptr));
}
} // namespace

namespace
{
using qltest::CRecordingCallback;
using qltest::CUdpEndpoint;

extern "C" BRXRESULT GetFactory(REFCLSID clsid, void** ppFactory);

constexpr BYTE kAdapterMac[] = {0x02, 0x51, 0x4C, 0x00, 0x00, 0x07};

// Discovery started through the object on loopback, with the machine set up and the product
// options holding a free port and a password. Nothing leaves the loopback interface: the
// server is tied to it and nothing is broadcast.
class NetworkDiscoveryStart : public NetworkDiscoverySettings
{
protected:
    void SetUp() override
    {
        NetworkDiscoverySettings::SetUp();
        qltest::SetUpMachine();
        m_port = qltest::FreePort();
        SetOptions(m_port, true);
        // Quick idle passes, so that a stop is seen at once.
        StoreTunables({{L"SocketReadableTimeout", 10}});
        m_callback = CRecordingCallback::Create();
        m_loopback = qltest::Address(L"127.0.0.1");
    }
    void TearDown() override
    {
        m_loopback.SmartPtrRelease();
        m_callback.SmartPtrRelease();
        NetworkDiscoverySettings::TearDown();
    }

    SmartPtr<IAdapter> LoopbackAdapter()
    {
        auto adapter = Make<CFakeAdapter>(
            std::vector<SmartPtr<IIPAddress>>{Ip(brxneti::PLD_ADDRESS_IPV6), m_loopback}, brxneti::PLD_S_OK,
            brxneti::PLD_S_NO_MORE, std::vector<BYTE>(std::begin(kAdapterMac), std::end(kAdapterMac)));
        return SmartPtr<IAdapter>(adapter.Get());
    }
    bool WaitRunning(CNetworkDiscovery* discovery)
    {
        return qltest::WaitFor(
            [&] { return discovery->Server() != nullptr && discovery->Server()->IsStarted(); });
    }
    // A datagram from another loopback address reaches the host's packet callback only when
    // the server listens on that port. Sent again until heard: the reader binds its socket
    // only once it runs.
    bool HeardOn(WORD port)
    {
        const size_t before = m_callback->WaitReceived(0, 0);
        CUdpEndpoint peer("127.0.0.2");
        for (int attempt = 0; attempt < 40; ++attempt)
        {
            peer.SendTo(qltest::Bytes(8, 0), qltest::V4("127.0.0.1", port));
            if (m_callback->WaitReceived(before + 1, 50) > before)
                return true;
        }
        return false;
    }

    WORD m_port = 0;
    SmartPtr<CRecordingCallback> m_callback;
    SmartPtr<IIPAddress> m_loopback;
};

TEST_F(NetworkDiscoveryStart, AdapterStartRunsOnItsIPv4AddressWithItsMacAndTheLocalAddresses)
{
    SmartPtr<CNetworkDiscovery> discovery = NewDiscovery();
    auto params = NewKvc();
    ASSERT_EQ(S_OK, discovery->Start(LoopbackAdapter().Get(), params.Get(), m_callback.Get()));
    ASSERT_TRUE(WaitRunning(discovery.Get()));
    EXPECT_TRUE(HeardOn(static_cast<WORD>(m_port))) << "the options' port";

    zbLib::KVC* settings = discovery->Settings();
    QWORD image = 0;
    ASSERT_TRUE(settings->GetQword(eDMSettings_LocalMAC, &image));
    EXPECT_EQ(0x0700004C5102ull, image) << "the address bytes, first octet lowest";
    BYTE back[6] = {};
    MacImageToFieldBytes(image, 6, back);
    EXPECT_TRUE(std::equal(std::begin(back), std::end(back), std::begin(kAdapterMac)));
    DWORD size = 0;
    ASSERT_TRUE(settings->GetDWORD(eDMSettings_LocalMACSize, &size));
    EXPECT_EQ(6u, size);
    SmartPtr<zbLib::IVC> local;
    ASSERT_TRUE(settings->GetObjectAs(eDMSettings_LocalIPList, zbLib::IVC::IID, local.GetVoidAddressOf()));
    EXPECT_EQ(SystemIPv4Addresses().size(), local->GetCount());

    // A second start while discovery runs changes nothing.
    auto other = NewKvc();
    ASSERT_TRUE(other->SetDWORD(eDMSettings_ListenPort, qltest::FreePort()));
    EXPECT_EQ(S_OK, discovery->Start(LoopbackAdapter().Get(), other.Get(), m_callback.Get()));
    EXPECT_EQ(settings, discovery->Settings());
    EXPECT_TRUE(m_trace->Contains("Discover Mode server already started", qltest::kInfo));

    EXPECT_EQ(S_OK, discovery->Stop());
    const auto errors = m_callback->WaitErrors(1);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(0u, errors[0].result);
    EXPECT_EQ(qltest::kStopped, errors[0].detail);
    EXPECT_EQ(S_OK, discovery->Stop()) << "stopping a stopped discovery";
}

TEST_F(NetworkDiscoveryStart, AFailedStartLeavesNothingThatTheNextStartWouldRunWith)
{
    SmartPtr<CNetworkDiscovery> discovery = NewDiscovery();
    // No IPv4 address: no bind address, which the server refuses while BindSenderIP holds.
    auto noIPv4 = Make<CFakeAdapter>(std::vector<SmartPtr<IIPAddress>>{Ip(brxneti::PLD_ADDRESS_IPV6)},
                                     brxneti::PLD_S_OK, brxneti::PLD_S_NO_MORE,
                                     std::vector<BYTE>(std::begin(kAdapterMac), std::end(kAdapterMac)));
    auto first = NewKvc();
    const WORD firstPort = qltest::FreePort();
    ASSERT_TRUE(first->SetDWORD(eDMSettings_ListenPort, firstPort));
    EXPECT_TRUE(FAILED(discovery->Start(noIPv4.Get(), first.Get(), m_callback.Get())));
    EXPECT_TRUE(m_trace->Contains("Failed to start server", qltest::kError));

    auto second = NewKvc();
    const WORD secondPort = qltest::FreePort();
    ASSERT_TRUE(second->SetDWORD(eDMSettings_ListenPort, secondPort));
    ASSERT_EQ(S_OK, discovery->Start(LoopbackAdapter().Get(), second.Get(), m_callback.Get()));
    ASSERT_TRUE(WaitRunning(discovery.Get()));
    EXPECT_TRUE(HeardOn(secondPort)) << "the second start's port, not the failed one's";
    EXPECT_EQ(S_OK, discovery->Stop());
}

TEST_F(NetworkDiscoveryStart, AddressStartTakesTheHostsParametersWithoutTheAdapterValues)
{
    SmartPtr<CNetworkDiscovery> discovery = NewDiscovery();
    SmartPtr<INetworkDiscovery> byAddress;
    ASSERT_EQ(BRX_S_OK, byAddress.QueryFrom(discovery->GetUnknown()));
    EXPECT_EQ(E_INVALIDARG, byAddress->Start(m_loopback.Get(), nullptr, m_callback.Get()));
    auto params = NewKvc();
    ASSERT_EQ(S_OK, byAddress->Start(m_loopback.Get(), params.Get(), m_callback.Get()));
    ASSERT_TRUE(WaitRunning(discovery.Get()));
    EXPECT_NE(params.Get(), discovery->Settings()) << "a copy of the parameters";
    EXPECT_FALSE(discovery->Settings()->Exists(eDMSettings_LocalMAC));
    EXPECT_FALSE(discovery->Settings()->Exists(eDMSettings_LocalIPList));
    EXPECT_TRUE(HeardOn(static_cast<WORD>(m_port)));
    // Letting go of the object stops discovery, which is reported.
    byAddress.SmartPtrRelease();
    discovery.SmartPtrRelease();
    const auto errors = m_callback->WaitErrors(1);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(qltest::kStopped, errors[0].detail);
}

TEST_F(NetworkDiscoveryStart, StartsAndStopsFromSeveralThreadsAreSerialised)
{
    SmartPtr<CNetworkDiscovery> discovery = NewDiscovery();
    SmartPtr<IAdapter> adapter = LoopbackAdapter();
    auto params = NewKvc();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 8; ++i)
                {
                    if (FAILED(discovery->Start(adapter.Get(), params.Get(), m_callback.Get())))
                        ++failures;
                    if (FAILED(discovery->Stop()))
                        ++failures;
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_FALSE(discovery->Server()->IsStarted());
    for (const auto& report : m_callback->Errors())
    {
        EXPECT_EQ(0u, report.result);
        EXPECT_EQ(qltest::kStopped, report.detail) << "every run ended by a stop";
    }
    // The object can still run discovery afterwards.
    ASSERT_EQ(S_OK, discovery->Start(adapter.Get(), params.Get(), m_callback.Get()));
    ASSERT_TRUE(WaitRunning(discovery.Get()));
    EXPECT_TRUE(HeardOn(static_cast<WORD>(m_port)));
    EXPECT_EQ(S_OK, discovery->Stop());
}

TEST_F(NetworkDiscoveryStart, CallsFromTheHostsCallbackDoNotWaitForTheThreadThatStops)
{
    SmartPtr<CNetworkDiscovery> discovery = NewDiscovery();
    auto params = NewKvc();
    ASSERT_EQ(S_OK, discovery->Start(LoopbackAdapter().Get(), params.Get(), m_callback.Get()));
    ASSERT_TRUE(WaitRunning(discovery.Get()));
    // The host stops discovery from one thread and calls the object again from the callback
    // that the stop makes, while the first thread still waits in Stop.
    std::promise<std::pair<HRESULT, HRESULT>> inCallback;
    m_callback->OnNextError(
        [&]
        {
            const HRESULT stopped = discovery->Stop();
            const HRESULT started = discovery->Start(LoopbackAdapter().Get(), params.Get(), m_callback.Get());
            inCallback.set_value({stopped, started});
        });
    auto stop = std::async(std::launch::async, [&] { return discovery->Stop(); });
    ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(10))) << "deadlock";
    EXPECT_EQ(S_OK, stop.get());
    const auto [stopped, started] = inCallback.get_future().get();
    EXPECT_EQ(rv::discover::HRESULT_STOP_FROM_CALLBACK, stopped);
    EXPECT_EQ(rv::discover::HRESULT_SERVER_TERMINATING, started)
        << "no new run from within the one that ends";
    EXPECT_FALSE(discovery->Server()->IsStarted());
}

TEST_F(NetworkDiscoveryStart, AFreshThreadRestartsDiscoveryAfterAFinishedRun)
{
    SmartPtr<CNetworkDiscovery> discovery = NewDiscovery();
    SmartPtr<IAdapter> adapter = LoopbackAdapter();
    auto params = NewKvc();
    for (int round = 1; round <= 3; ++round)
    {
        SCOPED_TRACE(round);
        // A host's service loop: each start on a new thread of its own, the last run stopped.
        HRESULT started = E_FAIL;
        std::thread([&] { started = discovery->Start(adapter.Get(), params.Get(), m_callback.Get()); })
            .join();
        ASSERT_EQ(S_OK, started);
        ASSERT_TRUE(WaitRunning(discovery.Get()));
        EXPECT_TRUE(HeardOn(static_cast<WORD>(m_port)));
        EXPECT_EQ(S_OK, discovery->Stop());
        ASSERT_EQ(static_cast<size_t>(round), m_callback->WaitErrors(static_cast<size_t>(round)).size());
        EXPECT_FALSE(discovery->Server()->IsStarted());

        // The reader and the worker are gone: the next threads, which the system gives their
        // identifiers, are the host's, not discovery's.
        int taken = 0;
        for (int i = 0; i < 20; ++i)
            std::thread([&] { taken += discovery->Server()->IsDiscoveryThread() ? 1 : 0; }).join();
        EXPECT_EQ(0, taken);
    }
    EXPECT_FALSE(m_trace->Contains("Start called from a discovery callback"));
}

TEST_F(NetworkDiscoveryStart, NullArgumentsAreRefusedBeforeAnythingIsMade)
{
    SmartPtr<CNetworkDiscovery> discovery = NewDiscovery();
    auto params = NewKvc();
    EXPECT_EQ(E_INVALIDARG,
              discovery->Start(static_cast<IAdapter*>(nullptr), params.Get(), m_callback.Get()));
    EXPECT_EQ(E_INVALIDARG, discovery->Start(LoopbackAdapter().Get(), nullptr, m_callback.Get()));
    EXPECT_EQ(nullptr, discovery->Server());
    EXPECT_EQ(S_OK, discovery->Stop()) << "nothing to stop";
}

TEST_F(NetworkDiscoverySettings, GetFactoryServesTheObjectUnderBothIdentifiers)
{
    for (const GUID& clsid : {qlmod::CLSID_NetworkDiscovery, qlmod::CLSID_AdapterDiscovery})
    {
        SmartPtr<IBrxFactory> factory;
        ASSERT_EQ(BRX_S_OK, GetFactory(clsid, factory.GetVoidAddressOf()));
        SmartPtr<IAdapterDiscovery> first;
        SmartPtr<IAdapterDiscovery> second;
        ASSERT_EQ(BRX_S_OK, factory->CreateInstance(IAdapterDiscovery::IID, first.GetVoidAddressOf()));
        ASSERT_EQ(BRX_S_OK, factory->CreateInstance(IAdapterDiscovery::IID, second.GetVoidAddressOf()));
        EXPECT_NE(first.Get(), second.Get()) << "a new object per request";

        void* base = nullptr;
        void* network = nullptr;
        void* adapter = nullptr;
        ASSERT_EQ(BRX_S_OK, first->QueryInterface(IBrxBase::IID, &base));
        ASSERT_EQ(BRX_S_OK, first->QueryInterface(INetworkDiscovery::IID, &network));
        ASSERT_EQ(BRX_S_OK, first->QueryInterface(IAdapterDiscovery::IID, &adapter));
        EXPECT_EQ(base, network) << "IBrxBase is the INetworkDiscovery pointer";
        EXPECT_EQ(static_cast<void*>(first.Get()), adapter);
        EXPECT_NE(base, adapter);
        for (void* p : {base, network, adapter})
            static_cast<IBrxBase*>(p)->Release();
        void* none = &base;
        EXPECT_EQ(BRX_E_NOINTERFACE, first->QueryInterface(ISRP::IID, &none));
        EXPECT_EQ(nullptr, none);
        EXPECT_EQ(BRX_E_INVALIDARG, first->QueryInterface(IAdapterDiscovery::IID, nullptr));
    }
}
} // namespace
