// The registry text form of a GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include "platform/win/win_types.h"

#include <string>

namespace rv::utils
{
// Parses the braced form (hexadecimal digits of either case). NULL or empty text gives
// E_POINTER; malformed text gives E_INVALIDARG; out changes only on success.
HRESULT StringToGUID(const wchar_t* text, GUID* out);
// Upper-case braced form.
HRESULT GUIDToString(const GUID& guid, std::wstring& out);
} // namespace rv::utils
