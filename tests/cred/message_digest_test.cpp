#include "cred/message_digest.h"
#include "tests/cred/cred_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace credtest;
using rv::ql::utilities::CMessageDigest;
using rv::ql::utilities::DigestAlgorithmType;

std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (BYTE b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

struct DigestVector
{
    BYTE type;
    const char* input;
    const char* digest;
};

// FIPS 180 and RFC 1321 test vectors.
const DigestVector kVectors[] = {
    {1, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {1, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {2, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {2, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {3, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {3, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

class MessageDigestVectors : public CCredFixture, public ::testing::WithParamInterface<DigestVector>
{
};

TEST_P(MessageDigestVectors, DigestOfExactlyTheMemoryBytes)
{
    const DigestVector& v = GetParam();
    auto data = MakeMemory(std::string(v.input));
    rv::SmartPtr<zbLib::IMemory> digest;
    ASSERT_TRUE(CMessageDigest::GetDigest(static_cast<DigestAlgorithmType>(v.type), data.Get(),
                                          digest.GetAddressOf()));
    EXPECT_EQ(v.digest, Hex(ToBytes(digest.Get())));
    EXPECT_EQ(CMessageDigest::GetDigestLength(static_cast<DigestAlgorithmType>(v.type)), digest->GetSize());
}

INSTANTIATE_TEST_SUITE_P(Vectors, MessageDigestVectors, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<DigestVector>& info) {
                             return "type" + std::to_string(info.param.type) + "_" +
                                    std::to_string(info.index);
                         });

using MessageDigestTest = CCredFixture;

TEST_F(MessageDigestTest, LengthsByType)
{
    const std::pair<int, DWORD> cases[] = {{0, 0}, {1, 16}, {2, 20}, {3, 32}, {4, 0}, {255, 0}};
    for (auto [type, length] : cases)
        EXPECT_EQ(length, CMessageDigest::GetDigestLength(static_cast<DigestAlgorithmType>(type))) << type;
}

TEST_F(MessageDigestTest, UnknownTypesFailWithoutOutput)
{
    auto data = MakeMemory(std::string("abc"));
    for (int type : {0, 4})
    {
        m_trace->Clear();
        rv::SmartPtr<zbLib::IMemory> digest;
        EXPECT_FALSE(CMessageDigest::GetDigest(static_cast<DigestAlgorithmType>(type), data.Get(),
                                               digest.GetAddressOf()));
        EXPECT_FALSE(digest);
        EXPECT_TRUE(m_trace->Contains("Invalid length for the digest data", qltest::kError));
    }
}

TEST_F(MessageDigestTest, MissingOrEmptyInputIsRefused)
{
    rv::SmartPtr<zbLib::IMemory> digest;
    EXPECT_FALSE(CMessageDigest::GetDigest(rv::ql::utilities::eDigest_SHA1, nullptr, digest.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("pData == NULL", qltest::kError));

    auto empty = MakeMemory(Bytes{});
    EXPECT_FALSE(
        CMessageDigest::GetDigest(rv::ql::utilities::eDigest_SHA1, empty.Get(), digest.GetAddressOf()));
    EXPECT_TRUE(m_trace->Contains("Invalid parameters passed", qltest::kError));
    EXPECT_FALSE(digest);
}

TEST_F(MessageDigestTest, ReleasesWhatTheOutParameterHeld)
{
    auto data = MakeMemory(std::string("abc"));
    zbLib::IMemory* slot = MakeMemory(std::string("old")).Detach();
    zbLib::IMemory* witness = slot;
    witness->AddRef(); // one reference in the slot, one here
    ASSERT_TRUE(CMessageDigest::GetDigest(rv::ql::utilities::eDigest_MD5, data.Get(), &slot));
    EXPECT_NE(witness, slot);
    EXPECT_EQ(0u, witness->Release());
    slot->Release();
}
} // namespace
