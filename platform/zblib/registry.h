// The registry, over the machine's store (settings_db.h): keys under HKEY_LOCAL_MACHINE,
// with the calls the component and its tools make. Writes are stored at once, each in its
// own transaction.
#pragma once

#include "platform/win/win_types.h"

#include <string>

struct RegKeyObject;
using HKEY = RegKeyObject*;
using REGSAM = DWORD;

// The one predefined root this platform has.
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Results are Win32 error numbers. A key that does not exist gives ERROR_FILE_NOT_FOUND.
LONG RegOpenKeyExW(HKEY parent, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegCreateKeyExW(HKEY parent, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                     REGSAM access, void* security, HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);

// Without data, *cbData receives the size. A buffer too small gives ERROR_MORE_DATA with
// the size needed, and its contents are left as they were. Strings come back as wide text
// with its terminator. The key must be open with KEY_QUERY_VALUE.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData);

// REG_SZ data is wide text, read up to its terminator or cbData; REG_DWORD is 4 bytes.
// The key must be open with KEY_SET_VALUE.
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
LONG RegDeleteValueW(HKEY key, LPCWSTR name);
// Removes the key with its values and sub-keys.
LONG RegDeleteTreeW(HKEY parent, LPCWSTR subKey);

namespace zbLib
{
// A registry key that closes itself.
class CRegKey
{
public:
    CRegKey() = default;
    ~CRegKey() { Close(); }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    LONG Open(HKEY parent, LPCWSTR subKey, REGSAM access = KEY_READ);
    LONG Create(HKEY parent, LPCWSTR subKey, REGSAM access = KEY_READ | KEY_WRITE);
    void Close();
    HKEY Handle() const { return m_key; }

    LONG QueryDWORDValue(LPCWSTR name, DWORD& value);
    LONG QueryStringValue(LPCWSTR name, std::wstring& value);
    LONG SetDWORDValue(LPCWSTR name, DWORD value);
    LONG SetStringValue(LPCWSTR name, LPCWSTR value);

private:
    HKEY m_key = nullptr;
};

// Writes one value under HKEY_LOCAL_MACHINE\subKey, making the key if needed (for tools and tests).
LONG RegWriteString(LPCWSTR subKey, LPCWSTR name, LPCWSTR value);
LONG RegWriteDword(LPCWSTR subKey, LPCWSTR name, DWORD value);
} // namespace zbLib
