// The sub-key names of one key, as they were when the list was made.
#pragma once

#include "core/object_impl.h"
#include "qlmod/zb_settings.h"

#include <string>
#include <vector>

namespace zbSet
{
class CZbSettingsList final : public rv::CObjectImpl<rv::CObjectBase, IZbSettingsList>
{
public:
    void Init(std::vector<std::wstring> names) { m_names = std::move(names); }

    BRXRESULT GetCount(DWORD* count) override;
    BRXRESULT GetItem(DWORD index, wchar_t* buffer, DWORD* cbBuffer) override;

private:
    std::vector<std::wstring> m_names;
};
} // namespace zbSet
