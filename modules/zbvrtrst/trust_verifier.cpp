/*
 * Judges a file by passing its path to the shared module-file rule and turning the verdict into a
 * trust code. Each Verify overwrites the saved error, on success too, so threads that share one
 * object can read each other's result from GetLastVerifyError. Verify does not depend on an
 * earlier Initialize.
 */
#include "modules/zbvrtrst/trust_verifier.h"

#include "core/module_file_policy.h"
#include "core/trace.h"
#include "platform/win/win_errors.h"

namespace zbVrTrst
{
BRXRESULT CTrustVerifier::Initialize(DWORD version)
{
    return version == TRUST_VERSION_1 ? BRX_S_OK : BRX_E_INVALIDARG;
}

DWORD CTrustVerifier::QueryVersion(DWORD requested)
{
    return requested == TRUST_VERSION_1 ? TRUST_VERSION_1 : 0;
}

DWORD CTrustVerifier::GetLastVerifyError()
{
    return m_lastError.load();
}

DWORD CTrustVerifier::Verify(const wchar_t* path, DWORD policy)
{
    if (path == nullptr || policy != TRUST_POLICY_FILE)
    {
        m_lastError = ERROR_INVALID_PARAMETER;
        TraceError(L"Unknown policy %lu or no path", policy);
        return TRUST_UNVERIFIABLE;
    }
    DWORD error = ERROR_SUCCESS;
    const rv::core::ModuleFileVerdict verdict = rv::core::CheckModuleFile(path, &error);
    m_lastError = error;
    switch (verdict)
    {
    case rv::core::ModuleFileVerdict::Accepted:
        return TRUST_ACCEPTED;
    case rv::core::ModuleFileVerdict::Refused:
        TraceError(L"Refused %s: owner or mode not safe", path);
        return TRUST_REFUSED;
    // Takes every verdict other than the two above, so a new one would not count as accepted.
    default:
        TraceError(L"Cannot examine %s: %lu", path, error);
        return TRUST_UNVERIFIABLE;
    }
}
} // namespace zbVrTrst
