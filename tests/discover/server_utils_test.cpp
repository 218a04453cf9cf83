// Socket addresses to IP-address text objects and to text.
#include "core/object_impl.h"
#include "discover/server_utils.h"
#include "platform/zblib/string_object.h"
#include "platform/zblib/text_convert.h"
#include "tests/support/live_object_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace
{
using namespace rv::discover;
using namespace brxneti;

sockaddr_in V4(const char* text)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(31077);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

// An IP-address object that fails where it is told to.
class CFailingAddress final : public rv::CObjectImpl<rv::CObjectBase, IIPAddress>
{
public:
    static inline bool failInit = false;
    static inline bool failEncode = false;

    static HRESULT Create(IIPAddress** out)
    {
        auto object = std::make_unique<CFailingAddress>();
        object->AddRef();
        *out = object.release();
        return S_OK;
    }
    PLDResult IsSet() override { return PLD_E_FAIL; }
    PLDResult GetType(DWORD*) override { return PLD_E_FAIL; }
    PLDResult Compare(IIPAddress*) override { return PLD_E_FAIL; }
    PLDResult GetIPv4(DWORD*) override { return PLD_E_FAIL; }
    PLDResult GetIPv6(BYTE*) override { return PLD_E_FAIL; }
    PLDResult GetPrefixLength(DWORD*) override { return PLD_E_FAIL; }
    PLDResult SetIPv4(DWORD) override { return failInit ? PLD_E_FAIL : PLD_S_OK; }
    PLDResult SetIPv6(const BYTE*) override { return PLD_E_FAIL; }
    PLDResult SetPrefixLength(DWORD) override { return PLD_E_FAIL; }
    PLDResult Clear() override { return PLD_E_FAIL; }
    PLDResult SetFromString(const wchar_t*) override { return PLD_E_FAIL; }
    PLDResult SetFromStringA(const char*) override { return PLD_E_FAIL; }
    PLDResult GetStringW(wchar_t*, DWORD*) override { return PLD_E_FAIL; }
    PLDResult IsLoopback() override { return PLD_E_FAIL; }
    PLDResult IsInSameSubnet(IIPAddress*) override { return PLD_E_FAIL; }
    PLDResult Clone(IIPAddress**) override { return PLD_E_FAIL; }
    PLDResult GetString(zbLib::IString** out) override
    {
        if (failEncode)
            return PLD_E_FAIL;
        return BRX_SUCCEEDED(zbLib::CreateString(L"", out)) ? PLD_S_OK : PLD_E_OUTOFMEMORY; // an empty text
    }
};

HRESULT RefuseToCreate(IIPAddress**)
{
    return E_OUTOFMEMORY;
}

class ServerUtilsTest : public qltest::CLiveObjectFixture
{
protected:
    void TearDown() override
    {
        CServerUtils::SetIPAddressCreator(nullptr);
        CFailingAddress::failInit = false;
        CFailingAddress::failEncode = false;
        CLiveObjectFixture::TearDown();
    }

    // The out pointer after ToIPString, starting from a non-NULL value.
    zbLib::IString* Convert(const void* address, HRESULT* result = nullptr)
    {
        zbLib::IString* out = reinterpret_cast<zbLib::IString*>(this);
        const HRESULT hr = CServerUtils::ToIPString(static_cast<const sockaddr*>(address), &out);
        if (result != nullptr)
            *result = hr;
        return out;
    }
};

TEST_F(ServerUtilsTest, IPv4AddressesBecomeDottedText)
{
    for (const char* text : {"192.168.1.20", "127.0.0.1", "0.0.0.0", "255.255.255.255", "10.0.0.255"})
    {
        const sockaddr_in a = V4(text);
        rv::SmartPtr<zbLib::IString> s;
        s.Attach(Convert(&a));
        ASSERT_TRUE(s) << text;
        std::wstring wide;
        ASSERT_TRUE(zbLib::StringToWide(s.Get(), wide));
        EXPECT_EQ(zbLib::Utf8ToWide(text), wide);

        std::wstring viaText = L"old";
        EXPECT_EQ(S_OK, SockAddrToIPText(reinterpret_cast<const sockaddr*>(&a), viaText));
        EXPECT_EQ(wide, viaText);
    }
}

TEST_F(ServerUtilsTest, OtherFamiliesAreRefusedWithNoObject)
{
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    const struct
    {
        const void* address;
        const char* trace;
    } cases[] = {
        {&v6, "Unsupported family: 10"},
        {&local, "Unsupported family: 1"},
        {nullptr, "pAddr: "},
    };
    for (const auto& c : cases)
    {
        HRESULT hr = S_OK;
        EXPECT_EQ(nullptr, Convert(c.address, &hr)) << c.trace;
        EXPECT_TRUE(FAILED(hr));
        EXPECT_TRUE(m_trace->Contains(c.trace, qltest::kError)) << c.trace;

        std::wstring text = L"untouched";
        EXPECT_TRUE(FAILED(SockAddrToIPText(static_cast<const sockaddr*>(c.address), text)));
        EXPECT_EQ(L"untouched", text);
    }
    EXPECT_EQ(E_INVALIDARG, CServerUtils::ToIPString(nullptr, nullptr));
    EXPECT_TRUE(m_trace->Contains("ppIP: ", qltest::kError));
}

TEST_F(ServerUtilsTest, FailuresOfTheAddressObjectLeaveNoText)
{
    const sockaddr_in a = V4("192.168.1.20");
    const struct
    {
        CServerUtils::IPAddressCreator creator;
        bool failInit;
        bool failEncode;
        const char* trace;
    } cases[] = {
        {&RefuseToCreate, false, false, "Failed to create IP obj: 8007000E"},
        {&CFailingAddress::Create, true, false, "Failed to InitializeNO: 80004005"},
        {&CFailingAddress::Create, false, true, "Failed to encode IP: 80004005"},
    };
    for (const auto& c : cases)
    {
        CServerUtils::SetIPAddressCreator(c.creator);
        CFailingAddress::failInit = c.failInit;
        CFailingAddress::failEncode = c.failEncode;
        EXPECT_EQ(nullptr, Convert(&a)) << c.trace;
        EXPECT_TRUE(m_trace->Contains(c.trace, qltest::kError)) << c.trace;
    }
}

TEST_F(ServerUtilsTest, EmptyAddressTextIsAFailure)
{
    CServerUtils::SetIPAddressCreator(&CFailingAddress::Create); // encodes to ""
    const sockaddr_in a = V4("192.168.1.20");
    std::wstring text = L"untouched";
    EXPECT_EQ(E_FAIL, SockAddrToIPText(reinterpret_cast<const sockaddr*>(&a), text));
    EXPECT_EQ(L"untouched", text);
}
} // namespace
