// Text forms of what the component hands a host: its strings and its result codes.
#pragma once

#include "qlmod/string_object.h"

#include <string>

namespace qlhost
{
// Wide text (UTF-32 here) as UTF-8; characters that are no Unicode scalar become U+FFFD.
std::string WideToUtf8(const wchar_t* text);
// A string object's text as UTF-8, whatever its form; empty for NULL.
std::string StringText(zbLib::IString* text);

// "0x800705B4".
std::string CodeText(DWORD code);
// What a result or reason code of the component means, in words.
std::string CodeInWords(HRESULT code);
// The same for the results of connections and requests.
std::string ConnectionCodeInWords(HRESULT code);
} // namespace qlhost
