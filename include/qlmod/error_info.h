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

// Kinds of IDiscoveryCallback::OnError.
// Discovery has ended (or the initial setup failed): the result is S_OK for a normal end.
constexpr DWORD kErrorKindDiscovery = 2;
// A pairing that completed on this machine could not be stored (result E_FAIL, the reason its
// cause, the first text names the peer's MAC); discovery goes on.
constexpr DWORD kErrorKindPairingNotStored = 3;
} // namespace rv::utils
