// A failure of the firewall helper as the component reports it: a rule file that is damaged is
// said as such (qlmod/state_errors.h); any other failure is the caller's own result.
#pragma once

#include "qlmod/fwassist.h"
#include "qlmod/state_errors.h"

namespace rv::discover
{
constexpr HRESULT FwStoreResult(fwassist::FWRESULT r, HRESULT otherwise)
{
    if (r == fwassist::FW_E_DAMAGED)
        return qlmod::HRESULT_FIREWALL_RULES_DAMAGED;
    return otherwise;
}
} // namespace rv::discover
