#include "config/configuration_key.h"

namespace rv::ql
{
bool ParseConfigurationName(const wchar_t* name, DWORD* key)
{
    if (name == nullptr || key == nullptr || name[0] < L'1' || name[0] > L'9')
        return false;
    uint64_t value = 0;
    for (const wchar_t* p = name; *p != L'\0'; ++p)
    {
        if (*p < L'0' || *p > L'9')
            return false;
        value = value * 10 + static_cast<uint64_t>(*p - L'0');
        if (value > 0xFFFFFFFFull)
            return false;
    }
    if (!IsConfigurationKey(static_cast<DWORD>(value)))
        return false;
    *key = static_cast<DWORD>(value);
    return true;
}
} // namespace rv::ql
