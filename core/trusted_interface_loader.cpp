#include "core/trusted_interface_loader.h"

#include "core/module_file_policy.h"
#include "platform/zblib/install_dir.h"
#include "platform/zblib/text_convert.h"

#include <sys/stat.h>
#include <utility>

namespace rv::core
{
namespace
{
bool FileExists(const wchar_t* path)
{
    std::string narrow;
    struct stat st = {};
    return zbLib::WideToNarrow(path, narrow) && !narrow.empty() && stat(narrow.c_str(), &st) == 0;
}
} // namespace

TrustedInterfaceLoader::TrustedInterfaceLoader() : TrustedInterfaceLoader(L"zbVrTrst.dll") {}

TrustedInterfaceLoader::TrustedInterfaceLoader(std::wstring verifierModule)
    : m_verifierModule(std::move(verifierModule))
{
}

TrustedInterfaceLoader::~TrustedInterfaceLoader()
{
    // The interfaces go before the module that holds their code.
    m_verification.SmartPtrRelease();
    m_verifier.SmartPtrRelease();
    m_verifierLoader.Unload();
    Unload();
}

void TrustedInterfaceLoader::ObtainVerifier()
{
    if (!m_verifierLoader.IsLoaded())
    {
        // The verifier itself must meet the rule it enforces, or it could be swapped.
        const std::wstring path = zbLib::JoinPath(zbLib::LibraryDirectory(), m_verifierModule);
        if (CheckModuleFile(path.c_str()) != ModuleFileVerdict::Accepted)
            return;
        if (BRX_FAILED(m_verifierLoader.Load(path.c_str())))
            return;
    }
    SmartPtr<ITrustVerifier> verifier;
    if (BRX_FAILED(m_verifierLoader.CreateObject(ITrustVerifier::IID, ITrustVerifier::IID,
                                                 verifier.GetVoidAddressOf())) ||
        !verifier)
        return;
    SmartPtr<ITrustVerification> verification;
    if (BRX_FAILED(verification.QueryFrom(verifier.Get())) || !verification)
        return;
    if (verification->QueryVersion(zbVrTrst::TRUST_VERSION_1) != zbVrTrst::TRUST_VERSION_1)
        return;
    verifier->Initialize(zbVrTrst::TRUST_VERSION_1);
    m_verifier = std::move(verifier);
    m_verification = std::move(verification);
}

BRXRESULT TrustedInterfaceLoader::ValidateModule(const wchar_t* path)
{
    if (path == nullptr)
        return BRX_E_INVALIDARG;
    if (!m_verification || !m_verifier)
    {
        m_verification.SmartPtrRelease();
        m_verifier.SmartPtrRelease();
        ObtainVerifier();
    }
    if (!FileExists(path))
        return BRX_E_MODULE_NOT_FOUND;
    if (!m_verification)
        return BRX_E_NOT_TRUSTED;
    if (m_verification->Verify(path, zbVrTrst::TRUST_POLICY_FILE) != zbVrTrst::TRUST_ACCEPTED)
        return BRX_E_NOT_TRUSTED;
    return BRX_S_OK;
}
} // namespace rv::core
