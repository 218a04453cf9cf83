/*
 * Checks sealing and opening of data under a machine key that is kept as a file in the state
 * directory. Protect and Unprotect copy the results of the system calls into vectors and free the
 * originals; on failure the tests read the last error straight after the call, before another can
 * overwrite it. The fixture gives each of its tests a state directory of its own, so the first
 * successful Protect makes the key there. The later tests spoil that file or its directory and
 * expect a specific error, with the key left as it was.
 */
#include "platform/win/data_protection.h"
#include "platform/win/win_errors.h"
#include "qlmod/state_errors.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
using Bytes = std::vector<BYTE>;

// Protect/unprotect through the system calls, freeing what they hand out.
bool Protect(const Bytes& plain, Bytes& blob)
{
    // The structure has no const form, hence the cast. For empty input data() may be null, so a
    // null pointer with length 0 has to be accepted.
    DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out))
        return false;
    // Copied before LocalFree, as the buffer belongs to the call's allocator. After a failed call
    // the caller's vector keeps its old content.
    blob.assign(out.pbData, out.pbData + out.cbData);
    // LocalFree returns null on success and the pointer itself on failure.
    EXPECT_EQ(nullptr, LocalFree(out.pbData));
    return true;
}

bool Unprotect(const Bytes& blob, Bytes& plain)
{
    // Gives an empty blob a valid address, so that it is judged as a blob of length 0 and not as a
    // null argument. No byte of it counts, since the length stays 0.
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

// Stream buffer iterators take the bytes as they are, white space included. A file that cannot be
// opened reads as empty.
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
        // The overhead is the same for any size, with no rounding to blocks: empty data gives a
        // blob of exactly kProtectOverhead bytes.
        EXPECT_EQ(size + win::kProtectOverhead, blob.size());
        Bytes back;
        ASSERT_TRUE(Unprotect(blob, back)) << size;
        EXPECT_EQ(plain, back);
    }
}

// Equal blobs here would mean that the nonce was repeated under the same key.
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
        // Works on a copy, so each case differs from the good blob in one bit and nothing else.
        Bytes flipped = blob;
        flipped[pos] ^= 0x01;
        cases.emplace_back("bit flipped at " + std::to_string(pos), flipped);
    }
    cases.emplace_back("truncated by one", Bytes(blob.begin(), blob.end() - 1));
    // Leaves neither ciphertext nor tag, so the length has to be checked before the tag is looked
    // for.
    cases.emplace_back("header only", Bytes(blob.begin(), blob.begin() + win::kProtectHeaderSize));
    cases.emplace_back("empty", Bytes{});
    // As long as the real blob, so its length alone cannot give it away.
    cases.emplace_back("random bytes", RandomBytes(blob.size()));
    Bytes extended = blob;
    extended.push_back(0);
    cases.emplace_back("one byte appended", extended);

    for (const auto& [name, damaged] : cases)
    {
        // Clears what the previous case left, or a call that failed without setting an error would
        // still pass.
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
        // A second state directory plays the other machine: the blob is sealed under the key made
        // there, and the block ends before this machine's key is used.
        qltest::CScopedStateDir otherMachine;
        ASSERT_TRUE(Protect(RandomBytes(16), blob));
    }
    Bytes ours;
    // Without this the Unprotect below would report a missing key, and the test would not show
    // that a foreign key is the reason.
    ASSERT_TRUE(Protect(RandomBytes(1), ours)); // this machine has a key of its own
    Bytes out;
    win::SetLastError(0);
    EXPECT_FALSE(Unprotect(blob, out));
    EXPECT_EQ(ERROR_DECRYPTION_FAILED, win::GetLastError());
}

// Without the key nothing opens, and the caller is told that the key is missing rather than
// that the blob is bad.
TEST_F(DataProtection, OpeningWithoutAKeyFailsAndMakesNone)
{
    // Long enough for header, tag and four bytes of ciphertext, and given the right magic and
    // version below, so the blob's form gives no cause to refuse it ahead of the key.
    Bytes blob(win::kProtectOverhead + 4, 0);
    std::copy_n("QLDP\x01", 5, blob.begin());
    Bytes out;
    EXPECT_FALSE(Unprotect(blob, out));
    EXPECT_EQ(static_cast<DWORD>(qlmod::HRESULT_MACHINE_KEY_MISSING), win::GetLastError());
    struct stat st
    {
    };
    // The key file must still be absent: a fresh key could open no existing blob and would hide
    // that the old one is gone.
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
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(0600u, first.st_mode & 07777);
    EXPECT_EQ(static_cast<off_t>(win::kMachineKeySize), first.st_size);
    const Bytes key = ReadFile(KeyPath());

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Protect(RandomBytes(8), blob));
    struct stat later
    {
    };
    ASSERT_EQ(0, ::stat(KeyPath().c_str(), &later));
    // The inode shows a file swapped for a new one even with the same content; the comparison of
    // bytes below shows one overwritten in place.
    EXPECT_EQ(first.st_ino, later.st_ino);
    EXPECT_EQ(key, ReadFile(KeyPath()));
}

TEST_F(DataProtection, ADamagedKeyFileIsRefusedNotReplaced)
{
    {
        // The inner block closes the stream, so the five bytes are on disk before Protect looks at
        // the file.
        std::ofstream out(KeyPath(), std::ios::binary);
        out << "short";
    }
    // Sets the mode a good key has, so that the content is refused and not the access rights,
    // which have an error of their own.
    ASSERT_EQ(0, ::chmod(KeyPath().c_str(), 0600));
    Bytes blob;
    EXPECT_FALSE(Protect(RandomBytes(8), blob));
    EXPECT_EQ(static_cast<DWORD>(qlmod::HRESULT_MACHINE_KEY_DAMAGED), win::GetLastError());
    // A well-formed header again, so that the damaged key decides the error and not the blob.
    Bytes sealed(win::kProtectOverhead + 4, 0);
    std::copy_n("QLDP\x01", 5, sealed.begin());
    Bytes plain;
    EXPECT_FALSE(Unprotect(sealed, plain));
    EXPECT_EQ(static_cast<DWORD>(qlmod::HRESULT_MACHINE_KEY_DAMAGED), win::GetLastError())
        << "a key that is no key is said as such, not as a blob that does not open";
    EXPECT_EQ(Bytes({'s', 'h', 'o', 'r', 't'}), ReadFile(KeyPath()));
}

// Who may reach the machine key: like a private key of ssh, the key file is its owner's alone,
// and the directory that holds it is writable by nobody else. A refused key is neither used
// nor made nor rewritten.
struct SAccessCase
{
    // Also becomes the test's suffix, so it has to be unique and free of blanks and punctuation.
    const char* name;
    bool keyExists; // a key is there already, with a blob sealed under it
    // Ignored when keyExists is false, since there is no file to apply it to.
    mode_t keyMode;
    bool keyOfAnotherUser;
    mode_t directoryMode;
    bool directoryOfAnotherUser;
    const char* refusal; // what the error trace says, or NULL when the key is used
    bool aboutDirectory; // the trace names the directory rather than the key file
    HRESULT code;        // the error both directions report for a refused key
};

// The file and its directory follow different rules: a key readable by the group (0640) is
// refused, while a directory readable by all (0755) passes and is refused once group or others may
// write (0775). The uid 4242 in the texts is the one the test hands the files to.
const SAccessCase kAccessCases[] = {
    {"KeyOwnerOnly", true, 0600, false, 0700, false, nullptr, false, S_OK},
    {"KeyGroupReadable", true, 0640, false, 0700, false, "is open to group or others (mode 0640)", false,
     qlmod::HRESULT_MACHINE_KEY_OPEN},
    {"KeyReadableByOthers", true, 0604, false, 0700, false, "is open to group or others (mode 0604)", false,
     qlmod::HRESULT_MACHINE_KEY_OPEN},
    {"KeyOfAnotherUser", true, 0600, true, 0700, false, "belongs to user 4242, not to this process's user",
     false, qlmod::HRESULT_MACHINE_KEY_OWNER},
    {"DirectoryReadableByAll", true, 0600, false, 0755, false, nullptr, false, S_OK},
    {"DirectoryGroupWritable", true, 0600, false, 0775, false, "is writable by group or others (mode 0775)",
     true, qlmod::HRESULT_STATE_DIR_OPEN},
    {"DirectoryWritableByAll", true, 0600, false, 0777, false, "is writable by group or others (mode 0777)",
     true, qlmod::HRESULT_STATE_DIR_OPEN},
    {"DirectoryWritableByAllBeforeAnyKey", false, 0, false, 0777, false,
     "is writable by group or others (mode 0777)", true, qlmod::HRESULT_STATE_DIR_OPEN},
    {"DirectoryOfAnotherUser", true, 0600, false, 0700, true,
     "belongs to user 4242, not to this process's user", true, qlmod::HRESULT_STATE_DIR_OPEN},
};

void PrintTo(const SAccessCase& c, std::ostream* os)
{
    *os << c.name;
}

// The names, modes, owners and contents of the files of a directory.
std::string Snapshot(const std::string& dir)
{
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
    {
        struct stat st
        {
        };
        ::lstat(entry.path().c_str(), &st);
        const Bytes content = ReadFile(entry.path());
        // st_mode holds the file type as well as the permission bits, so a file replaced by a link
        // would show too.
        entries.push_back(entry.path().filename().string() + " " + std::to_string(st.st_mode) + " " +
                          std::to_string(st.st_uid) + " " + std::string(content.begin(), content.end()));
    }
    // A directory is listed in no particular order; without sorting, two snapshots of the same
    // state could differ.
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const auto& e : entries)
        text += e + "\n";
    return text;
}

class MachineKeyAccess : public DataProtection, public ::testing::WithParamInterface<SAccessCase>
{
protected:
    // Gives the directory back to this user with full rights, so that m_state can remove it when
    // it is destroyed afterwards. This also runs after a failed assertion or a skip.
    void TearDown() override
    {
        ::chown(m_state.Path().c_str(), ::geteuid(), ::getegid());
        ::chmod(m_state.Path().c_str(), 0700);
    }
    qltest::CScopedTraceCapture m_trace;
};

TEST_P(MachineKeyAccess, OnlyAKeyNobodyElseCanReachIsUsed)
{
    const SAccessCase& c = GetParam();
    if ((c.keyOfAnotherUser || c.directoryOfAnotherUser) && ::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    Bytes sealed;
    if (c.keyExists)
    {
        // The key is made and used while its access rights are still good, and spoiled after that;
        // otherwise there would be no sealed blob to try opening.
        ASSERT_TRUE(Protect(RandomBytes(16), sealed));
        ASSERT_EQ(0, ::chmod(KeyPath().c_str(), c.keyMode));
        if (c.keyOfAnotherUser)
        {
            ASSERT_EQ(0, ::chown(KeyPath().c_str(), 4242, 4242));
        }
    }
    ASSERT_EQ(0, ::chmod(m_state.Path().c_str(), c.directoryMode));
    if (c.directoryOfAnotherUser)
    {
        ASSERT_EQ(0, ::chown(m_state.Path().c_str(), 4242, 4242));
    }
    // Taken once the rights are spoiled, so that the final comparison shows just what the two
    // calls below did. The trace is emptied for the same reason.
    const std::string before = Snapshot(m_state.Path());
    m_trace->Clear();

    Bytes blob;
    Bytes plain;
    const bool sealedNew = Protect(RandomBytes(16), blob);
    // Kept at once, because Unprotect may overwrite it.
    const DWORD sealError = win::GetLastError();
    // With no key there is no blob, so Unprotect is not called; openError then merely repeats the
    // earlier value and is not looked at.
    const bool opened = c.keyExists && Unprotect(sealed, plain);
    const DWORD openError = win::GetLastError();
    if (c.refusal == nullptr)
    {
        EXPECT_TRUE(sealedNew);
        EXPECT_TRUE(opened);
        EXPECT_EQ(0u, m_trace->Count("Refusing the machine key"));
        return;
    }
    // Both directions name the fault, so that a user can be told which file is wrong and how.
    EXPECT_FALSE(sealedNew);
    EXPECT_EQ(static_cast<DWORD>(c.code), sealError);
    if (c.keyExists)
    {
        EXPECT_FALSE(opened);
        EXPECT_EQ(static_cast<DWORD>(c.code), openError);
    }
    // One error line per refused call, naming the key file or its directory and what is wrong.
    const std::string named = (c.aboutDirectory ? m_state.Path() + " " : KeyPath() + ":");
    size_t lines = 0;
    for (const auto& line : m_trace->Lines())
        if (line.text.find(c.refusal) != std::string::npos && line.text.find(named) != std::string::npos &&
            line.level == zbLib::TraceLevel::Error)
            ++lines;
    // With a key, sealing and opening are each refused, which makes two lines; without one, just
    // the sealing is tried.
    EXPECT_EQ(c.keyExists ? 2u : 1u, lines) << c.refusal;
    // Counts refusals whatever their wording, so an extra one with another reason or path would be
    // noticed.
    EXPECT_EQ(c.keyExists ? 2u : 1u, m_trace->Count("Refusing the machine key"));
    EXPECT_EQ(before, Snapshot(m_state.Path())) << "nothing is made or changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, MachineKeyAccess, ::testing::ValuesIn(kAccessCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataProtection, RejectsArgumentsItDoesNotSupport)
{
    const Bytes plain = RandomBytes(4);
    DATA_BLOB in{4, const_cast<BYTE*>(plain.data())};
    DATA_BLOB entropy{4, const_cast<BYTE*>(plain.data())};
    DATA_BLOB out{0, nullptr};
    // The data is valid here, so the entropy is what gets refused, with an error and not by
    // silently sealing without it.
    EXPECT_FALSE(CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, 0, &out));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, win::GetLastError());
    EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
    // Null data with a length of 4 is an error, unlike the null pointer with length 0 that empty
    // input may bring.
    DATA_BLOB nullData{4, nullptr};
    EXPECT_FALSE(CryptProtectData(&nullData, nullptr, nullptr, nullptr, nullptr, 0, &out));
}

TEST(LocalFree, RefusesBlocksItDidNotHandOut)
{
    alignas(16) BYTE notOurs[64] = {};
    // The pointer is aligned and lies inside the array, with 16 readable zero bytes in front of
    // it. Getting the same pointer back is how LocalFree reports failure.
    EXPECT_EQ(static_cast<void*>(notOurs + 16), LocalFree(notOurs + 16));
    EXPECT_EQ(ERROR_INVALID_HANDLE, win::GetLastError());
    // Freeing null counts as success, so null comes back.
    EXPECT_EQ(nullptr, LocalFree(nullptr));
}
} // namespace
