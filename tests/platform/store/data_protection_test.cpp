#include "platform/win/data_protection.h"
#include "platform/win/win_errors.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <vector>

namespace
{
using Bytes = std::vector<BYTE>;

// Protect/unprotect through the system calls, freeing what they hand out.
bool Protect(const Bytes& plain, Bytes& blob)
{
    DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out))
        return false;
    blob.assign(out.pbData, out.pbData + out.cbData);
    EXPECT_EQ(nullptr, LocalFree(out.pbData));
    return true;
}

bool Unprotect(const Bytes& blob, Bytes& plain)
{
    static const BYTE dummy = 0;
    DATA_BLOB in{static_cast<DWORD>(blob.size()),
                 blob.empty() ? const_cast<BYTE*>(&dummy) : const_cast<BYTE*>(blob.data())};
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    plain.assign(out.pbData, out.pbData + out.cbData);
    EXPECT_EQ(nullptr, LocalFree(out.pbData));
    return true;
}

Bytes RandomBytes(size_t n)
{
    Bytes b(n);
    if (n > 0)
        RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DataProtection : public ::testing::Test
{
protected:
    std::string KeyPath() const { return m_state.Path() + "/" + win::kMachineKeyFile; }
    qltest::CScopedStateDir m_state;
};

TEST_F(DataProtection, RoundTripsAnySize)
{
    for (size_t size : {size_t{0}, size_t{1}, size_t{4096}})
    {
        const Bytes plain = RandomBytes(size);
        Bytes blob;
        ASSERT_TRUE(Protect(plain, blob)) << size;
        EXPECT_EQ(size + win::kProtectOverhead, blob.size());
        Bytes back;
        ASSERT_TRUE(Unprotect(blob, back)) << size;
        EXPECT_EQ(plain, back);
    }
}

TEST_F(DataProtection, SealsTheSameDataDifferentlyEachTime)
{
    const Bytes plain = RandomBytes(32);
    Bytes a, b;
    ASSERT_TRUE(Protect(plain, a));
    ASSERT_TRUE(Protect(plain, b));
    EXPECT_NE(a, b);
}

TEST_F(DataProtection, EveryDamagedBlobFailsAsDecryptionFailed)
{
    const Bytes plain = RandomBytes(64);
    Bytes blob;
    ASSERT_TRUE(Protect(plain, blob));

    std::vector<std::pair<std::string, Bytes>> cases;
    // A flipped bit in the magic, the version, the nonce, the ciphertext and the tag.
    for (size_t pos : {size_t{0}, size_t{4}, size_t{5}, win::kProtectHeaderSize + 3, blob.size() - 1})
    {
        Bytes flipped = blob;
        flipped[pos] ^= 0x01;
        cases.emplace_back("bit flipped at " + std::to_string(pos), flipped);
    }
    cases.emplace_back("truncated by one", Bytes(blob.begin(), blob.end() - 1));
    cases.emplace_back("header only", Bytes(blob.begin(), blob.begin() + win::kProtectHeaderSize));
    cases.emplace_back("empty", Bytes{});
    cases.emplace_back("random bytes", RandomBytes(blob.size()));
    Bytes extended = blob;
    extended.push_back(0);
    cases.emplace_back("one byte appended", extended);

    for (const auto& [name, damaged] : cases)
    {
        win::SetLastError(0);
        Bytes out;
        EXPECT_FALSE(Unprotect(damaged, out)) << name;
        EXPECT_EQ(ERROR_DECRYPTION_FAILED, win::GetLastError()) << name;
    }
}

TEST_F(DataProtection, ABlobOfAnotherMachineDoesNotOpen)
{
    Bytes blob;
    {
        qltest::CScopedStateDir otherMachine;
        ASSERT_TRUE(Protect(RandomBytes(16), blob));
    }
    Bytes ours;
    ASSERT_TRUE(Protect(RandomBytes(1), ours)); // this machine has a key of its own
    Bytes out;
    win::SetLastError(0);
    EXPECT_FALSE(Unprotect(blob, out));
    EXPECT_EQ(ERROR_DECRYPTION_FAILED, win::GetLastError());
}

TEST_F(DataProtection, OpeningWithoutAKeyFailsAndMakesNone)
{
    Bytes blob(win::kProtectOverhead + 4, 0);
    std::copy_n("QLDP\x01", 5, blob.begin());
    Bytes out;
    EXPECT_FALSE(Unprotect(blob, out));
    EXPECT_EQ(ERROR_DECRYPTION_FAILED, win::GetLastError());
    struct stat st
    {
    };
    EXPECT_NE(0, ::stat(KeyPath().c_str(), &st));
}

TEST_F(DataProtection, TheKeyFileIsOwnerOnlyAndNeverRewritten)
{
    Bytes blob;
    ASSERT_TRUE(Protect(RandomBytes(8), blob));
    struct stat first
    {
    };
    ASSERT_EQ(0, ::stat(KeyPath().c_str(), &first));
    EXPECT_EQ(0600u, first.st_mode & 07777);
    EXPECT_EQ(static_cast<off_t>(win::kMachineKeySize), first.st_size);
    const Bytes key = ReadFile(KeyPath());

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Protect(RandomBytes(8), blob));
    struct stat later
    {
    };
    ASSERT_EQ(0, ::stat(KeyPath().c_str(), &later));
    EXPECT_EQ(first.st_ino, later.st_ino);
    EXPECT_EQ(key, ReadFile(KeyPath()));
}

TEST_F(DataProtection, ADamagedKeyFileIsRefusedNotReplaced)
{
    {
        std::ofstream out(KeyPath(), std::ios::binary);
        out << "short";
    }
    Bytes blob;
    EXPECT_FALSE(Protect(RandomBytes(8), blob));
    EXPECT_EQ(Bytes({'s', 'h', 'o', 'r', 't'}), ReadFile(KeyPath()));
}

TEST_F(DataProtection, RejectsArgumentsItDoesNotSupport)
{
    const Bytes plain = RandomBytes(4);
    DATA_BLOB in{4, const_cast<BYTE*>(plain.data())};
    DATA_BLOB entropy{4, const_cast<BYTE*>(plain.data())};
    DATA_BLOB out{0, nullptr};
    EXPECT_FALSE(CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, 0, &out));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, win::GetLastError());
    EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
    DATA_BLOB nullData{4, nullptr};
    EXPECT_FALSE(CryptProtectData(&nullData, nullptr, nullptr, nullptr, nullptr, 0, &out));
}

TEST(LocalFree, RefusesBlocksItDidNotHandOut)
{
    alignas(16) BYTE notOurs[64] = {};
    EXPECT_EQ(static_cast<void*>(notOurs + 16), LocalFree(notOurs + 16));
    EXPECT_EQ(ERROR_INVALID_HANDLE, win::GetLastError());
    EXPECT_EQ(nullptr, LocalFree(nullptr));
}
} // namespace
