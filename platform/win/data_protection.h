// Machine-scope data protection. A blob is sealed with AES-256-GCM under the machine key,
// 32 random bytes kept in <state>/machine.key (0600, made once, never rewritten):
//
//     "QLDP" | version 1 | 12-byte nonce | ciphertext | 16-byte tag
//
// The magic and the version are authenticated with the ciphertext. A blob that does not
// open under the machine key, for whatever reason, fails with ERROR_DECRYPTION_FAILED. A key
// that cannot be used fails either direction with the code of its fault (qlmod/state_errors.h,
// set as the last error): missing (when opening), not a file of 32 bytes, open to group or
// others, owned by another user, or in a state directory writable by group or others or owned
// by another user than the process's or root. Such a key is neither used, nor made, nor
// rewritten.
#pragma once

#include "platform/win/win_types.h"

struct DATA_BLOB
{
    DWORD cbData;
    BYTE* pbData;
};

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// Seals pDataIn into *pDataOut, whose buffer the caller frees with LocalFree. Description,
// entropy, reserved and prompt must be NULL (ERROR_INVALID_PARAMETER otherwise). FALSE on
// failure, with GetLastError telling why.
BOOL CryptProtectData(const DATA_BLOB* pDataIn, LPCWSTR description, const DATA_BLOB* entropy, void* reserved,
                      void* prompt, DWORD flags, DATA_BLOB* pDataOut);

// Opens a sealed blob into *pDataOut (free with LocalFree). FALSE with
// ERROR_DECRYPTION_FAILED when the blob does not open under this machine's key, or with the
// key's fault when there is no usable key.
BOOL CryptUnprotectData(const DATA_BLOB* pDataIn, LPWSTR* description, const DATA_BLOB* entropy,
                        void* reserved, void* prompt, DWORD flags, DATA_BLOB* pDataOut);

// Buffers handed out by the functions above. LocalFree wipes the whole block before it
// frees it, so plaintext never outlives its buffer. NULL on success; the pointer itself
// (and ERROR_INVALID_HANDLE) when it is not such a block.
void* LocalAlloc(SIZE_T bytes);
void* LocalFree(void* block);

namespace win
{
// Byte layout of a sealed blob.
constexpr size_t kProtectMagicSize = 4;
constexpr size_t kProtectNonceSize = 12;
constexpr size_t kProtectTagSize = 16;
constexpr size_t kProtectHeaderSize = kProtectMagicSize + 1 + kProtectNonceSize;
constexpr size_t kProtectOverhead = kProtectHeaderSize + kProtectTagSize;
constexpr size_t kMachineKeySize = 32;
// The file name of the machine key in the state directory.
constexpr const char* kMachineKeyFile = "machine.key";
} // namespace win
