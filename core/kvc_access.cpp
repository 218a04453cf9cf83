#include "core/kvc_access.h"

#include "qlmod/smart_ptr.h"

namespace rv
{
namespace
{
template <class T> bool GetTyped(zbLib::KVC* kvc, DWORD key, T* value, bool (zbLib::KVC::*getter)(DWORD, T*))
{
    if (kvc == nullptr || !kvc->Exists(key))
        return false;
    return (kvc->*getter)(key, value);
}

template <class Itf> bool GetObjectAs(zbLib::KVC* kvc, DWORD key, Itf** out)
{
    if (out == nullptr || kvc == nullptr || !kvc->Exists(key))
        return false;
    SmartPtr<IBrxBase> object;
    if (!kvc->GetObject(key, object.GetAddressOf()) || !object)
        return false;
    if (Itf* old = std::exchange(*out, nullptr))
        old->Release();
    if (BRX_FAILED(object->QueryInterface(Itf::IID, reinterpret_cast<void**>(out))))
    {
        *out = nullptr;
        return false;
    }
    return *out != nullptr;
}
} // namespace

bool KvcGetByte(zbLib::KVC* kvc, DWORD key, BYTE* value)
{
    return GetTyped(kvc, key, value, &zbLib::KVC::GetByte);
}
bool KvcGetWord(zbLib::KVC* kvc, DWORD key, WORD* value)
{
    return GetTyped(kvc, key, value, &zbLib::KVC::GetWord);
}
bool KvcGetDword(zbLib::KVC* kvc, DWORD key, DWORD* value)
{
    return GetTyped(kvc, key, value, &zbLib::KVC::GetDWORD);
}
bool KvcGetBool(zbLib::KVC* kvc, DWORD key, bool* value)
{
    return GetTyped(kvc, key, value, &zbLib::KVC::GetBool);
}
bool KvcGetQword(zbLib::KVC* kvc, DWORD key, QWORD* value)
{
    return GetTyped(kvc, key, value, &zbLib::KVC::GetQword);
}
bool KvcGetGUID(zbLib::KVC* kvc, DWORD key, GUID* value)
{
    return GetTyped(kvc, key, value, &zbLib::KVC::GetGUID);
}
bool KvcGetSystemTime(zbLib::KVC* kvc, DWORD key, SYSTEMTIME* value)
{
    return GetTyped(kvc, key, value, &zbLib::KVC::GetSystemTime);
}

bool KvcGetMemory(zbLib::KVC* kvc, DWORD key, zbLib::IMemory** out)
{
    return GetObjectAs(kvc, key, out);
}
bool KvcGetIVC(zbLib::KVC* kvc, DWORD key, zbLib::IVC** out)
{
    return GetObjectAs(kvc, key, out);
}
bool KvcGetString(zbLib::KVC* kvc, DWORD key, zbLib::IString** out)
{
    return GetObjectAs(kvc, key, out);
}
} // namespace rv
