// The machine's RSA key pair: generated from the key parameters of a collection, or
// rebuilt from the two stored encodings. Each half, once present, is never replaced.
#pragma once

#include "core/live_object_counter.h"
#include "core/object_impl.h"
#include "cred/cert_lib.h"
#include "cred/crypto_lib.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/credential.h"

namespace rv::ql::cred
{
class CAsymKeyPair : public CObjectImpl<CObjectBase, IAsymKeyPair>
{
public:
    CAsymKeyPair() = default;
    ~CAsymKeyPair() override;

    static bool CreateInstance(IAsymKeyPair** pp, IObjectOwner* owner = nullptr);

    // Reads key 1 (BYTE algorithm type, 1 = RSA) and key 2 (DWORD bits, 512 to 4096).
    HRESULT Create(zbLib::KVC* pParameters) override;
    // A new key object with a fresh copy of the half's encoding (storage type 1).
    HRESULT GetKey(DWORD keyType, IAsymKey** ppKey) override;
    // Loads a half from a key's storage type 1 encoding.
    HRESULT SetKey(DWORD keyType, IAsymKey* pKey) override;

    // The half's own key object, shared into key: signing with the pair's key needs no
    // encoding of it. E_FAIL (traced) while the half is missing.
    HRESULT ShareKey(DWORD keyType, rsabsafe_lib::crypto_lib::CBKey& key);

    IObjectOwner* GetOwner() override { return CObjectBase::GetOwner(); }
    void SetOwner(IObjectOwner* owner) override { CObjectBase::SetOwner(owner); }
    void SetOwnerAndNotify(IObjectOwner* owner) override { CObjectBase::SetOwnerAndNotify(owner); }

    static constexpr DWORD kMinKeySize = 512;
    static constexpr DWORD kMaxKeySize = 4096;
    static constexpr unsigned int kPublicExponent = 65537;

private:
    CLiveObjectCounter<CAsymKeyPair> m_liveCounter;
    zbLib::CCriticalSection m_lock;
    rsabsafe_lib::crypto_lib::CBKey m_privateKey;
    rsabsafe_lib::crypto_lib::CBKey m_publicKey;
    rsabsafe_lib::cert_lib::CCertCContext m_context;
};
} // namespace rv::ql::cred
