// The interfaces of the credential's parts: keys, the key pair, the certificate request,
// the certificate and the credential itself. None of them has a class identifier; the
// component makes them itself.
#pragma once

#include "qlmod/kvc.h"
#include "qlmod/memory.h"
#include "qlmod/result_codes.h"

namespace rv::ql::cred
{
// Key types and storage types of IAsymKey and IAsymKeyPair.
enum AsymKeyType : DWORD
{
    eKeyType_Private = 1,
    eKeyType_Public = 2,
};
enum KeyStorageType : DWORD
{
    // The toolkit's BER: PKCS #8 PrivateKeyInfo or X.509 SubjectPublicKeyInfo. Requests
    // and certificates use 1 for their whole DER.
    eStorage_BER = 1,
    // The private key converted by CKeyTypeConverter::WrapKey(2, ...).
    eStorage_Wrapped = 2,
};

struct IAsymKey : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("9509F8B5-7A99-4267-AE9C-EEC161BBE4A1");
    using Base = IBrxBase;

    virtual HRESULT GetRawData(DWORD storageType, zbLib::IMemory** ppData) = 0;              // slot 3
    virtual HRESULT SetRawData(DWORD keyType, DWORD storageType, zbLib::IMemory* pData) = 0; // slot 4
    virtual IObjectOwner* GetOwner() = 0;                                                    // slot 5
    virtual void SetOwner(IObjectOwner* owner) = 0;                                          // slot 6
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0;                                 // slot 7
};

struct IAsymKeyPair : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("274F0B3B-60EC-4664-BA7E-23DC0DF64A40");
    using Base = IBrxBase;

    virtual HRESULT Create(zbLib::KVC* pParameters) = 0;         // slot 3
    virtual HRESULT GetKey(DWORD keyType, IAsymKey** ppKey) = 0; // slot 4
    virtual HRESULT SetKey(DWORD keyType, IAsymKey* pKey) = 0;   // slot 5
    virtual IObjectOwner* GetOwner() = 0;                        // slot 6
    virtual void SetOwner(IObjectOwner* owner) = 0;              // slot 7
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0;     // slot 8
};

struct ICertificateSigningRequest : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("9EA3AF14-EE5C-49A5-BFFC-7D0CD3DDA377");
    using Base = IBrxBase;

    virtual HRESULT Create(zbLib::KVC* pKVC, IAsymKeyPair* pKeyPair) = 0;       // slot 3
    virtual HRESULT GetRawData(DWORD storageType, zbLib::IMemory** ppData) = 0; // slot 4
    virtual HRESULT SetRawData(DWORD storageType, zbLib::IMemory* pData) = 0;   // slot 5
    virtual IObjectOwner* GetOwner() = 0;                                       // slot 6
    virtual void SetOwner(IObjectOwner* owner) = 0;                             // slot 7
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0;                    // slot 8
};

struct ICertificate : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("E7E83CCA-BD56-4484-A77B-F04F00F4735A");
    using Base = IBrxBase;

    virtual HRESULT Create(zbLib::KVC* pKVC, IAsymKeyPair* pKeyPair,
                           ICertificateSigningRequest* pCSR) = 0;               // slot 3
    virtual HRESULT GetRawData(DWORD storageType, zbLib::IMemory** ppData) = 0; // slot 4
    virtual HRESULT SetRawData(DWORD storageType, zbLib::IMemory* pData) = 0;   // slot 5
    virtual IObjectOwner* GetOwner() = 0;                                       // slot 6
    virtual void SetOwner(IObjectOwner* owner) = 0;                             // slot 7
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0;                    // slot 8
};

struct ICredential : IBrxBase
{
    static constexpr GUID IID = win::MakeGuid("40A157F4-169D-4B53-BD9E-82316BD7660A");
    using Base = IBrxBase;

    virtual HRESULT GetData(zbLib::KVC** ppData) = 0;        // slot 3
    virtual HRESULT SetData(zbLib::KVC* pData) = 0;          // slot 4
    virtual IObjectOwner* GetOwner() = 0;                    // slot 5
    virtual void SetOwner(IObjectOwner* owner) = 0;          // slot 6
    virtual void SetOwnerAndNotify(IObjectOwner* owner) = 0; // slot 7
};
} // namespace rv::ql::cred
