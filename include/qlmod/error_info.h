// The error-information collection that the component hands to a host's callbacks.
#pragma once

#include "qlmod/types.h"

namespace rv::utils
{
constexpr DWORD kErrorInfoResult = 0; // DWORD: the outer result (an HRESULT)
constexpr DWORD kErrorInfoDetail = 1; // DWORD: the reason (an HRESULT)
constexpr DWORD kErrorInfoText1 = 2;  // string object, empty when there is no text
constexpr DWORD kErrorInfoText2 = 4;  // string object, empty when there is no text
constexpr DWORD kErrorInfoFlag = 5;   // bool
constexpr DWORD kErrorInfoKind = 6;   // DWORD
} // namespace rv::utils
