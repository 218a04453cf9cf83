/*
 * Serves Win32-style registry calls from the settings store. Opening or creating a key resolves
 * its path and returns a handle that holds the path, the requested rights and a share of the store
 * connection. Value calls check the handle and its rights, then read or write the store,
 * converting between the caller's wide text and the stored UTF-8. CRegKey owns one such handle,
 * and the one-value writers at the end build on it.
 */
#include "platform/zblib/registry.h"

#include "platform/win/win_errors.h"
#include "platform/zblib/settings_db.h"
#include "platform/zblib/text_convert.h"

#include <cstring>
#include <memory>

// An open key: its path under HKLM, the rights it was opened with, and the store.
struct RegKeyObject
{
    static constexpr uint32_t kMagic = 0x59454b52; // "RKEY"
    uint32_t magic = kMagic;
    // Normalized: no leading, trailing or doubled backslash. Empty stands for HKEY_LOCAL_MACHINE
    // itself.
    std::wstring path;
    // Opening grants whatever was asked for; the value calls test these bits.
    REGSAM access = 0;
    // Keeps the connection alive while the key is open, even if the process has since switched to
    // another store file.
    std::shared_ptr<zbLib::CSettingsDb> db;
};

namespace
{
using zbLib::CSettingsDb;
using zbLib::CStoredValue;
using zbLib::StoreRoot;

bool IsOpenKey(HKEY key)
{
    // The predefined root is a number cast to a pointer, so it must be ruled out before magic is
    // read through it.
    return key != nullptr && key != HKEY_LOCAL_MACHINE && key->magic == RegKeyObject::kMagic;
}

// The full path of subKey below parent; false when parent is not a key.
bool ResolvePath(HKEY parent, LPCWSTR subKey, std::wstring& path)
{
    std::wstring base;
    if (parent == HKEY_LOCAL_MACHINE)
        base.clear();
    else if (IsOpenKey(parent))
        base = parent->path;
    else
        return false;
    if (subKey != nullptr && *subKey != L'\0')
        base = base.empty() ? std::wstring(subKey) : base + L'\\' + subKey;
    path = zbLib::NormalizeKeyPath(base);
    return true;
}

LONG OpenDb(std::shared_ptr<CSettingsDb>& db)
{
    return static_cast<LONG>(CSettingsDb::Open(db));
}

// Checks nothing: callers must first have found or made the key in the store.
LONG MakeHandle(std::wstring path, REGSAM access, std::shared_ptr<CSettingsDb> db, HKEY* result)
{
    auto key = std::make_unique<RegKeyObject>();
    key->path = std::move(path);
    key->access = access;
    key->db = std::move(db);
    *result = key.release(); // owned by the caller until RegCloseKey
    return ERROR_SUCCESS;
}
} // namespace

// Never creates a key. The root's empty path counts as existing, so the root can be opened as an
// ordinary handle. Any failure past the null check leaves *result null.
LONG RegOpenKeyExW(HKEY parent, LPCWSTR subKey, DWORD /*options*/, REGSAM access, HKEY* result)
{
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::wstring path;
    if (!ResolvePath(parent, subKey, path))
        return ERROR_INVALID_HANDLE;
    std::shared_ptr<CSettingsDb> db;
    LONG err = OpenDb(db);
    if (err != ERROR_SUCCESS)
        return err;
    bool exists = false;
    err = static_cast<LONG>(db->KeyExists(StoreRoot::Registry, path, exists));
    if (err != ERROR_SUCCESS)
        return err;
    if (!exists)
        return ERROR_FILE_NOT_FOUND;
    return MakeHandle(std::move(path), access, std::move(db), result);
}

LONG RegCreateKeyExW(HKEY parent, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*keyClass*/, DWORD /*options*/,
                     REGSAM access, void* /*security*/, HKEY* result, DWORD* disposition)
{
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::wstring path;
    if (!ResolvePath(parent, subKey, path))
        return ERROR_INVALID_HANDLE;
    // The root can be opened but not created; WriteKey refuses an empty path too.
    if (path.empty())
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<CSettingsDb> db;
    LONG err = OpenDb(db);
    if (err != ERROR_SUCCESS)
        return err;
    bool exists = false;
    err = static_cast<LONG>(db->KeyExists(StoreRoot::Registry, path, exists));
    // An empty change list still inserts the key and its missing ancestors: creating A\B\C also
    // makes A and A\B. An existing key is not written, so the store's change count stays put.
    if (err == ERROR_SUCCESS && !exists)
        err = static_cast<LONG>(db->WriteKey(StoreRoot::Registry, path, {}));
    if (err != ERROR_SUCCESS)
        return err;
    // exists still tells the state from before the write.
    if (disposition != nullptr)
        *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    return MakeHandle(std::move(path), access, std::move(db), result);
}

LONG RegCloseKey(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS;
    if (!IsOpenKey(key))
        return ERROR_INVALID_HANDLE;
    key->magic = 0;
    // Frees the object and its share of the connection; no copy of the handle may be used
    // afterwards.
    std::unique_ptr<RegKeyObject> owned(key);
    return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData)
{
    if (!IsOpenKey(key))
        return ERROR_INVALID_HANDLE;
    if (reserved != nullptr || (data != nullptr && cbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    // KEY_READ (0x20019) contains this bit, KEY_WRITE (0x20006) does not, so a key opened only for
    // writing cannot be queried.
    if ((key->access & KEY_QUERY_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    CStoredValue value;
    // A null name means the unnamed value, stored under the empty name.
    const LONG err = static_cast<LONG>(
        key->db->ReadValue(StoreRoot::Registry, key->path, name != nullptr ? name : L"", value));
    if (err != ERROR_SUCCESS)
        return err;

    std::vector<BYTE> bytes;
    // Strings are stored as UTF-8 without a terminator, so the size reported is that of the wide
    // form: "on" gives (2 + 1) * 4 = 12 bytes where wchar_t has 4.
    if (value.type == REG_SZ)
    {
        std::wstring text = zbLib::Utf8ToWide(std::string(value.data.begin(), value.data.end()));
        const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
        bytes.assign(p, p + (text.size() + 1) * sizeof(wchar_t));
    }
    else
    {
        bytes = std::move(value.data);
    }
    if (type != nullptr)
        *type = value.type;
    if (cbData == nullptr)
        return ERROR_SUCCESS;
    // Saved first, because *cbData is about to receive the full size.
    const DWORD available = *cbData;
    *cbData = static_cast<DWORD>(bytes.size());
    if (data == nullptr)
        return ERROR_SUCCESS;
    if (available < bytes.size())
        return ERROR_MORE_DATA;
    // An empty vector may have a null data(), which memcpy must not be given.
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD cbData)
{
    if (!IsOpenKey(key))
        return ERROR_INVALID_HANDLE;
    if ((key->access & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    // Null with size 0 is accepted and stores an empty string or binary value.
    if (data == nullptr && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    zbLib::CValueChange change;
    change.name = name != nullptr ? name : L"";
    switch (type)
    {
    case REG_SZ:
    {
        std::wstring text;
        // Rounds down, so a trailing partial character is ignored.
        const size_t chars = cbData / sizeof(wchar_t);
        for (size_t i = 0; i < chars; ++i)
        {
            wchar_t c;
            // Copied bytewise because data need not be aligned for wchar_t.
            std::memcpy(&c, data + i * sizeof(wchar_t), sizeof(c));
            if (c == L'\0')
                break;
            text += c;
        }
        change.value = CStoredValue::FromString(text);
        break;
    }
    case REG_DWORD:
    {
        if (cbData != sizeof(DWORD))
            return ERROR_INVALID_PARAMETER;
        DWORD v;
        std::memcpy(&v, data, sizeof(v));
        // Stored low byte first: 0x01020304 becomes 04 03 02 01. Queries return these bytes
        // unchanged.
        change.value = CStoredValue::FromDword(v);
        break;
    }
    case REG_BINARY:
        change.value = CStoredValue::FromBinary(data, cbData);
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    // WriteKey inserts a missing key row, so setting a value through a handle whose key was
    // deleted brings the key back.
    return static_cast<LONG>(key->db->WriteKey(StoreRoot::Registry, key->path, {change}));
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name)
{
    if (!IsOpenKey(key))
        return ERROR_INVALID_HANDLE;
    if ((key->access & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    CStoredValue existing;
    const std::wstring valueName = name != nullptr ? name : L"";
    // Deleting an absent value succeeds in the store, so this read is what yields
    // ERROR_FILE_NOT_FOUND.
    LONG err = static_cast<LONG>(key->db->ReadValue(StoreRoot::Registry, key->path, valueName, existing));
    if (err != ERROR_SUCCESS)
        return err;
    return static_cast<LONG>(key->db->WriteKey(StoreRoot::Registry, key->path, {{valueName, std::nullopt}}));
}

LONG RegDeleteTreeW(HKEY parent, LPCWSTR subKey)
{
    std::wstring path;
    if (!ResolvePath(parent, subKey, path))
        return ERROR_INVALID_HANDLE;
    // Refuses to wipe the whole root. An open parent key with no subKey passes and is itself
    // removed.
    if (path.empty())
        return ERROR_ACCESS_DENIED;
    std::shared_ptr<CSettingsDb> db;
    const LONG err = OpenDb(db);
    if (err != ERROR_SUCCESS)
        return err;
    return static_cast<LONG>(db->DeleteKey(StoreRoot::Registry, path));
}

namespace zbLib
{
LONG CRegKey::Open(HKEY parent, LPCWSTR subKey, REGSAM access)
{
    // Releases the key held before, which would leak once m_key is overwritten.
    Close();
    return RegOpenKeyExW(parent, subKey, 0, access, &m_key);
}

LONG CRegKey::Create(HKEY parent, LPCWSTR subKey, REGSAM access)
{
    Close();
    return RegCreateKeyExW(parent, subKey, 0, nullptr, 0, access, nullptr, &m_key, nullptr);
}

void CRegKey::Close()
{
    if (m_key != nullptr)
        RegCloseKey(m_key);
    // Makes a second Close, such as the destructor's, do nothing.
    m_key = nullptr;
}

LONG CRegKey::QueryDWORDValue(LPCWSTR name, DWORD& value)
{
    DWORD type = REG_NONE;
    DWORD size = 0;
    // Fetches only type and size, so a value of another type is rejected before its bytes are
    // copied.
    LONG err = RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size);
    if (err != ERROR_SUCCESS)
        return err;
    if (type != REG_DWORD || size != sizeof(DWORD))
        return ERROR_INVALID_DATA;
    DWORD v = 0;
    err = RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    if (err != ERROR_SUCCESS)
        return err;
    // Assigned only on success; on failure the caller's value is untouched.
    value = v;
    return ERROR_SUCCESS;
}

LONG CRegKey::QueryStringValue(LPCWSTR name, std::wstring& value)
{
    DWORD type = REG_NONE;
    DWORD size = 0;
    LONG err = RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size);
    if (err != ERROR_SUCCESS)
        return err;
    if (type != REG_SZ)
        return ERROR_INVALID_DATA;
    std::wstring text(size / sizeof(wchar_t), L'\0');
    // A value that grew since the size was read gives ERROR_MORE_DATA.
    err = RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    if (err != ERROR_SUCCESS)
        return err;
    // size now holds what was copied, less than before if the value shrank in between.
    text.resize(size / sizeof(wchar_t));
    // Drops the terminator the query counted, and any other trailing nulls.
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    value = std::move(text);
    return ERROR_SUCCESS;
}

LONG CRegKey::SetDWORDValue(LPCWSTR name, DWORD value)
{
    return RegSetValueExW(m_key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

LONG CRegKey::SetStringValue(LPCWSTR name, LPCWSTR value)
{
    if (value == nullptr)
        return ERROR_INVALID_PARAMETER;
    // Counts the terminator, as the query side does.
    const auto bytes = static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t));
    return RegSetValueExW(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
}

LONG RegWriteString(LPCWSTR subKey, LPCWSTR name, LPCWSTR value)
{
    CRegKey key;
    // KEY_SET_VALUE is enough, since creating a key checks no right.
    const LONG err = key.Create(HKEY_LOCAL_MACHINE, subKey, KEY_SET_VALUE);
    return err != ERROR_SUCCESS ? err : key.SetStringValue(name, value);
}

LONG RegWriteDword(LPCWSTR subKey, LPCWSTR name, DWORD value)
{
    CRegKey key;
    const LONG err = key.Create(HKEY_LOCAL_MACHINE, subKey, KEY_SET_VALUE);
    return err != ERROR_SUCCESS ? err : key.SetDWORDValue(name, value);
}
} // namespace zbLib
