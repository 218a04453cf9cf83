// The settings manager's result for a store error.
#pragma once

#include "platform/win/win_errors.h"
#include "platform/zblib/settings_db.h"
#include "qlmod/zb_settings.h"

namespace zbSet
{
inline BRXRESULT ResultFromStore(DWORD err)
{
    switch (err)
    {
    case ERROR_SUCCESS:
        return BRX_S_OK;
    case ERROR_FILE_NOT_FOUND:
        return ZBSET_E_NOT_FOUND;
    case zbLib::CSettingsDb::kErrorBusy:
        return ZBSET_E_BUSY;
    case ERROR_DISK_FULL:
        return ZBSET_E_DISK_FULL;
    case ERROR_FILE_CORRUPT:
        return ZBSET_E_DAMAGED;
    case ERROR_WRITE_PROTECT:
    case ERROR_ACCESS_DENIED:
        return ZBSET_E_DENIED;
    case ERROR_INVALID_PARAMETER:
        return BRX_E_INVALIDARG;
    default:
        return ZBSET_E_STORE;
    }
}
} // namespace zbSet
