#include "core/secure_memory_helper.h"

#include "core/base64.h"
#include "core/secure_string.h"
#include "core/trace.h"
#include "core/zbcatch.h"
#include "platform/win/data_protection.h"
#include "platform/zblib/text_convert.h"

#include <cstring>

namespace
{
constexpr size_t kMaxTextLength = 0x7FFFFFFF;

// A system error as an HRESULT: positive numbers become Win32 HRESULTs, others pass.
HRESULT HresultFromLastError()
{
    const DWORD err = win::GetLastError();
    return static_cast<HRESULT>(err) > 0 ? HRESULT_FROM_WIN32(err) : static_cast<HRESULT>(err);
}

// Why a blob did not open: the machine key's own fault when there is no usable key (the data
// protection reports it as a failure HRESULT), else the one code for a blob that does not open.
HRESULT KeyFaultOrDecryptionFailed()
{
    const auto err = static_cast<HRESULT>(win::GetLastError());
    return FAILED(err) ? err : HRESULT_DECRYPTION_FAILED;
}

// Wipes a DATA_BLOB buffer handed out by the data protection (LocalFree wipes it too).
bool FreeBlob(DATA_BLOB& blob)
{
    if (blob.pbData == nullptr)
        return true;
    OPENSSL_cleanse(blob.pbData, blob.cbData);
    const bool freed = LocalFree(blob.pbData) == nullptr;
    blob.pbData = nullptr;
    blob.cbData = 0;
    return freed;
}
} // namespace

HRESULT CSecureMemoryHelper::Encrypt(const BYTE* pData, DWORD cbData, std::vector<BYTE>* pEncryptedMemory)
{
    if (pData == nullptr)
    {
        TraceError(L"pData is NULL");
        return E_POINTER;
    }
    if (pEncryptedMemory == nullptr)
    {
        TraceError(L"ppEncryptedMemory is NULL");
        return E_POINTER;
    }
    DATA_BLOB in{cbData, const_cast<BYTE*>(pData)};
    DATA_BLOB out{0, nullptr};
    HRESULT hr = S_OK;
    std::vector<BYTE> blob;
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out))
    {
        hr = HresultFromLastError();
        TraceError(L"Failed to encrypt data, err = %08X", hr);
    }
    else
    {
        ZBTRY
        {
            blob.assign(out.pbData, out.pbData + out.cbData);
        }
        ZBCATCH
        if (ZBCAUGHT())
        {
            TraceError(L"Failed to set the memory");
            hr = E_OUTOFMEMORY;
        }
    }
    if (!FreeBlob(out))
    {
        TraceError(L"Failed to free data allocated by CryptProtectData");
        return E_FAIL;
    }
    if (SUCCEEDED(hr))
        pEncryptedMemory->swap(blob);
    return hr;
}

HRESULT CSecureMemoryHelper::Decrypt(const BYTE* pData, DWORD cbData, rv::CSecureBytes* pDecryptedMemory)
{
    if (pData == nullptr)
    {
        TraceError(L"pData is NULL");
        return E_POINTER;
    }
    if (pDecryptedMemory == nullptr)
    {
        TraceError(L"ppDecryptedMemory is NULL");
        return E_POINTER;
    }
    DATA_BLOB in{cbData, const_cast<BYTE*>(pData)};
    DATA_BLOB out{0, nullptr};
    HRESULT hr = S_OK;
    rv::CSecureBytes plain;
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    {
        TraceError(L"Failed to decrypt data");
        hr = KeyFaultOrDecryptionFailed();
    }
    else
    {
        ZBTRY
        {
            plain.assign(out.pbData, out.pbData + out.cbData);
        }
        ZBCATCH
        if (ZBCAUGHT())
        {
            TraceError(L"Failed to set the memory");
            hr = E_OUTOFMEMORY;
        }
    }
    // The system's copy of the plaintext is wiped whatever happened above.
    if (!FreeBlob(out))
    {
        TraceError(L"Failed to free data allocated by CryptUnprotectData");
        return E_FAIL;
    }
    if (SUCCEEDED(hr))
        pDecryptedMemory->swap(plain);
    return hr;
}

HRESULT CSecureMemoryHelper::DecryptA(const char* szEncryptedString, CSecureStringA* pUnencryptedString)
{
    if (pUnencryptedString == nullptr)
    {
        TraceError(L"ppUnencryptedString is NULL");
        return E_POINTER;
    }
    if (szEncryptedString == nullptr)
    {
        TraceError(L"szEncryptedString is NULL");
        return E_POINTER;
    }
    const size_t length = ::strnlen(szEncryptedString, kMaxTextLength + 1);
    if (length > kMaxTextLength)
    {
        TraceError(L"Failed to calculate string length: %08X", E_INVALIDARG);
        return E_INVALIDARG;
    }

    std::vector<BYTE> blob;
    ZBTRY
    {
        blob.resize(rv::utils::Base64DecodedSizeBound(length));
    }
    ZBCATCH
    if (ZBCAUGHT())
    {
        TraceError(L"Failed to alloc mem");
        return E_OUTOFMEMORY;
    }
    size_t blobSize = blob.size();
    if (!rv::utils::Base64Decode(szEncryptedString, length, blob.data(), &blobSize))
    {
        TraceError(L"Failed to base64 decode");
        return HRESULT_BASE64_DECODING;
    }

    // Both plaintext holders wipe themselves on every path out of here.
    rv::CSecureBytes plain;
    HRESULT hr = Decrypt(blob.data(), static_cast<DWORD>(blobSize), &plain);
    if (FAILED(hr))
    {
        TraceError(L"Failed to decrypt memory: %08X", hr);
        return hr;
    }
    CSecureStringA text;
    if (!text.Assign(reinterpret_cast<const char*>(plain.data()), plain.size()))
    {
        TraceError(L"Failed to copy %Iu chars: %08X", plain.size(), E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    pUnencryptedString->Swap(text);
    return S_OK;
}

HRESULT CSecureMemoryHelper::DecryptW(const wchar_t* szEncryptedString, CSecureStringA* pUnencryptedString)
{
    if (szEncryptedString == nullptr)
    {
        TraceError(L"szEncryptedString is NULL");
        return E_POINTER;
    }
    if (pUnencryptedString == nullptr)
    {
        TraceError(L"ppUnencryptedString is NULL");
        return E_POINTER;
    }
    CSecureStringA narrow;
    {
        std::string converted;
        const bool ok = zbLib::WideToNarrow(szEncryptedString, converted) && narrow.Assign(converted);
        SecureClearA(converted);
        if (!ok)
        {
            TraceError(L"Failed to convert to char");
            return E_OUTOFMEMORY;
        }
    }
    const HRESULT hr = DecryptA(narrow.c_str(), pUnencryptedString);
    if (FAILED(hr))
    {
        TraceError(L"Failed to Unencrypt: %08X", hr);
        return hr;
    }
    return S_OK;
}

void CSecureMemoryHelper::SecureClear(std::string* pString)
{
    if (pString == nullptr)
    {
        TraceError(L"pString is NULL");
        return;
    }
    SecureClearA(*pString);
}

void CSecureMemoryHelper::SecureClear(std::wstring* pString)
{
    if (pString == nullptr)
    {
        TraceError(L"pString is NULL");
        return;
    }
    SecureClearW(*pString);
}

void CSecureMemoryHelper::SecureClearA(std::string& text)
{
    rv::utils::WipeInPlace(text);
    std::string().swap(text);
}

void CSecureMemoryHelper::SecureClearW(std::wstring& text)
{
    rv::utils::WipeInPlace(text);
    std::wstring().swap(text);
}
