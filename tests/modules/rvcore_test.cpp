#include "core/base64.h"
#include "core/secure_memory_helper.h"
#include "core/secure_string.h"
#include "qlmod/rvcore.h"
#include "tests/modules/module_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
class Rvcore : public qltest::CModuleFixture
{
protected:
    Rvcore() : CModuleFixture("rvcore.dll") {}

    static std::wstring Protect(const char* password)
    {
        std::vector<BYTE> blob;
        EXPECT_EQ(S_OK, CSecureMemoryHelper::Encrypt(reinterpret_cast<const BYTE*>(password),
                                                     static_cast<DWORD>(std::strlen(password)), &blob));
        return zbLib::Utf8ToWide(rv::utils::Base64Encode(blob.data(), blob.size()));
    }
};

TEST_F(Rvcore, NetworkAddressKeepsItsMacAndDistinctAddresses)
{
    auto address = Create<INetworkAddress>(rvcore::CLSID_NetworkAddress);
    QWORD mac = 1;
    ASSERT_EQ(BRX_S_OK, address->GetMAC(&mac));
    EXPECT_EQ(0u, mac);
    EXPECT_EQ(BRX_S_OK, address->SetMAC(0xFFFFFFFFFFFFull));
    EXPECT_EQ(BRX_E_INVALIDARG, address->SetMAC(0x1000000000000ull)) << "a MAC has six bytes";
    ASSERT_EQ(BRX_S_OK, address->GetMAC(&mac));
    EXPECT_EQ(0xFFFFFFFFFFFFull, mac);

    EXPECT_EQ(BRX_S_OK, address->AddIP(L"192.168.1.5"));
    EXPECT_EQ(BRX_S_OK, address->AddIP(L"fe80::2"));
    EXPECT_EQ(BRX_S_FALSE, address->AddIP(L"192.168.1.5"));
    EXPECT_EQ(BRX_E_INVALIDARG, address->AddIP(L"192.168.1"));
    EXPECT_EQ(BRX_E_INVALIDARG, address->AddIP(nullptr));
    DWORD count = 0;
    ASSERT_EQ(BRX_S_OK, address->GetIPCount(&count));
    EXPECT_EQ(2u, count);

    rv::SmartPtr<IIPAddress> first;
    ASSERT_EQ(BRX_S_OK, address->GetIP(0, first.GetAddressOf()));
    wchar_t text[64] = {};
    DWORD cch = 64;
    ASSERT_EQ(brxneti::PLD_S_OK, first->GetStringW(text, &cch));
    EXPECT_STREQ(L"192.168.1.5", text);
    first->Clear();
    rv::SmartPtr<IIPAddress> again;
    ASSERT_EQ(BRX_S_OK, address->GetIP(0, again.GetAddressOf()));
    EXPECT_EQ(brxneti::PLD_S_OK, again->IsSet()) << "callers get copies";
    EXPECT_EQ(BRX_E_INVALIDARG, address->GetIP(2, again.GetAddressOf()));
    EXPECT_FALSE(again);

    EXPECT_EQ(BRX_S_OK, address->RemoveAllIPs());
    ASSERT_EQ(BRX_S_OK, address->GetIPCount(&count));
    EXPECT_EQ(0u, count);
}

TEST_F(Rvcore, OptionsOfAnEmptyStoreAreAnEmptyCollection)
{
    auto options = Create<IOptions>(rvcore::CLSID_Options);
    rv::SmartPtr<zbLib::KVC> kvc;
    ASSERT_EQ(BRX_S_OK, options->GetOptions(kvc.GetAddressOf()));
    EXPECT_TRUE(kvc->IsEmpty());
    DWORD port = 7;
    EXPECT_EQ(rvcore::RVCORE_E_NOT_FOUND, options->GetPort(&port));
    EXPECT_EQ(BRX_S_FALSE, options->HasOption(rvcore::OPTION_PORT));
}

TEST_F(Rvcore, PortRoundTripAndRange)
{
    auto options = Create<IOptions>(rvcore::CLSID_Options);
    for (DWORD bad : {0u, 65536u, 0xFFFFFFFFu})
        EXPECT_EQ(BRX_E_INVALIDARG, options->SetPort(bad)) << bad;
    ASSERT_EQ(BRX_S_OK, options->SetPort(31077));
    // A second object (as another process would) reads what the first committed.
    auto other = Create<IOptions>(rvcore::CLSID_Options);
    DWORD port = 0;
    ASSERT_EQ(BRX_S_OK, other->GetPort(&port));
    EXPECT_EQ(31077u, port);
    EXPECT_EQ(BRX_S_OK, other->ClearPort());
    EXPECT_EQ(rvcore::RVCORE_E_NOT_FOUND, options->GetPort(&port));
}

TEST_F(Rvcore, OnlyAProtectedPasswordIsStored)
{
    auto options = Create<IOptions>(rvcore::CLSID_Options);
    EXPECT_EQ(BRX_E_INVALIDARG, options->SetNetworkPassword(L"hunter2")) << "plaintext is never stored";
    EXPECT_EQ(BRX_E_INVALIDARG, options->SetNetworkPassword(L""));
    EXPECT_EQ(BRX_E_INVALIDARG, options->SetNetworkPassword(nullptr));
    EXPECT_EQ(BRX_S_FALSE, options->HasOption(rvcore::OPTION_NETWORK_PASSWORD));

    const std::wstring blob = Protect("correct horse");
    ASSERT_EQ(BRX_S_OK, options->SetNetworkPassword(blob.c_str()));
    rv::SmartPtr<zbLib::KVC> kvc;
    ASSERT_EQ(BRX_S_OK, options->GetOptions(kvc.GetAddressOf()));
    ASSERT_TRUE(kvc->IsString(rvcore::OPTION_NETWORK_PASSWORD));
    wchar_t text[512] = {};
    DWORD length = 0;
    ASSERT_TRUE(kvc->GetStringW(rvcore::OPTION_NETWORK_PASSWORD, text, 512, &length));
    CSecureStringA plain;
    ASSERT_EQ(S_OK, CSecureMemoryHelper::DecryptW(text, &plain));
    EXPECT_EQ("correct horse", plain.View());
    EXPECT_EQ(BRX_S_OK, options->ClearNetworkPassword());
    EXPECT_EQ(BRX_S_FALSE, options->HasOption(rvcore::OPTION_NETWORK_PASSWORD));
}

TEST_F(Rvcore, SetOptionsWritesBothOrNeither)
{
    auto options = Create<IOptions>(rvcore::CLSID_Options);
    rv::SmartPtr<zbLib::KVC> kvc;
    ASSERT_EQ(BRX_S_OK, zbLib::CreateKVC(kvc.GetAddressOf()));
    ASSERT_TRUE(kvc->SetDWORD(rvcore::OPTION_PORT, 4000));
    ASSERT_TRUE(kvc->SetStringW(rvcore::OPTION_NETWORK_PASSWORD, L"plain text"));
    EXPECT_EQ(BRX_E_INVALIDARG, options->SetOptions(kvc.Get()));
    EXPECT_EQ(BRX_S_FALSE, options->HasOption(rvcore::OPTION_PORT)) << "nothing of a refused set is stored";

    ASSERT_TRUE(kvc->SetStringW(rvcore::OPTION_NETWORK_PASSWORD, Protect("pw").c_str()));
    ASSERT_EQ(BRX_S_OK, options->SetOptions(kvc.Get()));
    rv::SmartPtr<zbLib::KVC> stored;
    ASSERT_EQ(BRX_S_OK, options->GetOptions(stored.GetAddressOf()));
    DWORD port = 0;
    EXPECT_TRUE(stored->GetDWORD(rvcore::OPTION_PORT, &port));
    EXPECT_EQ(4000u, port);
    EXPECT_TRUE(stored->IsString(rvcore::OPTION_NETWORK_PASSWORD));
}
} // namespace
