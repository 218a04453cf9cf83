#include "modules/zbset/zb_settings_list.h"

#include "core/trace.h"
#include "platform/zblib/install_dir.h"

namespace zbSet
{
BRXRESULT CZbSettingsList::GetCount(DWORD* count)
{
    if (count == nullptr)
    {
        TraceError(L"count is NULL");
        return BRX_E_INVALIDARG;
    }
    *count = static_cast<DWORD>(m_names.size());
    return BRX_S_OK;
}

BRXRESULT CZbSettingsList::GetItem(DWORD index, wchar_t* buffer, DWORD* cbBuffer)
{
    if (cbBuffer == nullptr)
    {
        TraceError(L"cbBuffer is NULL");
        return BRX_E_INVALIDARG;
    }
    if (index >= m_names.size())
    {
        TraceError(L"Index %lu is past the end of %Iu items", index, m_names.size());
        return BRX_E_INVALIDARG;
    }
    return zbLib::CopyWithSize(m_names[index], buffer, cbBuffer) ? BRX_S_OK : ZBSET_E_MORE_DATA;
}
} // namespace zbSet
