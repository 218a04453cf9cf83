// String objects (see qlmod/string_object.h) and the library's text helpers for them.
#pragma once

#include "qlmod/string_object.h"

#include <string>

namespace zbLib
{
// The text of a string object as wide text, whatever its form; false for NULL or memory failure.
bool StringToWide(IString* string, std::wstring& out);
} // namespace zbLib
