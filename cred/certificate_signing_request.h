// The machine's PKCS #10 certificate request: subject CN = the machine identifier's braced
// GUID text (a T61String of 38 bytes), the key pair's public key, signed with its private
// key by the digest of key 3.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "cred/cert_lib.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/credential.h"

namespace rv::ql::cred
{
class CCertificateSigningRequest : public CObjectImpl<CObjectBase, ICertificateSigningRequest>
{
public:
    CCertificateSigningRequest() = default;
    ~CCertificateSigningRequest() override;

    static bool CreateInstance(ICertificateSigningRequest** pp, IObjectOwner* owner = nullptr);

    // Reads key 3 (BYTE digest type) and key 0x65 (the 16-byte machine identifier).
    HRESULT Create(zbLib::KVC* pKVC, IAsymKeyPair* pKeyPair) override;
    // Storage type 1 only: the request's DER.
    HRESULT GetRawData(DWORD storageType, zbLib::IMemory** ppData) override;
    // Storage type 1 only, and only while no request exists; the signature is not checked.
    HRESULT SetRawData(DWORD storageType, zbLib::IMemory* pData) override;

    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

private:
    CLiveObjectCounter<CCertificateSigningRequest> m_liveCounter;
    zbLib::CCriticalSection m_lock;
    rsabsafe_lib::cert_lib::CCertCContext m_context;
    rsabsafe_lib::cert_lib::CPKCS10 m_request;
};
} // namespace rv::ql::cred
