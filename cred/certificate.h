// The machine's self-signed X.509 v3 certificate, made from its request and key pair:
// issuer = subject = the request's subject, the request's public key, valid from the
// creation time (key 0x66) for key 5 years, with the subject key identifier (the digest of
// key 3 over the SubjectPublicKeyInfo DER), basicConstraints cA:TRUE pathlen 0, keyUsage
// digitalSignature/keyEncipherment/keyCertSign and extKeyUsage serverAuth, clientAuth.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "cred/cert_lib.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/credential.h"

namespace rv::ql::cred
{
class CCertificate : public CObjectImpl<CObjectBase, ICertificate>
{
public:
    CCertificate() = default;
    ~CCertificate() override;

    static bool CreateInstance(ICertificate** pp, IObjectOwner* owner = nullptr);

    // Reads key 3 (BYTE digest type), key 5 (WORD years) and key 0x66 (SYSTEMTIME, UTC).
    // A validity date outside the years 1970 to 9999 is E_INVALIDARG.
    HRESULT Create(zbLib::KVC* pKVC, IAsymKeyPair* pKeyPair, ICertificateSigningRequest* pCSR) override;
    // Storage type 1 only: the certificate's DER.
    HRESULT GetRawData(DWORD storageType, zbLib::IMemory** ppData) override;
    // Storage type 1 only, and only while no certificate exists; nothing is verified.
    HRESULT SetRawData(DWORD storageType, zbLib::IMemory* pData) override;

    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

    // The validity of a certificate made at creation (its calendar fields as UTC,
    // milliseconds dropped) for years years, in seconds since 1970; false when either end
    // cannot be represented. A 29 February the last year lacks becomes 1 March.
    static bool ValidityTimes(const SYSTEMTIME& creation, WORD years, int64_t* notBefore, int64_t* notAfter);

    static constexpr WORD kFirstYear = 1970;
    static constexpr WORD kLastYear = 9999;

private:
    CLiveObjectCounter<CCertificate> m_liveCounter;
    zbLib::CCriticalSection m_lock;
    rsabsafe_lib::cert_lib::CCertCContext m_context;
    rsabsafe_lib::cert_lib::CCert m_certificate;
};
} // namespace rv::ql::cred
