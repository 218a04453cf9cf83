// A collection kept as one binary value of a settings object, in the library's data-blob
// form (platform/zblib/data_blob.h).
#pragma once

#include "platform/win/win_errors.h"
#include "qlmod/kvc.h"
#include "qlmod/zb_settings.h"

namespace rv::ql
{
// A result of the settings manager as an HRESULT. Its failures are Win32 HRESULTs already
// and pass unchanged, so that "not found" stays distinct from a store that failed.
HRESULT SettingsResultToHresult(BRXRESULT result);

// Replaces the content of into with the collection stored in the value. S_OK; 0x80070490
// when there is no such value; 0x80070570 when the value does not load as a collection
// (into is then left as it was); otherwise the settings object's failure.
HRESULT ReadCollectionValue(IZbSettings* settings, const wchar_t* name, zbLib::KVC* into);

// Stages the collection as the value; it is stored at the settings object's commit.
HRESULT WriteCollectionValue(IZbSettings* settings, const wchar_t* name, zbLib::KVC* collection);
} // namespace rv::ql
