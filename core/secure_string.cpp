#include "core/secure_string.h"

#include "core/secure_memory_helper.h"

#include <cstring>
#include <new>
#include <stdexcept>

CSecureStringA::~CSecureStringA()
{
    CSecureMemoryHelper::SecureClearA(m_text);
}

void CSecureStringA::Clear()
{
    CSecureMemoryHelper::SecureClearA(m_text);
}

bool CSecureStringA::Assign(const char* text, size_t length)
{
    Clear();
    if (text == nullptr || length == 0)
        return true;
    const size_t n = ::strnlen(text, length);
    try
    {
        m_text.reserve(n);
        m_text.assign(text, n);
    }
    catch (const std::bad_alloc&)
    {
        Clear();
        return false;
    }
    catch (const std::length_error&)
    {
        Clear();
        return false;
    }
    return true;
}
