// The exception the ATL helpers throw: it carries an HRESULT.
#pragma once

#include "platform/win/win_types.h"

namespace ATL
{
class CAtlException
{
public:
    explicit CAtlException(HRESULT hr) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }

    HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT hr)
{
    throw CAtlException(hr);
}
} // namespace ATL
