/*
 * Tests the address, network information and service objects that BrxNeti.dll creates by class ID.
 * The fixture turns text into an address object and back, and the tests use those two helpers to
 * check parsing, binary values, comparison and buffer handling. The last test goes from the
 * services object through INetInfo to the adapter enumerator, which works only once Init has
 * succeeded.
 */
#include "platform/zblib/string_object.h"
#include "qlmod/brxneti.h"
#include "tests/modules/module_fixture.h"

#include <string>

namespace
{
using namespace brxneti;

class BrxNeti : public qltest::CModuleFixture
{
protected:
    BrxNeti() : CModuleFixture("BrxNeti.dll") {}

    // A text that is refused is recorded as a failure, but the object is still returned, so the
    // calling test goes on with an address that was not set.
    rv::SmartPtr<IIPAddress> Address(const wchar_t* text)
    {
        auto ip = Create<IIPAddress>(CLSID_IPAddress);
        EXPECT_EQ(PLD_S_OK, ip->SetFromString(text)) << zbLib::WideToUtf8(text);
        return ip;
    }

    static std::wstring Text(IIPAddress* ip)
    {
        wchar_t buffer[64] = {};
        DWORD cch = 64;
        return ip->GetStringW(buffer, &cch) == PLD_S_OK ? std::wstring(buffer) : std::wstring(L"<none>");
    }
};

// For a refused text, canonical is null and must not be read.
struct TextCase
{
    const wchar_t* text;
    DWORD type; // PLD_ADDRESS_NONE: refused
    const wchar_t* canonical;
};

class AddressText : public BrxNeti, public ::testing::WithParamInterface<TextCase>
{
};

TEST_P(AddressText, ParsesOnlyWhatIsAnAddressAndPrintsItCanonically)
{
    const TextCase& c = GetParam();
    auto ip = Create<IIPAddress>(CLSID_IPAddress);
    // A valid address is set first, so that a refused text can be seen to leave the old value in
    // place.
    ASSERT_EQ(PLD_S_OK, ip->SetFromString(L"10.9.8.7"));
    const PLDResult r = ip->SetFromString(c.text);
    DWORD type = 99;
    ASSERT_EQ(PLD_S_OK, ip->GetType(&type));
    if (c.type == PLD_ADDRESS_NONE)
    {
        EXPECT_EQ(PLD_E_INVALIDARG, r);
        EXPECT_EQ(L"10.9.8.7", Text(ip.Get())) << "a refused text changes nothing";
        // Returning here also keeps the null canonical out of the string comparison below.
        return;
    }
    EXPECT_EQ(PLD_S_OK, r);
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.canonical, Text(ip.Get()));
}

// The IPv6 cases show lower case, shortened zeros and a mapped IPv4 address that stays IPv6. The
// refused ones are a missing part, a part above 255, a leading space, an empty text and a prefix
// length.
INSTANTIATE_TEST_SUITE_P(Texts, AddressText,
                         ::testing::Values(TextCase{L"192.168.1.20", PLD_ADDRESS_IPV4, L"192.168.1.20"},
                                           TextCase{L"0.0.0.0", PLD_ADDRESS_IPV4, L"0.0.0.0"},
                                           TextCase{L"FE80:0:0::1", PLD_ADDRESS_IPV6, L"fe80::1"},
                                           TextCase{L"::ffff:1.2.3.4", PLD_ADDRESS_IPV6, L"::ffff:1.2.3.4"},
                                           TextCase{L"1.2.3", PLD_ADDRESS_NONE, nullptr},
                                           TextCase{L"256.1.1.1", PLD_ADDRESS_NONE, nullptr},
                                           TextCase{L" 10.0.0.1", PLD_ADDRESS_NONE, nullptr},
                                           TextCase{L"", PLD_ADDRESS_NONE, nullptr},
                                           TextCase{L"10.0.0.1/24", PLD_ADDRESS_NONE, nullptr}));

TEST_F(BrxNeti, IPv4ValueIsInNetworkOrder)
{
    auto ip = Address(L"10.1.2.3");
    DWORD v4 = 0;
    ASSERT_EQ(PLD_S_OK, ip->GetIPv4(&v4));
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&v4);
    EXPECT_EQ(10, bytes[0]);
    EXPECT_EQ(3, bytes[3]);
    auto other = Create<IIPAddress>(CLSID_IPAddress);
    ASSERT_EQ(PLD_S_OK, other->SetIPv4(v4));
    EXPECT_EQ(PLD_S_OK, other->Compare(ip.Get()));
    BYTE v6[16];
    EXPECT_EQ(PLD_E_NOT_FOUND, ip->GetIPv6(v6));
}

TEST_F(BrxNeti, CompareSubnetAndLoopback)
{
    auto a = Address(L"192.168.5.10");
    auto b = Address(L"192.168.5.200");
    auto c = Address(L"192.168.6.10");
    auto v6 = Address(L"::1");
    // A difference in value or family is answered with PLD_S_FALSE, a null argument with an error,
    // so the tests compare exact codes.
    EXPECT_EQ(PLD_S_FALSE, a->Compare(b.Get()));
    EXPECT_EQ(PLD_S_FALSE, a->Compare(v6.Get()));
    EXPECT_EQ(PLD_E_INVALIDARG, a->Compare(nullptr));
    EXPECT_EQ(PLD_S_FALSE, a->IsInSameSubnet(b.Get())) << "a text address is a host address";
    ASSERT_EQ(PLD_S_OK, a->SetPrefixLength(24));
    EXPECT_EQ(PLD_S_OK, a->IsInSameSubnet(b.Get()));
    EXPECT_EQ(PLD_S_FALSE, a->IsInSameSubnet(c.Get()));
    // With 22 bits the third part is masked with 252: 5 and 6 both become 4, so the subnets match.
    // With 24 bits they differed.
    ASSERT_EQ(PLD_S_OK, a->SetPrefixLength(22));
    EXPECT_EQ(PLD_S_OK, a->IsInSameSubnet(c.Get()));
    // An IPv4 address has 32 bits, so 33 is out of range.
    EXPECT_EQ(PLD_E_INVALIDARG, a->SetPrefixLength(33));
    EXPECT_EQ(PLD_S_OK, v6->IsLoopback());
    EXPECT_EQ(PLD_S_OK, Address(L"127.0.0.9")->IsLoopback());
    EXPECT_EQ(PLD_S_FALSE, a->IsLoopback());

    rv::SmartPtr<IIPAddress> copy;
    ASSERT_EQ(PLD_S_OK, a->Clone(copy.GetAddressOf()));
    EXPECT_EQ(PLD_S_OK, copy->Compare(a.Get()));
    ASSERT_EQ(PLD_S_OK, copy->Clear());
    EXPECT_EQ(PLD_S_FALSE, copy->IsSet());
    EXPECT_EQ(PLD_S_OK, a->IsSet()) << "a clone is its own object";

    rv::SmartPtr<zbLib::IString> text;
    ASSERT_EQ(PLD_S_OK, a->GetString(text.GetAddressOf()));
    std::wstring wide;
    ASSERT_TRUE(zbLib::StringToWide(text.Get(), wide));
    EXPECT_EQ(L"192.168.5.10", wide);
    EXPECT_EQ(PLD_E_NOT_FOUND, copy->GetString(text.GetAddressOf()));
}

TEST_F(BrxNeti, StringBufferTooSmallGivesTheSizeNeeded)
{
    auto ip = Address(L"10.20.30.40");
    // Filled with a marker to show that a failed call writes nothing at the start of the buffer.
    wchar_t buffer[4] = {L'x', L'x', L'x', L'x'};
    DWORD cch = 4;
    EXPECT_EQ(PLD_E_BUFFER_TOO_SMALL, ip->GetStringW(buffer, &cch));
    // Eleven characters and the terminator.
    EXPECT_EQ(12u, cch);
    EXPECT_EQ(L'x', buffer[0]);
}

TEST_F(BrxNeti, ServicesServeTheirObjectsOnlyAfterInit)
{
    auto services = Create<IBrxNetServices>(CLSID_BrxNetServices);
    rv::SmartPtr<INetInfo> info;
    EXPECT_EQ(0x80000205u, services->CreateObject(CLSID_NetInfo, INetInfo::IID, info.GetVoidAddressOf()));
    EXPECT_EQ(PLD_E_INVALIDARG, services->Init(nullptr));
    ASSERT_EQ(PLD_S_OK, services->Init(PLD_CLIENT_BRXNET));
    // Once Init has succeeded, a class that is not served and an interface the class lacks are
    // told apart by their codes.
    EXPECT_EQ(BRX_E_INVALIDARG,
              services->CreateObject(CLSID_BrxNetServices, IBrxNetServices::IID, info.GetVoidAddressOf()));
    EXPECT_EQ(BRX_E_NOINTERFACE,
              services->CreateObject(CLSID_NetInfo, IAdapter::IID, info.GetVoidAddressOf()));
    ASSERT_EQ(BRX_S_OK, services->CreateObject(CLSID_NetInfo, INetInfo::IID, info.GetVoidAddressOf()));

    rv::SmartPtr<IAdapterEnum> adapters;
    ASSERT_EQ(PLD_S_OK, info->GetAdapterEnumerator(adapters.GetAddressOf()));
    DWORD count = 0;
    ASSERT_EQ(PLD_S_OK, adapters->GetCount(&count));
    // The adapters depend on the machine, so the test compares the reported count with the number
    // enumerated. With no adapters the property checks do not run.
    DWORD seen = 0;
    for (;;)
    {
        rv::SmartPtr<IAdapter> adapter;
        const PLDResult r = adapters->Next(adapter.GetAddressOf());
        if (r == PLD_S_NO_MORE)
        {
            EXPECT_FALSE(adapter);
            break;
        }
        ASSERT_EQ(PLD_S_OK, r);
        ++seen;
        rv::SmartPtr<zbLib::IString> name;
        ASSERT_EQ(PLD_S_OK, adapter->GetStringProperty(PLD_PROP_NAME, name.GetAddressOf()));
        EXPECT_STRNE("lo", name->GetStringA()) << "loopback is left out";
        BYTE mac[6];
        DWORD cb = 2;
        EXPECT_EQ(PLD_E_BUFFER_TOO_SMALL, adapter->GetBinaryProperty(PLD_PROP_PHYSICAL_ADDRESS, mac, &cb));
        EXPECT_EQ(6u, cb);
        // cb is 6 after the call above, enough for the buffer, so the unknown property is the
        // reason for this failure.
        EXPECT_EQ(PLD_E_NOT_FOUND, adapter->GetBinaryProperty(77, mac, &cb));
    }
    EXPECT_EQ(count, seen);
    rv::SmartPtr<IAdapter> after;
    EXPECT_EQ(PLD_S_NO_MORE, adapters->Next(after.GetAddressOf())) << "the end stays the end";
}
} // namespace
