// Conversions between the three result types that meet in the component: its own
// HRESULTs, the object model's BRXRESULTs and the network-driver services' PLDResults.
// Each direction looks its table up in order and takes the first matching row.
#pragma once

#include "platform/win/win_errors.h"
#include "platform/win/win_types.h"

namespace rv::utils
{
// The result type of the network-driver services: negative (top bit set) means failure.
using PLDResult = uint32_t;

// A code in no row gives E_FAIL, whatever its sign; a failure code is traced.
HRESULT BrxresultToHresult(BRXRESULT code);
// A code in no row gives 0x8001FFFF, whatever its sign; a failure code is traced.
BRXRESULT HresultToBrxresult(HRESULT hr);
// A code in no row gives E_FAIL when its top bit is set, else S_OK.
HRESULT PLDResultToHresult(PLDResult code);
} // namespace rv::utils
