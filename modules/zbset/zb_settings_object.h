// A settings object: one key of the store, with the writes that wait for the commit.
#pragma once

#include "core/object_impl.h"
#include "platform/zblib/settings_db.h"
#include "qlmod/zb_settings.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zbSet
{
class CZbSettings final : public rv::CObjectImpl<rv::CObjectBase, IZbSettings>
{
public:
    // Answered only inside the module: the object itself, so that the manager can commit it.
    static constexpr GUID kImplIid = win::MakeGuid("0FB4706A-5792-439B-8BFD-FD3491C6A963");

    void Init(std::shared_ptr<zbLib::CSettingsDb> db, std::wstring path);

    BRXRESULT GetDword(LPCWSTR name, DWORD* value) override;
    BRXRESULT GetString(LPCWSTR name, wchar_t* buffer, DWORD* cbBuffer) override;
    BRXRESULT PutDword(LPCWSTR name, DWORD value) override;
    BRXRESULT PutString(LPCWSTR name, LPCWSTR value) override;
    BRXRESULT GetBinary(LPCWSTR name, BYTE* buffer, DWORD* cbBuffer) override;
    BRXRESULT PutBinary(LPCWSTR name, const BYTE* data, DWORD cbData) override;
    BRXRESULT DeleteValue(LPCWSTR name) override;
    BRXRESULT GetPath(wchar_t* buffer, DWORD* cbBuffer) override;

    // Writes the pending changes (and the key) in one transaction; they are dropped once stored.
    BRXRESULT Commit();
    void Discard();

protected:
    void* FindInterface(REFIID iid) override;

private:
    // The value as this object sees it: a pending write, or else what is stored.
    BRXRESULT Read(LPCWSTR name, DWORD type, zbLib::CStoredValue& value);
    BRXRESULT Stage(LPCWSTR name, std::optional<zbLib::CStoredValue> value);

    std::mutex m_lock;
    std::shared_ptr<zbLib::CSettingsDb> m_db;
    std::wstring m_path;
    // Keyed by the name folded as the store folds it, so that "Port" and "port" are one value.
    std::map<std::wstring, zbLib::CValueChange> m_pending;
};
} // namespace zbSet
