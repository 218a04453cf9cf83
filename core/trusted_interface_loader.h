// An interface loader that loads only what the trust verifier (zbVrTrst.dll) accepts. It
// fails closed: without a verifier, or on any answer other than a plain accept, the file
// is refused.
#pragma once

#include "core/interface_loader.h"
#include "qlmod/smart_ptr.h"
#include "qlmod/trust_verifier.h"

#include <string>

namespace rv::core
{
class TrustedInterfaceLoader : public InterfaceLoader
{
public:
    TrustedInterfaceLoader();
    ~TrustedInterfaceLoader() override;

    BRXRESULT ValidateModule(const wchar_t* path) override;

    bool HasVerifier() const { return m_verification.Get() != nullptr; }

protected:
    // The verifier module's file name in the library's directory (tests name another one).
    explicit TrustedInterfaceLoader(std::wstring verifierModule);

private:
    void ObtainVerifier();

    std::wstring m_verifierModule;
    InterfaceLoader m_verifierLoader;
    SmartPtr<ITrustVerifier> m_verifier;
    SmartPtr<ITrustVerification> m_verification;
};
} // namespace rv::core
