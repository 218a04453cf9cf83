// Wide (UTF-32 wchar_t) and narrow (UTF-8) text conversion.
#pragma once

#include "platform/win/win_types.h"

#include <string>
#include <string_view>

namespace zbLib
{
// Invalid code points become U+FFFD; the conversion itself never fails.
std::string WideToUtf8(std::wstring_view wide);
// Malformed UTF-8 sequences become U+FFFD.
std::wstring Utf8ToWide(std::string_view narrow);

// Strict forms: FALSE when the input holds an invalid sequence or code point.
BOOL WideToNarrow(std::wstring_view wide, std::string& out);
BOOL NarrowToWide(std::string_view narrow, std::wstring& out);
} // namespace zbLib
