#include "platform/win/data_protection.h"

#include "platform/win/state_dir.h"
#include "platform/win/win_errors.h"
#include "platform/zblib/trace.h"
#include "qlmod/state_errors.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr BYTE kMagic[win::kProtectMagicSize] = {'Q', 'L', 'D', 'P'};
constexpr BYTE kVersion = 1;
constexpr uint64_t kBlockMagic = 0x4b434f4c42504451ull;

// Header in front of every LocalAlloc block; 16 bytes keep the payload aligned.
struct BlockHeader
{
    uint64_t magic;
    uint64_t size;
};
static_assert(sizeof(BlockHeader) == 16);

// The machine key, wiped when it goes.
class CMachineKey
{
public:
    CMachineKey() = default;
    ~CMachineKey() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
    CMachineKey(const CMachineKey&) = delete;
    CMachineKey& operator=(const CMachineKey&) = delete;
    BYTE* Data() { return m_bytes.data(); }

private:
    std::array<BYTE, win::kMachineKeySize> m_bytes{};
};

struct CipherCtxDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

bool ReadAll(int fd, BYTE* buffer, size_t size)
{
    size_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const BYTE* buffer, size_t size)
{
    size_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::write(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

constexpr mode_t kPermissionBits = 07777;

// A fault of the machine key or of its directory, as the error number both directions report:
// the component's own code for it (a failure HRESULT, passed on unchanged).
DWORD KeyFault(HRESULT code)
{
    return static_cast<DWORD>(code);
}

// The key is refused, as ssh refuses a private key, when anyone but the process's user could
// read it or replace it: a key file that group or others may access or that belongs to another
// user, or a state directory that group or others may write (where the file could be swapped)
// or that belongs to someone other than the process's user or root. Such a key is neither
// used nor created nor rewritten; blobs neither seal nor open.
DWORD CheckStateDirectory(const std::string& path)
{
    const std::string dir = path.substr(0, path.find_last_of('/'));
    struct stat st
    {
    };
    if (::stat(dir.c_str(), &st) != 0)
        return win::Win32ErrorFromErrno(errno);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        ZB_TRACE(zbLib::LibraryTrace(), zbLib::TraceLevel::Error,
                 L"Refusing the machine key: its directory %hs is writable by group or others (mode %04o)",
                 dir, static_cast<unsigned>(st.st_mode & kPermissionBits));
        return KeyFault(qlmod::HRESULT_STATE_DIR_OPEN);
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
    {
        ZB_TRACE(zbLib::LibraryTrace(), zbLib::TraceLevel::Error,
                 L"Refusing the machine key: its directory %hs belongs to user %u, not to this process's "
                 L"user %u",
                 dir, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
        return KeyFault(qlmod::HRESULT_STATE_DIR_OPEN);
    }
    return ERROR_SUCCESS;
}

DWORD CheckKeyFile(const std::string& path, const struct stat& st)
{
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    {
        ZB_TRACE(zbLib::LibraryTrace(), zbLib::TraceLevel::Error,
                 L"Refusing the machine key %hs: it is open to group or others (mode %04o), it must be "
                 L"readable and writable by its owner only",
                 path, static_cast<unsigned>(st.st_mode & kPermissionBits));
        return KeyFault(qlmod::HRESULT_MACHINE_KEY_OPEN);
    }
    if (st.st_uid != ::geteuid())
    {
        ZB_TRACE(zbLib::LibraryTrace(), zbLib::TraceLevel::Error,
                 L"Refusing the machine key %hs: it belongs to user %u, not to this process's user %u", path,
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
        return KeyFault(qlmod::HRESULT_MACHINE_KEY_OWNER);
    }
    return ERROR_SUCCESS;
}

// Reads an existing key file. ERROR_FILE_NOT_FOUND when there is none; a file of the
// wrong size or kind is never repaired (that would lose every blob sealed under it).
DWORD ReadKeyFile(const std::string& path, CMachineKey& key)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        const int openError = errno;
        struct stat st
        {
        };
        // A key this process may not read is refused for its mode or its owner when they say
        // why; a link in its place is no key file.
        if (openError == EACCES && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        {
            const DWORD refused = CheckKeyFile(path, st);
            return refused != ERROR_SUCCESS ? refused : win::Win32ErrorFromErrno(openError);
        }
        if (openError == ELOOP)
        {
            ZB_TRACE(zbLib::LibraryTrace(), zbLib::TraceLevel::Error,
                     L"Refusing the machine key %hs: it is a symbolic link, not a file", path);
            return KeyFault(qlmod::HRESULT_MACHINE_KEY_DAMAGED);
        }
        return win::Win32ErrorFromErrno(openError);
    }
    struct stat st
    {
    };
    DWORD err = ERROR_SUCCESS;
    if (::fstat(fd, &st) != 0)
        err = win::Win32ErrorFromErrno(errno);
    else if (!S_ISREG(st.st_mode))
        err = KeyFault(qlmod::HRESULT_MACHINE_KEY_DAMAGED);
    else
        err = CheckKeyFile(path, st);
    if (err == ERROR_SUCCESS && (st.st_size != static_cast<off_t>(win::kMachineKeySize) ||
                                 !ReadAll(fd, key.Data(), win::kMachineKeySize)))
        err = KeyFault(qlmod::HRESULT_MACHINE_KEY_DAMAGED);
    ::close(fd);
    if (err == KeyFault(qlmod::HRESULT_MACHINE_KEY_DAMAGED))
        ZB_TRACE(zbLib::LibraryTrace(), zbLib::TraceLevel::Error,
                 L"Refusing the machine key %hs: it is not a file of %Iu bytes", path, win::kMachineKeySize);
    return err;
}

// Makes the key in a private temporary file and publishes it with link(), which never
// replaces an existing file: of two processes racing here, one key wins and both use it.
DWORD CreateKeyFile(const std::string& path)
{
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return win::Win32ErrorFromErrno(errno);
    DWORD err = ERROR_SUCCESS;
    {
        CMachineKey fresh;
        if (::fchmod(fd, 0600) != 0)
            err = win::Win32ErrorFromErrno(errno);
        else if (RAND_priv_bytes(fresh.Data(), static_cast<int>(win::kMachineKeySize)) != 1)
            err = ERROR_INVALID_DATA;
        else if (!WriteAll(fd, fresh.Data(), win::kMachineKeySize) || ::fsync(fd) != 0)
            err = win::Win32ErrorFromErrno(errno);
    }
    ::close(fd);
    if (err == ERROR_SUCCESS && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        err = win::Win32ErrorFromErrno(errno);
    ::unlink(temp.c_str());
    return err;
}

DWORD LoadMachineKey(bool create, CMachineKey& key)
{
    std::string path;
    DWORD err = win::StateFilePath(win::kMachineKeyFile, path);
    if (err != ERROR_SUCCESS)
        return err;
    err = CheckStateDirectory(path);
    if (err != ERROR_SUCCESS)
        return err;
    err = ReadKeyFile(path, key);
    if (err == ERROR_FILE_NOT_FOUND && !create)
    {
        ZB_TRACE(zbLib::LibraryTrace(), zbLib::TraceLevel::Error,
                 L"The machine key %hs is missing: nothing protected under it opens", path);
        return KeyFault(qlmod::HRESULT_MACHINE_KEY_MISSING);
    }
    if (err != ERROR_FILE_NOT_FOUND)
        return err;
    err = CreateKeyFile(path);
    if (err != ERROR_SUCCESS)
        return err;
    return ReadKeyFile(path, key);
}

bool ArgumentsValid(const DATA_BLOB* in, const void* description, const DATA_BLOB* entropy,
                    const void* reserved, const void* prompt, const DATA_BLOB* out)
{
    if (in == nullptr || out == nullptr || description != nullptr || entropy != nullptr ||
        reserved != nullptr || prompt != nullptr)
        return false;
    return in->cbData == 0 || in->pbData != nullptr;
}

BOOL Fail(DWORD err)
{
    win::SetLastError(err);
    return FALSE;
}
} // namespace

void* LocalAlloc(SIZE_T bytes)
{
    if (bytes > SIZE_MAX - sizeof(BlockHeader))
        return nullptr;
    void* raw = std::malloc(sizeof(BlockHeader) + bytes);
    if (raw == nullptr)
        return nullptr;
    auto* header = static_cast<BlockHeader*>(raw);
    header->magic = kBlockMagic;
    header->size = bytes;
    return header + 1;
}

void* LocalFree(void* block)
{
    if (block == nullptr)
        return nullptr;
    auto* header = static_cast<BlockHeader*>(block) - 1;
    if (header->magic != kBlockMagic)
    {
        win::SetLastError(ERROR_INVALID_HANDLE);
        return block;
    }
    OPENSSL_cleanse(header, sizeof(BlockHeader) + header->size);
    std::free(header);
    return nullptr;
}

BOOL CryptProtectData(const DATA_BLOB* pDataIn, LPCWSTR description, const DATA_BLOB* entropy, void* reserved,
                      void* prompt, DWORD /*flags*/, DATA_BLOB* pDataOut)
{
    if (!ArgumentsValid(pDataIn, description, entropy, reserved, prompt, pDataOut))
        return Fail(ERROR_INVALID_PARAMETER);
    pDataOut->cbData = 0;
    pDataOut->pbData = nullptr;
    if (pDataIn->cbData > 0x7FFFFFFFu - win::kProtectOverhead)
        return Fail(ERROR_INVALID_PARAMETER);

    CMachineKey key;
    const DWORD err = LoadMachineKey(true, key);
    if (err != ERROR_SUCCESS)
        return Fail(err);

    const size_t total = win::kProtectOverhead + pDataIn->cbData;
    auto* blob = static_cast<BYTE*>(LocalAlloc(total));
    if (blob == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(blob, kMagic, sizeof(kMagic));
    blob[win::kProtectMagicSize] = kVersion;
    BYTE* nonce = blob + win::kProtectMagicSize + 1;
    BYTE* cipher = blob + win::kProtectHeaderSize;
    BYTE* tag = cipher + pDataIn->cbData;

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ok = ctx && RAND_bytes(nonce, static_cast<int>(win::kProtectNonceSize)) == 1 &&
                    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.Data(), nonce) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob,
                                      static_cast<int>(win::kProtectMagicSize + 1)) == 1 &&
                    (pDataIn->cbData == 0 || EVP_EncryptUpdate(ctx.get(), cipher, &len, pDataIn->pbData,
                                                               static_cast<int>(pDataIn->cbData)) == 1) &&
                    EVP_EncryptFinal_ex(ctx.get(), cipher + pDataIn->cbData, &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG,
                                        static_cast<int>(win::kProtectTagSize), tag) == 1;
    if (!ok)
    {
        LocalFree(blob);
        return Fail(ERROR_INVALID_DATA);
    }
    pDataOut->cbData = static_cast<DWORD>(total);
    pDataOut->pbData = blob;
    return TRUE;
}

BOOL CryptUnprotectData(const DATA_BLOB* pDataIn, LPWSTR* description, const DATA_BLOB* entropy,
                        void* reserved, void* prompt, DWORD /*flags*/, DATA_BLOB* pDataOut)
{
    if (!ArgumentsValid(pDataIn, description, entropy, reserved, prompt, pDataOut))
        return Fail(ERROR_INVALID_PARAMETER);
    pDataOut->cbData = 0;
    pDataOut->pbData = nullptr;
    const DWORD size = pDataIn->cbData;
    const BYTE* blob = pDataIn->pbData;
    if (size < win::kProtectOverhead || std::memcmp(blob, kMagic, sizeof(kMagic)) != 0 ||
        blob[win::kProtectMagicSize] != kVersion)
        return Fail(ERROR_DECRYPTION_FAILED);

    // A key that cannot be used says why; a blob that does not open under a usable one does not.
    CMachineKey key;
    const DWORD keyError = LoadMachineKey(false, key);
    if (keyError != ERROR_SUCCESS)
        return Fail(keyError);

    const size_t plainSize = size - win::kProtectOverhead;
    const BYTE* nonce = blob + win::kProtectMagicSize + 1;
    const BYTE* cipher = blob + win::kProtectHeaderSize;
    const BYTE* tag = cipher + plainSize;
    // One byte more than needed, so that empty plaintext still has a block to hand out.
    auto* plain = static_cast<BYTE*>(LocalAlloc(plainSize + 1));
    if (plain == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.Data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob, static_cast<int>(win::kProtectMagicSize + 1)) ==
            1 &&
        (plainSize == 0 ||
         EVP_DecryptUpdate(ctx.get(), plain, &len, cipher, static_cast<int>(plainSize)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(win::kProtectTagSize),
                            const_cast<BYTE*>(tag)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain + plainSize, &len) == 1;
    if (!ok)
    {
        LocalFree(plain); // wipes whatever was deciphered before the tag check failed
        return Fail(ERROR_DECRYPTION_FAILED);
    }
    pDataOut->cbData = static_cast<DWORD>(plainSize);
    pDataOut->pbData = plain;
    return TRUE;
}
