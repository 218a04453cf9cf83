/*
 * Builds a self-signed certificate from a key pair and a signing request, and converts
 * certificates to and from their encoded form. Create reads its parameters from a KVC, checks the
 * request's signature, fills an X.509 object with names, times and extensions, signs it with the
 * private key and verifies the result. SetRawData is the other way to obtain a certificate, by
 * decoding stored bytes, and GetRawData encodes the one held in m_certificate. These three run
 * under m_lock and share m_certificate and m_context. The context has to be initialised first,
 * because requests and certificates are made in it.
 */
#include "cred/certificate.h"

#include "core/kvc_access.h"
#include "cred/create_instance.h"
#include "cred/credential_key.h"
#include "cred/credential_parameters.h"
#include "cred/crypto_lib.h"
#include "cred/der_memory.h"
#include "cred/message_digest.h"
#include "cred/pair_key.h"
#include "cred/signature_digest.h"
#include "cred/toolkit_library.h"
#include "platform/win/clock.h"

#include <openssl/x509v3.h>

#include <unistd.h>

#include <memory>

namespace rv::ql::cred
{
namespace
{
using rsabsafe_lib::TakeToolkitError;

// Takes the free function as a template argument, so the smart pointers below need no stored
// deleter and release their object on every early return.
template <class T, void (*FreeFn)(T*)> struct CFreeWith
{
    void operator()(T* p) const { FreeFn(p); }
};
using COctetString = std::unique_ptr<ASN1_OCTET_STRING, CFreeWith<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using CBitString = std::unique_ptr<ASN1_BIT_STRING, CFreeWith<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using CBasicConstraints =
    std::unique_ptr<BASIC_CONSTRAINTS, CFreeWith<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using CExtension = std::unique_ptr<X509_EXTENSION, CFreeWith<X509_EXTENSION, X509_EXTENSION_free>>;

void FreeKeyUsages(EXTENDED_KEY_USAGE* usages)
{
    // The usage objects pushed in Create come from OBJ_nid2obj, which returns shared static
    // objects. ASN1_OBJECT_free leaves such objects alone, so freeing the list with its items does
    // no harm to them.
    sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
}
using CKeyUsages = std::unique_ptr<EXTENDED_KEY_USAGE, CFreeWith<EXTENDED_KEY_USAGE, FreeKeyUsages>>;

bool IsLeapYear(unsigned year)
{
    // 2024 and 2000 are leap years; 2100 is not, being divisible by 100 but not by 400.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Limits the year to the class's range before converting, so both ends of a validity period stay
// within the years it allows.
bool ToSeconds(const SYSTEMTIME& time, int64_t* seconds)
{
    if (time.wYear < CCertificate::kFirstYear || time.wYear > CCertificate::kLastYear)
        return false;
    return win::UnixFromSystemTime(time, seconds);
}

// Encodes value as the extension nid and appends it to the list.
bool AppendExtension(STACK_OF(X509_EXTENSION) * list, int nid, bool critical, void* value)
{
    // Encodes value into a new extension without taking it over, so the caller still frees value.
    CExtension extension(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
    // The push returns the new number of items, or 0 on failure, in which case the smart pointer
    // still frees the extension.
    if (!extension || sk_X509_EXTENSION_push(list, extension.get()) <= 0)
        return false;
    extension.release(); // now held by the list
    return true;
}

// The numeric identifier of the calling thread.
DWORD CurrentThreadId()
{
    return static_cast<DWORD>(::gettid());
}
} // namespace

CCertificate::~CCertificate()
{
    // The certificate goes before the context it was made in.
    m_certificate.Destroy();
    m_context.Destroy();
}

bool CCertificate::CreateInstance(ICertificate** pp, IObjectOwner* owner)
{
    return CreateCredObject<CCertificate>(pp, owner);
}

// Turns a creation time and a number of years into the two ends of the validity period, in Unix
// seconds. The outputs are written only when both ends could be converted.
bool CCertificate::ValidityTimes(const SYSTEMTIME& creation, WORD years, int64_t* notBefore,
                                 int64_t* notAfter)
{
    if (notBefore == nullptr || notAfter == nullptr)
        return false;
    SYSTEMTIME start = creation;
    // Certificate times carry whole seconds. The weekday is cleared because it would no longer fit
    // the date once the year changes.
    start.wMilliseconds = 0;
    start.wDayOfWeek = 0;
    int64_t first = 0;
    if (!ToSeconds(start, &first))
        return false;
    // Added as unsigned so that a large number of years cannot wrap a WORD; the cast back to WORD
    // below comes after the range check.
    const unsigned lastYear = static_cast<unsigned>(start.wYear) + years;
    if (lastYear > kLastYear)
        return false;
    SYSTEMTIME end = start;
    end.wYear = static_cast<WORD>(lastYear);
    // A period starting on 29 February may end in a year without that day. 29 February 2024 plus 1
    // year gives 1 March 2025, while plus 4 years stays on 29 February 2028.
    if (end.wMonth == 2 && end.wDay == 29 && !IsLeapYear(lastYear))
    {
        end.wMonth = 3;
        end.wDay = 1;
    }
    int64_t last = 0;
    if (!ToSeconds(end, &last))
        return false;
    *notBefore = first;
    *notAfter = last;
    return true;
}

// The three inputs must belong together: the request supplies the subject and public key, the pair
// supplies the signing key, and the checks at the end fail if the keys differ. The finished
// certificate stays in m_certificate for GetRawData.
HRESULT CCertificate::Create(zbLib::KVC* pKVC, IAsymKeyPair* pKeyPair, ICertificateSigningRequest* pCSR)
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
    if (pCSR == nullptr)
    {
        TraceError(L"CSR not generated");
        return E_INVALIDARG;
    }
    // One digest type serves both the subject key identifier and the signature.
    BYTE digestType = 0;
    if (!KvcGetByte(pKVC, eParam_DigestAlgorithmType, &digestType))
    {
        TraceError(L"Failed to get the digest algorithm type value from the input KVC");
        return E_INVALIDARG;
    }
    const char* digestName = SignatureDigestName(digestType);
    WORD validityYears = 0;
    if (!KvcGetWord(pKVC, eParam_CertValidityPeriod, &validityYears))
    {
        TraceError(L"Failed to get the certificate validity period value from the input KVC");
        return E_INVALIDARG;
    }
    SYSTEMTIME creation{};
    if (!KvcGetSystemTime(pKVC, eCred_CreationTime, &creation))
    {
        TraceError(L"Failed to get the certificate creation date time value from the input KVC");
        return E_INVALIDARG;
    }

    if (!m_context.Initialize())
    {
        TraceError(L"Failed to initialize certc context");
        return E_FAIL;
    }
    rsabsafe_lib::cert_lib::CPKCS10 request;
    if (!request.Initialize(&m_context))
    {
        TraceError(L"Failed to initialize the CSR");
        return E_FAIL;
    }
    SmartPtr<zbLib::IMemory> requestData;
    HRESULT hr = pCSR->GetRawData(eStorage_BER, requestData.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(L"Failed to get the raw CSR data: 0x%08X", hr);
        return hr;
    }
    if (!DecodeDer(request, d2i_X509_REQ, requestData->GetData(), requestData->GetSize()))
    {
        TraceError(L"C_SetPKCS10BER == %ld", TakeToolkitError());
        return E_FAIL;
    }
    X509_REQ* csr = request.WrapperGetHandle();
    // Borrowed from the request, like the subject and X509_PUBKEY below. None of them may be freed
    // here, and request has to outlive their use.
    EVP_PKEY* requestKey = X509_REQ_get0_pubkey(csr);
    // Checking the request with the key it carries shows that its maker held the matching private
    // key and that its fields are unaltered. Errors can come back as negative values, hence the
    // comparison with 1.
    if (requestKey == nullptr ||
        X509_REQ_verify_ex(csr, requestKey, m_context.WrapperGetHandle(), nullptr) != 1)
    {
        TraceError(L"C_VerifyPKCS10Signature - CSR == %ld", TakeToolkitError());
        return E_FAIL;
    }
    const X509_NAME* subject = X509_REQ_get_subject_name(csr);
    X509_PUBKEY* requestPublicKey = X509_REQ_get_X509_PUBKEY(csr);
    if (subject == nullptr || requestPublicKey == nullptr)
    {
        TraceError(L"C_GetPKCS10Fields == %ld", TakeToolkitError());
        return E_FAIL;
    }
    // Replaces any certificate held before, unlike SetRawData, which refuses when there is one.
    if (!m_certificate.Initialize(&m_context))
    {
        TraceError(L"Failed to create the certificate object");
        return E_FAIL;
    }

    int64_t notBefore = 0;
    int64_t notAfter = 0;
    if (!ValidityTimes(creation, validityYears, &notBefore, &notAfter))
    {
        TraceError(L"Certificate validity cannot be represented: %u-%02u-%02u %02u:%02u:%02u plus %u years",
                   creation.wYear, creation.wMonth, creation.wDay, creation.wHour, creation.wMinute,
                   creation.wSecond, validityYears);
        return E_INVALIDARG;
    }

    SmartPtr<zbLib::IMemory> publicData;
    // Encodes the whole public key structure, algorithm included, and not just the key bits. The
    // key identifier is the digest of these bytes, so encoding anything else would change the
    // identifier for the same key.
    const DerCopy publicCopy = EncodeDer(i2d_X509_PUBKEY, requestPublicKey, publicData);
    if (publicCopy == DerCopy::EncodeFailed || publicCopy == DerCopy::NoMemory)
    {
        TraceError(L"Failed to create memory object for the key data: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    if (publicCopy == DerCopy::CopyFailed)
    {
        TraceError(L"Failed to set the memory for the public key data");
        return E_FAIL;
    }
    SmartPtr<zbLib::IMemory> keyIdentifier;
    if (!utilities::CMessageDigest::GetDigest(static_cast<utilities::DigestAlgorithmType>(digestType),
                                              publicData.Get(), keyIdentifier.GetAddressOf()))
    {
        TraceError(L"Failed to get a hash of the public key");
        return E_FAIL;
    }

    // A temporary list, in which the extensions are collected in the order they will have in the
    // certificate.
    rsabsafe_lib::cert_lib::CExtensionsObject extensions;
    if (!extensions.Initialize(&m_context, rsabsafe_lib::cert_lib::eExtensions_Certificate))
    {
        TraceError(L"Failed to initialize the certificate extensions object");
        return E_FAIL;
    }
    STACK_OF(X509_EXTENSION)* list = extensions.WrapperGetHandle();

    COctetString identifier(ASN1_OCTET_STRING_new());
    if (!identifier || ASN1_OCTET_STRING_set(identifier.get(), keyIdentifier->GetData(),
                                             static_cast<int>(keyIdentifier->GetSize())) != 1)
    {
        TraceError(L"C_AddExtensionValue - Subject Key Identifier == %ld", TakeToolkitError());
        return E_FAIL;
    }
    // Not critical: it helps to find the key, and a reader that does not know it may ignore it.
    // The three extensions that follow restrict use and are critical.
    if (!AppendExtension(list, NID_subject_key_identifier, false, identifier.get()))
    {
        TraceError(L"C_CreateExtension - Subject Key Identifier == %ld", TakeToolkitError());
        return E_FAIL;
    }

    CBasicConstraints constraints(BASIC_CONSTRAINTS_new());
    // Path length 0 means that no further CA certificate may follow below this one. The integer
    // belongs to constraints as soon as it is assigned, so it is freed with it if a later step
    // fails.
    if (!constraints || (constraints->pathlen = ASN1_INTEGER_new()) == nullptr ||
        ASN1_INTEGER_set(constraints->pathlen, 0) != 1)
    {
        TraceError(L"C_AddExtensionValue - Basic Constraints == %ld", TakeToolkitError());
        return E_FAIL;
    }
    // DER writes TRUE as the byte FF.
    constraints->ca = 0xFF;
    if (!AppendExtension(list, NID_basic_constraints, true, constraints.get()))
    {
        TraceError(L"C_CreateExtension - Basic Constraints == %ld", TakeToolkitError());
        return E_FAIL;
    }

    // digitalSignature (0), keyEncipherment (2), keyCertSign (5)
    CBitString usage(ASN1_BIT_STRING_new());
    // Bit 0 is the top bit of the first byte, so bits 0, 2 and 5 give 80 + 20 + 04 = A4 in
    // hexadecimal. The certificate signing bit goes with the CA flag set above.
    if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||
        ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) != 1 || ASN1_BIT_STRING_set_bit(usage.get(), 5, 1) != 1)
    {
        TraceError(L"C_AddExtensionValue - Key Usage == %ld", TakeToolkitError());
        return E_FAIL;
    }
    if (!AppendExtension(list, NID_key_usage, true, usage.get()))
    {
        TraceError(L"C_CreateExtension - Key Usage == %ld", TakeToolkitError());
        return E_FAIL;
    }

    // Both purposes are listed so that the same certificate can serve either end of a TLS
    // connection.
    CKeyUsages purposes(sk_ASN1_OBJECT_new_null());
    if (!purposes)
    {
        TraceError(L"C_CreateExtension - Extended Key Usage == %ld", TakeToolkitError());
        return E_FAIL;
    }
    if (sk_ASN1_OBJECT_push(purposes.get(), OBJ_nid2obj(NID_server_auth)) <= 0)
    {
        TraceError(L"C_AddExtensionValue - First Entry == %ld", TakeToolkitError());
        return E_FAIL;
    }
    if (sk_ASN1_OBJECT_push(purposes.get(), OBJ_nid2obj(NID_client_auth)) <= 0)
    {
        TraceError(L"C_AddExtensionValue - Second Entry == %ld", TakeToolkitError());
        return E_FAIL;
    }
    if (!AppendExtension(list, NID_ext_key_usage, true, purposes.get()))
    {
        TraceError(L"C_CreateExtension - Extended Key Usage == %ld", TakeToolkitError());
        return E_FAIL;
    }

    X509* certificate = m_certificate.WrapperGetHandle();
    // The && chain stops at the first setter that fails. Version 3 is needed because earlier
    // versions carry no extensions, and issuer and subject take the same name, as a self-signed
    // certificate requires. The setters copy the names and take their own hold on the key, so the
    // certificate does not depend on the request afterwards.
    bool fieldsSet =
        X509_set_version(certificate, X509_VERSION_3) == 1 &&
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), CurrentThreadId()) == 1 &&
        X509_set_issuer_name(certificate, subject) == 1 && X509_set_subject_name(certificate, subject) == 1 &&
        ASN1_TIME_set(X509_getm_notBefore(certificate), static_cast<time_t>(notBefore)) != nullptr &&
        ASN1_TIME_set(X509_getm_notAfter(certificate), static_cast<time_t>(notAfter)) != nullptr &&
        X509_set_pubkey(certificate, requestKey) == 1;
    // Position -1 appends, which keeps the list's order. X509_add_ext stores a copy, so the
    // temporary list still frees its own extensions.
    for (int i = 0; fieldsSet && i < sk_X509_EXTENSION_num(list); ++i)
        fieldsSet = X509_add_ext(certificate, sk_X509_EXTENSION_value(list, i), -1) == 1;
    if (!fieldsSet)
    {
        TraceError(L"C_SetCertFields == %ld", TakeToolkitError());
        return E_FAIL;
    }

    // Signing comes after all the fields, because the signature covers them; a field set later
    // would make it invalid.
    rsabsafe_lib::crypto_lib::CBKey signingKey;
    hr = LoadPairKey(pKeyPair, eKeyType_Private, signingKey);
    if (FAILED(hr))
        return hr;
    rsabsafe_lib::crypto_lib::CBAlgorithm signer;
    // X509_sign_ctx returns the length of the signature, so success is any value above 0, while
    // the initialisation before it returns exactly 1.
    if (!signer.Initialize() ||
        EVP_DigestSignInit_ex(signer.WrapperGetHandle(), nullptr, digestName, m_context.WrapperGetHandle(),
                              nullptr, signingKey.WrapperGetHandle(), nullptr) != 1 ||
        X509_sign_ctx(certificate, signer.WrapperGetHandle()) <= 0)
    {
        TraceError(L"C_SignCert == %ld", TakeToolkitError());
        return E_FAIL;
    }

    // Verifying with the pair's own public half catches a pair whose two keys do not match.
    rsabsafe_lib::crypto_lib::CBKey verifyingKey;
    hr = LoadPairKey(pKeyPair, eKeyType_Public, verifyingKey);
    if (FAILED(hr))
        return hr;
    if (X509_verify(certificate, verifyingKey.WrapperGetHandle()) != 1)
    {
        TraceError(L"C_VerifyCertSignature == %ld", TakeToolkitError());
        return E_FAIL;
    }
    // A request of another key pair would give a certificate that is not self-signed.
    if (X509_verify(certificate, X509_get0_pubkey(certificate)) != 1)
    {
        TraceError(L"Certificate does not verify with its own public key: %ld", TakeToolkitError());
        return E_FAIL;
    }
    return S_OK;
}

// Encodes the held certificate into a new memory object and gives the caller its reference. Type 0
// gives E_INVALIDARG and other unsupported types give E_FAIL; the BER type yields DER, which is a
// strict form of BER.
HRESULT CCertificate::GetRawData(DWORD storageType, zbLib::IMemory** ppData)
{
    zbLib::CScopedLock guard(m_lock);
    if (storageType == 0)
    {
        TraceError(L"Invalid storage type");
        return E_INVALIDARG;
    }
    if (ppData == nullptr)
    {
        TraceError(L"ppData is NULL");
        return E_POINTER;
    }
    if (!m_certificate.WrapperIsValid())
    {
        TraceError(L"Certificate not initialized");
        return E_FAIL;
    }
    if (storageType != eStorage_BER)
        return E_FAIL;
    SmartPtr<zbLib::IMemory> data;
    switch (EncodeDer(i2d_X509, m_certificate.WrapperGetHandle(), data))
    {
    case DerCopy::EncodeFailed:
        TraceError(L"C_GetCertDER == %ld", TakeToolkitError());
        return E_FAIL;
    case DerCopy::NoMemory:
        TraceError(L"Failed to allocate memory for Certificate data: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    case DerCopy::CopyFailed:
        TraceError(L"Failed to set the memory for the Certificate data");
        return E_FAIL;
    case DerCopy::Done:
        break;
    }
    // The caller's old object is released only once the new one is ready, so a failed call leaves
    // *ppData as it was. It must be null or a valid reference on entry.
    if (*ppData != nullptr)
        (*ppData)->Release();
    *ppData = data.Detach();
    return S_OK;
}

// Decodes an encoded certificate into m_certificate. This works only while the holder is empty, so
// data cannot replace a certificate that was created or set earlier.
HRESULT CCertificate::SetRawData(DWORD storageType, zbLib::IMemory* pData)
{
    zbLib::CScopedLock guard(m_lock);
    if (storageType != eStorage_BER)
        return E_FAIL;
    if (pData == nullptr)
    {
        TraceError(L"Raw Data for certificate is null");
        return E_INVALIDARG;
    }
    if (m_certificate.WrapperIsValid())
    {
        TraceError(L"Certificate data has already been generated");
        return E_FAIL;
    }
    if (!m_context.Initialize())
    {
        TraceError(L"Failed to initialize certc context");
        return E_FAIL;
    }
    // An empty certificate made in the context is needed first, since the decoder fills it and so
    // keeps it tied to that context.
    if (!m_certificate.Initialize(&m_context))
    {
        TraceError(L"Failed to initialize the certificate");
        return E_FAIL;
    }
    if (!DecodeDer(m_certificate, d2i_X509, pData->GetData(), pData->GetSize()))
    {
        // The error is taken before the next toolkit call, which could add errors of its own.
        const long code = TakeToolkitError();
        // A failed decode frees the object; an empty one keeps the certificate "existing".
        m_certificate.Attach(X509_new_ex(m_context.WrapperGetHandle(), nullptr));
        TraceError(L"C_SetCertBER - Certificate information == %ld", code);
        return E_FAIL;
    }
    return S_OK;
}
} // namespace rv::ql::cred
