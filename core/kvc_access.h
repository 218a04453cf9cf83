// Typed reads of a key-value collection that succeed only when the key exists: callers
// set their variables to the default they want and let a missing key leave it alone.
#pragma once

#include "platform/zblib/string_object.h"
#include "qlmod/ivc.h"
#include "qlmod/kvc.h"
#include "qlmod/memory.h"

namespace rv
{
bool KvcGetByte(zbLib::KVC* kvc, DWORD key, BYTE* value);
bool KvcGetWord(zbLib::KVC* kvc, DWORD key, WORD* value);
bool KvcGetDword(zbLib::KVC* kvc, DWORD key, DWORD* value);
bool KvcGetBool(zbLib::KVC* kvc, DWORD key, bool* value);
bool KvcGetQword(zbLib::KVC* kvc, DWORD key, QWORD* value);
bool KvcGetGUID(zbLib::KVC* kvc, DWORD key, GUID* value);
bool KvcGetSystemTime(zbLib::KVC* kvc, DWORD key, SYSTEMTIME* value);

// The object under the key asked for the interface; *out is released first and holds the
// answer (AddRef'd) only on success.
bool KvcGetMemory(zbLib::KVC* kvc, DWORD key, zbLib::IMemory** out);
bool KvcGetIVC(zbLib::KVC* kvc, DWORD key, zbLib::IVC** out);
bool KvcGetString(zbLib::KVC* kvc, DWORD key, zbLib::IString** out);
} // namespace rv
