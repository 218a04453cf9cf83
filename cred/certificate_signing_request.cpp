#include "cred/certificate_signing_request.h"

#include "core/guid_text.h"
#include "core/kvc_access.h"
#include "cred/create_instance.h"
#include "cred/credential_key.h"
#include "cred/credential_parameters.h"
#include "cred/crypto_lib.h"
#include "cred/der_memory.h"
#include "cred/pair_key.h"
#include "cred/signature_digest.h"
#include "cred/toolkit_library.h"
#include "platform/zblib/text_convert.h"

#include <openssl/objects.h>

#include <climits>
#include <cstring>
#include <string>

namespace rv::ql::cred
{
using rsabsafe_lib::TakeToolkitError;

namespace
{
// A fresh request in the component's library context; Create and SetRawData both start here.
bool InitializeRequest(rsabsafe_lib::cert_lib::CCertCContext& context,
                       rsabsafe_lib::cert_lib::CPKCS10& request)
{
    if (!context.Initialize())
    {
        TraceError(L"Failed to initialize certc context");
        return false;
    }
    if (!request.Initialize(&context))
    {
        TraceError(L"Failed to create the PKCS10 CSR object");
        return false;
    }
    return true;
}
} // namespace

CCertificateSigningRequest::~CCertificateSigningRequest()
{
    m_request.Destroy();
    m_context.Destroy();
}

bool CCertificateSigningRequest::CreateInstance(ICertificateSigningRequest** pp, IObjectOwner* owner)
{
    return CreateCredObject<CCertificateSigningRequest>(pp, owner);
}

HRESULT CCertificateSigningRequest::Create(zbLib::KVC* pKVC, IAsymKeyPair* pKeyPair)
{
    zbLib::CScopedLock guard(m_lock);
    if (pKVC == nullptr)
    {
        TraceError(L"KVC is NULL");
        return E_INVALIDARG;
    }
    if (pKeyPair == nullptr)
    {
        TraceError(L"Public/Private key pair not generated");
        return E_INVALIDARG;
    }
    BYTE digestType = 0;
    if (!KvcGetByte(pKVC, eParam_DigestAlgorithmType, &digestType))
    {
        TraceError(L"Failed to get the digest algorithm type value from the input KVC");
        return E_INVALIDARG;
    }
    const char* digestName = SignatureDigestName(digestType);
    SmartPtr<zbLib::IMemory> machineId;
    if (!KvcGetMemory(pKVC, eCred_MachineID, machineId.GetAddressOf()))
    {
        TraceError(L"Failed to get the Machine ID value from the input KVC");
        return E_INVALIDARG;
    }
    // Anything but a whole GUID would name some other machine, or read past the value.
    if (machineId->GetSize() != kMachineIdSize || machineId->GetData() == nullptr)
    {
        TraceError(L"Invalid Machine ID length: %lu", machineId->GetSize());
        return E_INVALIDARG;
    }
    GUID id{};
    std::memcpy(&id, machineId->GetData(), sizeof(id));
    std::wstring wideText;
    if (FAILED(utils::GUIDToString(id, wideText)))
    {
        TraceError(L"Failed to convert the Machine ID from a GUID to a string");
        return E_INVALIDARG;
    }
    std::string text;
    if (!zbLib::WideToNarrow(wideText, text))
    {
        TraceError(L"Failed to convert the Machine ID string");
        return E_INVALIDARG;
    }

    if (!InitializeRequest(m_context, m_request))
        return E_FAIL;
    rsabsafe_lib::cert_lib::CNameObject name;
    if (!name.Initialize())
    {
        TraceError(L"Failed to initialize the Certificate NAME object.");
        return E_FAIL;
    }
    if (X509_NAME_add_entry_by_NID(name.WrapperGetHandle(), NID_commonName, V_ASN1_T61STRING,
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()), -1, 0) != 1)
    {
        TraceError(L"C_AddNameAVA == %ld", TakeToolkitError());
        return E_FAIL;
    }

    SmartPtr<IAsymKey> publicKey;
    SmartPtr<zbLib::IMemory> publicData;
    HRESULT hr = GetPairKeyData(pKeyPair, eKeyType_Public, publicKey, publicData);
    if (FAILED(hr))
        return hr;
    X509_REQ* request = m_request.WrapperGetHandle();
    rsabsafe_lib::crypto_lib::CBKey requestKey;
    if (!requestKey.SetPublicKeyInfo(publicData->GetData(), publicData->GetSize()) ||
        X509_REQ_set_version(request, 0) != 1 ||
        X509_REQ_set_subject_name(request, name.WrapperGetHandle()) != 1 ||
        X509_REQ_set_pubkey(request, requestKey.WrapperGetHandle()) != 1)
    {
        TraceError(L"C_SetPKCS10Fields == %ld", TakeToolkitError());
        return E_FAIL;
    }

    rsabsafe_lib::crypto_lib::CBKey signingKey;
    hr = LoadPairKey(pKeyPair, eKeyType_Private, signingKey);
    if (FAILED(hr))
        return hr;
    rsabsafe_lib::crypto_lib::CBAlgorithm signer;
    if (!signer.Initialize() ||
        EVP_DigestSignInit_ex(signer.WrapperGetHandle(), nullptr, digestName, m_context.WrapperGetHandle(),
                              nullptr, signingKey.WrapperGetHandle(), nullptr) != 1 ||
        X509_REQ_sign_ctx(request, signer.WrapperGetHandle()) <= 0)
    {
        TraceError(L"C_SignPKCS10 == %ld", TakeToolkitError());
        return E_FAIL;
    }
    EVP_PKEY* embedded = X509_REQ_get0_pubkey(request);
    if (embedded == nullptr ||
        X509_REQ_verify_ex(request, embedded, m_context.WrapperGetHandle(), nullptr) != 1)
    {
        TraceError(L"C_VerifyPKCS10Signature == %ld", TakeToolkitError());
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CCertificateSigningRequest::GetRawData(DWORD storageType, zbLib::IMemory** ppData)
{
    zbLib::CScopedLock guard(m_lock);
    if (storageType == 0)
    {
        TraceError(L"Invalid storage type passed");
        return E_INVALIDARG;
    }
    if (ppData == nullptr)
    {
        TraceError(L"ppData is NULL");
        return E_POINTER;
    }
    if (!m_request.WrapperIsValid())
    {
        TraceError(L"CSR not initialized");
        return E_FAIL;
    }
    if (storageType != eStorage_BER)
        return E_FAIL;
    SmartPtr<zbLib::IMemory> data;
    switch (EncodeDer(i2d_X509_REQ, m_request.WrapperGetHandle(), data))
    {
    case DerCopy::EncodeFailed:
        TraceError(L"C_GetPKCS10DER == %ld", TakeToolkitError());
        return E_FAIL;
    case DerCopy::NoMemory:
        TraceError(L"Failed to allocate CSR data: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    case DerCopy::CopyFailed:
        TraceError(L"Failed to set the memory for the CSR data");
        return E_FAIL;
    case DerCopy::Done:
        break;
    }
    if (*ppData != nullptr)
        (*ppData)->Release();
    *ppData = data.Detach();
    return S_OK;
}

HRESULT CCertificateSigningRequest::SetRawData(DWORD storageType, zbLib::IMemory* pData)
{
    zbLib::CScopedLock guard(m_lock);
    if (storageType == 0)
    {
        TraceError(L"Invalid storage type passed");
        return E_INVALIDARG;
    }
    if (pData == nullptr)
    {
        TraceError(L"Raw CSR data pointer is null");
        return E_INVALIDARG;
    }
    if (m_request.WrapperIsValid())
    {
        TraceError(L"CSR has already been generated");
        return E_FAIL;
    }
    if (!InitializeRequest(m_context, m_request))
        return E_FAIL;
    if (storageType != eStorage_BER)
        return E_FAIL;
    const BYTE* bytes = pData->GetData();
    const DWORD size = pData->GetSize();
    if (bytes == nullptr || size == 0 || size > static_cast<DWORD>(LONG_MAX))
    {
        TraceError(L"C_SetPKCS10BER == %ld", 0L);
        return E_FAIL;
    }
    // A failed decode frees the object, so an empty one takes its place.
    if (!DecodeDer(m_request, d2i_X509_REQ, bytes, size))
    {
        const long code = TakeToolkitError();
        m_request.Attach(X509_REQ_new_ex(m_context.WrapperGetHandle(), nullptr));
        TraceError(L"C_SetPKCS10BER == %ld", code);
        return E_FAIL;
    }
    return S_OK;
}
} // namespace rv::ql::cred
