/*
 * Serves typed reads and writes of one settings key, and holds the writes in memory until they are
 * committed together. The getters go through Read, which looks in m_pending first and then in the
 * store, and they check the shape of the bytes afterwards. The setters and DeleteValue go through
 * Stage, which records a change without touching the store; Commit later hands all of them over in
 * one call. m_lock guards m_pending, but Init sets m_db and m_path without it, so Init has to
 * finish before another thread uses the object.
 */
#include "modules/zbset/zb_settings_object.h"

#include "core/trace.h"
#include "modules/zbset/store_result.h"
#include "platform/zblib/install_dir.h"
#include "platform/zblib/text_convert.h"

#include <cstring>
#include <vector>

namespace zbSet
{
namespace
{
// Folds A to Z and leaves every other character alone, whatever the locale. The result serves only
// as the key of m_pending; the caller's own spelling goes to the store.
std::wstring FoldName(LPCWSTR name)
{
    std::wstring folded(name);
    for (wchar_t& c : folded)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return folded;
}
} // namespace

void CZbSettings::Init(std::shared_ptr<zbLib::CSettingsDb> db, std::wstring path)
{
    m_db = std::move(db);
    m_path = std::move(path);
}

void* CZbSettings::FindInterface(REFIID iid)
{
    // The caller gets a plain CZbSettings pointer as void*, so it has to be cast back to exactly
    // that type.
    if (iid == kImplIid)
        return this;
    return CObjectImpl::FindInterface(iid);
}

BRXRESULT CZbSettings::Read(LPCWSTR name, DWORD type, zbLib::CStoredValue& value)
{
    if (name == nullptr)
    {
        TraceError(L"name is NULL");
        return BRX_E_INVALIDARG;
    }
    try
    {
        // Held across the store read as well, so that a Commit on another thread cannot move a
        // value from m_pending to the store between the two lookups.
        std::lock_guard<std::mutex> guard(m_lock);
        const auto pending = m_pending.find(FoldName(name));
        if (pending != m_pending.end())
        {
            // A pending change without a value is a staged delete. It hides what the store still
            // holds until the commit.
            if (!pending->second.value.has_value())
                return ZBSET_E_NOT_FOUND;
            value = *pending->second.value;
        }
        else
        {
            const DWORD err = m_db->ReadValue(zbLib::StoreRoot::Settings, m_path, name, value);
            if (err == ERROR_FILE_NOT_FOUND)
                return ZBSET_E_NOT_FOUND; // callers treat a missing value as a default
            if (err != ERROR_SUCCESS)
            {
                TraceError(L"Failed to read %s in %s: %lu", name, m_path, err);
                return ResultFromStore(err);
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        TraceError(L"Out of memory reading %s", name);
        return BRX_E_OUTOFMEMORY;
    }
    // Applies to pending and stored values alike, so a staged value of another type is refused
    // just as a stored one is.
    if (value.type != type)
    {
        TraceError(L"Value %s in %s has type %lu, not %lu", name, m_path, value.type, type);
        return ZBSET_E_INVALID_DATA;
    }
    return BRX_S_OK;
}

BRXRESULT CZbSettings::Stage(LPCWSTR name, std::optional<zbLib::CStoredValue> value)
{
    if (name == nullptr)
    {
        TraceError(L"name is NULL");
        return BRX_E_INVALIDARG;
    }
    try
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Makes an entry or reuses the one already there, so the last change to a name wins:
        // PutDword followed by DeleteValue leaves one delete.
        zbLib::CValueChange& change = m_pending[FoldName(name)];
        change.name = name;
        change.value = std::move(value);
    }
    catch (const std::bad_alloc&)
    {
        TraceError(L"Out of memory writing %s", name);
        return BRX_E_OUTOFMEMORY;
    }
    return BRX_S_OK;
}

BRXRESULT CZbSettings::GetDword(LPCWSTR name, DWORD* value)
{
    if (value == nullptr)
    {
        TraceError(L"value is NULL");
        return BRX_E_INVALIDARG;
    }
    zbLib::CStoredValue stored;
    const BRXRESULT r = Read(name, zbLib::kValueDword, stored);
    if (BRX_FAILED(r))
        return r;
    // The type does not guarantee the length, and the four indexed reads below need it. They are
    // little-endian: 01 02 00 00 gives 0x0201, which is 513.
    if (stored.data.size() != sizeof(DWORD))
    {
        TraceError(L"Value %s in %s is not a DWORD", name, m_path);
        return ZBSET_E_INVALID_DATA;
    }
    *value = DWORD{stored.data[0]} | (DWORD{stored.data[1]} << 8) | (DWORD{stored.data[2]} << 16) |
             (DWORD{stored.data[3]} << 24);
    return BRX_S_OK;
}

BRXRESULT CZbSettings::GetString(LPCWSTR name, wchar_t* buffer, DWORD* cbBuffer)
{
    if (cbBuffer == nullptr)
    {
        TraceError(L"cbBuffer is NULL");
        return BRX_E_INVALIDARG;
    }
    zbLib::CStoredValue stored;
    const BRXRESULT r = Read(name, zbLib::kValueString, stored);
    if (BRX_FAILED(r))
        return r;
    const std::wstring text = zbLib::Utf8ToWide(std::string(stored.data.begin(), stored.data.end()));
    return zbLib::CopyWithSize(text, buffer, cbBuffer) ? BRX_S_OK : ZBSET_E_MORE_DATA;
}

BRXRESULT CZbSettings::GetBinary(LPCWSTR name, BYTE* buffer, DWORD* cbBuffer)
{
    if (cbBuffer == nullptr)
    {
        TraceError(L"cbBuffer is NULL");
        return BRX_E_INVALIDARG;
    }
    zbLib::CStoredValue stored;
    const BRXRESULT r = Read(name, zbLib::kValueBinary, stored);
    if (BRX_FAILED(r))
        return r;
    const auto needed = static_cast<DWORD>(stored.data.size());
    // A null buffer asks for the size. With 10 bytes stored, a null buffer or a *cbBuffer of 8
    // copies nothing, sets *cbBuffer to 10 and gives ZBSET_E_MORE_DATA.
    if (buffer == nullptr || *cbBuffer < needed)
    {
        *cbBuffer = needed;
        // An empty value has nothing more to fetch, so the size query alone already succeeds.
        return needed == 0 && buffer == nullptr ? BRX_S_OK : ZBSET_E_MORE_DATA;
    }
    if (needed > 0)
        std::memcpy(buffer, stored.data.data(), needed);
    *cbBuffer = needed;
    return BRX_S_OK;
}

BRXRESULT CZbSettings::PutDword(LPCWSTR name, DWORD value)
{
    return Stage(name, zbLib::CStoredValue::FromDword(value));
}

BRXRESULT CZbSettings::PutString(LPCWSTR name, LPCWSTR value)
{
    if (value == nullptr)
    {
        TraceError(L"value is NULL");
        return BRX_E_INVALIDARG;
    }
    // Stage has a handler of its own; this one covers building the argument, which happens before
    // Stage is entered.
    try
    {
        return Stage(name, zbLib::CStoredValue::FromString(value));
    }
    catch (const std::bad_alloc&)
    {
        TraceError(L"Out of memory writing a string");
        return BRX_E_OUTOFMEMORY;
    }
}

BRXRESULT CZbSettings::PutBinary(LPCWSTR name, const BYTE* data, DWORD cbData)
{
    // A null pointer with a length of 0 is accepted and stages an empty value.
    if (data == nullptr && cbData != 0)
    {
        TraceError(L"data is NULL");
        return BRX_E_INVALIDARG;
    }
    try
    {
        return Stage(name, zbLib::CStoredValue::FromBinary(data, cbData));
    }
    catch (const std::bad_alloc&)
    {
        TraceError(L"Out of memory writing %lu bytes", cbData);
        return BRX_E_OUTOFMEMORY;
    }
}

BRXRESULT CZbSettings::DeleteValue(LPCWSTR name)
{
    // Succeeds whether or not the value exists, since the store is not consulted here.
    return Stage(name, std::nullopt);
}

BRXRESULT CZbSettings::GetPath(wchar_t* buffer, DWORD* cbBuffer)
{
    if (cbBuffer == nullptr)
    {
        TraceError(L"cbBuffer is NULL");
        return BRX_E_INVALIDARG;
    }
    return zbLib::CopyWithSize(m_path, buffer, cbBuffer) ? BRX_S_OK : ZBSET_E_MORE_DATA;
}

BRXRESULT CZbSettings::Commit()
{
    try
    {
        // Held through the write, so that no change can be staged after the copy and then be lost
        // in the clear.
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<zbLib::CValueChange> changes;
        changes.reserve(m_pending.size());
        // Copied, not moved: when the write fails m_pending is still whole and Commit can be
        // called again. With nothing pending, WriteKey still runs with an empty list.
        for (const auto& entry : m_pending)
            changes.push_back(entry.second);
        const DWORD err = m_db->WriteKey(zbLib::StoreRoot::Settings, m_path, changes);
        if (err != ERROR_SUCCESS)
        {
            TraceError(L"Failed to commit %s: %lu", m_path, err);
            return ResultFromStore(err);
        }
        m_pending.clear();
    }
    catch (const std::bad_alloc&)
    {
        TraceError(L"Out of memory committing %s", m_path);
        return BRX_E_OUTOFMEMORY;
    }
    return BRX_S_OK;
}

void CZbSettings::Discard()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending.clear();
}
} // namespace zbSet
