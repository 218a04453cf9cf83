#include "core/base64.h"
#include "core/secure_memory_helper.h"
#include "core/secure_string.h"
#include "qlmod/state_errors.h"
#include "tests/support/live_object_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
using qltest::kError;

class SecureMemoryHelper : public qltest::CLiveObjectFixture
{
protected:
    // Base64 text of a protected blob of the text.
    std::string Protected(const std::string& plain)
    {
        std::vector<BYTE> blob;
        EXPECT_EQ(S_OK, CSecureMemoryHelper::Encrypt(reinterpret_cast<const BYTE*>(plain.data()),
                                                     static_cast<DWORD>(plain.size()), &blob));
        return rv::utils::Base64Encode(blob.data(), blob.size());
    }
};

TEST_F(SecureMemoryHelper, EncryptAndDecryptRoundTrip)
{
    for (size_t size : {size_t{0}, size_t{1}, size_t{4096}})
    {
        std::vector<BYTE> plain(size);
        for (size_t i = 0; i < size; ++i)
            plain[i] = static_cast<BYTE>(i * 7 + 1);
        static const BYTE nothing = 0;
        const BYTE* data = size == 0 ? &nothing : plain.data();
        std::vector<BYTE> blob;
        ASSERT_EQ(S_OK, CSecureMemoryHelper::Encrypt(data, static_cast<DWORD>(size), &blob)) << size;
        rv::CSecureBytes back;
        ASSERT_EQ(S_OK, CSecureMemoryHelper::Decrypt(blob.data(), static_cast<DWORD>(blob.size()), &back))
            << size;
        EXPECT_EQ(plain, std::vector<BYTE>(back.begin(), back.end()));
    }
}

TEST_F(SecureMemoryHelper, BlobsThatDoNotOpenFailWithOneCodeAndTrace)
{
    const std::string plain = "network password";
    std::vector<BYTE> blob;
    ASSERT_EQ(S_OK, CSecureMemoryHelper::Encrypt(reinterpret_cast<const BYTE*>(plain.data()),
                                                 static_cast<DWORD>(plain.size()), &blob));
    std::vector<BYTE> otherMachine;
    {
        qltest::CScopedStateDir elsewhere;
        ASSERT_EQ(S_OK, CSecureMemoryHelper::Encrypt(reinterpret_cast<const BYTE*>(plain.data()),
                                                     static_cast<DWORD>(plain.size()), &otherMachine));
    }
    std::vector<BYTE> flipped = blob;
    flipped[flipped.size() / 2] ^= 0x80;
    std::vector<BYTE> truncated(blob.begin(), blob.end() - 1);
    std::vector<BYTE> random(blob.size());
    for (size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<BYTE>(i * 131 + 17);

    for (const std::vector<BYTE>* bad : {&flipped, &truncated, &otherMachine, &random})
    {
        m_trace->Clear();
        rv::CSecureBytes out;
        out.assign(3, 0xAA);
        EXPECT_EQ(HRESULT_DECRYPTION_FAILED,
                  CSecureMemoryHelper::Decrypt(bad->data(), static_cast<DWORD>(bad->size()), &out));
        EXPECT_TRUE(m_trace->Contains("CSecureMemoryHelper::Decrypt(", kError));
        EXPECT_TRUE(m_trace->Contains(") : Failed to decrypt data", kError));
        EXPECT_EQ(3u, out.size()) << "a failed decrypt hands nothing out";
        EXPECT_FALSE(m_trace->Contains(plain));
    }
}

// A machine key that others could read is not used: both directions say so with the key's own
// code, not with the one code of a blob that does not open.
TEST_F(SecureMemoryHelper, ALooseMachineKeyFailsBothWaysWithItsOwnCode)
{
    const std::string plain = "network password";
    std::vector<BYTE> blob;
    ASSERT_EQ(S_OK, CSecureMemoryHelper::Encrypt(reinterpret_cast<const BYTE*>(plain.data()),
                                                 static_cast<DWORD>(plain.size()), &blob));
    ASSERT_EQ(0, ::chmod((m_stateDir.Path() + "/machine.key").c_str(), 0644));
    std::vector<BYTE> sealed;
    EXPECT_EQ(qlmod::HRESULT_MACHINE_KEY_OPEN,
              CSecureMemoryHelper::Encrypt(reinterpret_cast<const BYTE*>(plain.data()),
                                           static_cast<DWORD>(plain.size()), &sealed));
    rv::CSecureBytes out;
    EXPECT_EQ(qlmod::HRESULT_MACHINE_KEY_OPEN,
              CSecureMemoryHelper::Decrypt(blob.data(), static_cast<DWORD>(blob.size()), &out));
    EXPECT_EQ(2u, m_trace->Count("machine.key: it is open to group or others (mode 0644)", kError));
}

TEST_F(SecureMemoryHelper, NullArgumentsAreRefusedWithTheirTrace)
{
    const BYTE byte = 1;
    std::vector<BYTE> blob;
    rv::CSecureBytes plain;
    CSecureStringA text;
    struct Case
    {
        HRESULT result;
        const char* trace;
    };
    const Case cases[] = {
        {CSecureMemoryHelper::Encrypt(nullptr, 0, &blob), "CSecureMemoryHelper::Encrypt("},
        {CSecureMemoryHelper::Encrypt(&byte, 1, nullptr), "ppEncryptedMemory is NULL"},
        {CSecureMemoryHelper::Decrypt(nullptr, 1, &plain), "pData is NULL"},
        {CSecureMemoryHelper::Decrypt(&byte, 1, nullptr), "ppDecryptedMemory is NULL"},
        {CSecureMemoryHelper::DecryptA("x", nullptr), "ppUnencryptedString is NULL"},
        {CSecureMemoryHelper::DecryptA(nullptr, &text), "szEncryptedString is NULL"},
        {CSecureMemoryHelper::DecryptW(nullptr, &text), "CSecureMemoryHelper::DecryptW("},
        {CSecureMemoryHelper::DecryptW(L"x", nullptr), "ppUnencryptedString is NULL"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(E_POINTER, c.result) << c.trace;
        EXPECT_TRUE(m_trace->Contains(c.trace, kError)) << c.trace;
    }
}

TEST_F(SecureMemoryHelper, DecryptWIgnoresLineBreaksAndJunk)
{
    const std::string secret = "correct horse battery staple";
    const std::string text = Protected(secret);
    std::wstring noisy;
    for (size_t i = 0; i < text.size(); ++i)
    {
        noisy += static_cast<wchar_t>(text[i]);
        if (i % 19 == 18)
            noisy += L"\r\n";
        if (i % 23 == 5)
            noisy += L" *\u00e9\t";
    }
    CSecureStringA clean;
    ASSERT_EQ(S_OK, CSecureMemoryHelper::DecryptW(std::wstring(text.begin(), text.end()).c_str(), &clean));
    CSecureStringA fromNoisy;
    ASSERT_EQ(S_OK, CSecureMemoryHelper::DecryptW(noisy.c_str(), &fromNoisy));
    EXPECT_EQ(secret, clean.View());
    EXPECT_EQ(clean.View(), fromNoisy.View());
    EXPECT_FALSE(m_trace->Contains(secret));
}

TEST_F(SecureMemoryHelper, DecryptATakesTheTextUpToItsFirstNul)
{
    const std::string secret("abc\0def", 7);
    CSecureStringA text;
    ASSERT_EQ(S_OK, CSecureMemoryHelper::DecryptA(Protected(secret).c_str(), &text));
    EXPECT_EQ("abc", text.View());
    CSecureStringA empty;
    ASSERT_EQ(S_OK, CSecureMemoryHelper::DecryptA(Protected("").c_str(), &empty));
    EXPECT_TRUE(empty.IsEmpty());
}

TEST_F(SecureMemoryHelper, InvalidBase64AndUnopenableTextFail)
{
    CSecureStringA text;
    ASSERT_TRUE(text.Assign("kept"));
    EXPECT_EQ(HRESULT_BASE64_DECODING, CSecureMemoryHelper::DecryptA("QUJDR", &text));
    EXPECT_TRUE(m_trace->Contains("Failed to base64 decode", kError));
    EXPECT_EQ(HRESULT_BASE64_DECODING, CSecureMemoryHelper::DecryptW(L"QQ==QUJD", &text));
    EXPECT_TRUE(m_trace->Contains("Failed to Unencrypt: 8007203D", kError));

    // Valid base64 of something that is not a blob.
    EXPECT_EQ(HRESULT_DECRYPTION_FAILED, CSecureMemoryHelper::DecryptA("bm90IGEgYmxvYg==", &text));
    EXPECT_TRUE(m_trace->Contains("Failed to decrypt memory: 80071771", kError));
    EXPECT_EQ("kept", text.View()) << "a failure leaves the caller's string alone";
}

TEST(SecureClear, WipesTheWholeBufferAndLeavesTheStringEmpty)
{
    std::string narrow(100, 'x');
    CSecureMemoryHelper::SecureClearA(narrow);
    EXPECT_TRUE(narrow.empty());

    std::wstring wide(100, L'\x41424344');
    wide.reserve(200);
    CSecureMemoryHelper::SecureClear(&wide);
    EXPECT_TRUE(wide.empty());

    std::string empty;
    CSecureMemoryHelper::SecureClear(&empty);
    EXPECT_TRUE(empty.empty());
    CSecureMemoryHelper::SecureClear(static_cast<std::string*>(nullptr)); // traced, no crash
}

// The wipe must reach every byte of the buffer, the slack beyond the text included; a
// wide character is four bytes here.
TEST(SecureClear, TheWipeCoversEveryByteOfTheBuffer)
{
    std::wstring wide(40, static_cast<wchar_t>(0x7F7F7F7F));
    wide.reserve(100);
    rv::utils::WipeInPlace(wide);
    ASSERT_GE(wide.size(), 100u);
    for (wchar_t c : wide)
        ASSERT_EQ(0, static_cast<int32_t>(c));

    std::string shortText = "abc"; // in the string's own short buffer
    rv::utils::WipeInPlace(shortText);
    for (char c : shortText)
        ASSERT_EQ(0, c);
}

TEST(SecureStringA, WipesOnClearAndReassign)
{
    CSecureStringA s;
    EXPECT_TRUE(s.IsEmpty());
    ASSERT_TRUE(s.Assign("first secret that is long enough for the heap"));
    EXPECT_EQ("first secret that is long enough for the heap", s.View());
    ASSERT_TRUE(s.Assign("second"));
    EXPECT_EQ("second", s.View());
    ASSERT_TRUE(s.Assign("abc\0def", 7));
    EXPECT_EQ(3u, s.Length());
    s.Clear();
    EXPECT_TRUE(s.IsEmpty());
}
} // namespace
