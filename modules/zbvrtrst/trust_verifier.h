// The trust verifier of zbVrTrst.dll. One object serves both of its interfaces.
#pragma once

#include "core/object_impl.h"
#include "qlmod/trust_verifier.h"

#include <atomic>

namespace zbVrTrst
{
class CTrustVerifier final : public rv::CObjectImpl<rv::CObjectBase, ITrustVerifier, ITrustVerification>
{
public:
    BRXRESULT Initialize(DWORD version) override;

    DWORD QueryVersion(DWORD requested) override;
    DWORD GetLastVerifyError() override;
    // Accepts only what the module-file rule accepts, under the one policy it knows.
    DWORD Verify(const wchar_t* path, DWORD policy) override;

private:
    std::atomic<DWORD> m_lastError{0};
};
} // namespace zbVrTrst
