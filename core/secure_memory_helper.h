// Protection of secrets at rest (the machine's data protection) and wiping in memory.
// Every operation is static; there is no shared state.
//
// Plaintext leaves only in CSecureBytes or CSecureStringA, whose storage is wiped on every
// path. Blobs and base64 text are not secret and travel in ordinary containers.
#pragma once

#include "core/secure_bytes.h"
#include "platform/win/win_errors.h"

#include <string>
#include <vector>

class CSecureStringA;

// The HRESULT of bad base64 text, and of a blob that does not open.
constexpr HRESULT HRESULT_BASE64_DECODING = MakeHresult(0x8007203D);
constexpr HRESULT HRESULT_DECRYPTION_FAILED = MakeHresult(0x80071771);

namespace rv::utils
{
// Zeroes the string's whole buffer, out to its capacity; the string is left that long.
using zbLib::WipeInPlace;
} // namespace rv::utils

class CSecureMemoryHelper
{
public:
    // Seals cbData bytes at pData (zero bytes are fine) into a protected blob.
    static HRESULT Encrypt(const BYTE* pData, DWORD cbData, std::vector<BYTE>* pEncryptedMemory);
    // Opens a protected blob; 0x80071771 when it does not open on this machine, the machine
    // key's own fault (qlmod/state_errors.h) when there is no usable key.
    static HRESULT Decrypt(const BYTE* pData, DWORD cbData, rv::CSecureBytes* pDecryptedMemory);
    // Base64 text of a protected blob to its plain narrow text (up to the first NUL).
    static HRESULT DecryptA(const char* szEncryptedString, CSecureStringA* pUnencryptedString);
    static HRESULT DecryptW(const wchar_t* szEncryptedString, CSecureStringA* pUnencryptedString);

    // Zero the string's whole buffer, release it and leave the string empty.
    static void SecureClear(std::string* pString);
    static void SecureClear(std::wstring* pString);
    static void SecureClearA(std::string& text);
    static void SecureClearW(std::wstring& text);
};
