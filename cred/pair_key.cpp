#include "cred/pair_key.h"

#include "core/trace.h"
#include "cred/toolkit_library.h"

namespace rv::ql::cred
{
namespace
{
struct SKeyTexts
{
    const wchar_t* getKey;
    const wchar_t* getData;
    const wchar_t* initialize;
    const wchar_t* setInfo;
};

constexpr SKeyTexts kPrivateTexts{
    L"Failed to get the private key: 0x%08X", L"Failed to get the raw private key data: 0x%08X",
    L"Failed to initialize the private key", L"B_SetKeyInfo - Private key == %ld"};
constexpr SKeyTexts kPublicTexts{L"Failed to get the public key: 0x%08X",
                                 L"Failed to get the raw public key data: 0x%08X",
                                 L"Failed to initialize the public key", L"B_SetKeyInfo - Public key == %ld"};

const SKeyTexts& TextsFor(DWORD keyType)
{
    return keyType == eKeyType_Private ? kPrivateTexts : kPublicTexts;
}
} // namespace

HRESULT GetPairKeyData(IAsymKeyPair* pair, DWORD keyType, SmartPtr<IAsymKey>& key,
                       SmartPtr<zbLib::IMemory>& data)
{
    const SKeyTexts& texts = TextsFor(keyType);
    HRESULT hr = pair->GetKey(keyType, key.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(texts.getKey, hr);
        return hr;
    }
    hr = key->GetRawData(eStorage_BER, data.GetAddressOf());
    if (FAILED(hr))
    {
        TraceError(texts.getData, hr);
        return hr;
    }
    return S_OK;
}

HRESULT LoadPairKey(IAsymKeyPair* pair, DWORD keyType, rsabsafe_lib::crypto_lib::CBKey& key)
{
    const SKeyTexts& texts = TextsFor(keyType);
    SmartPtr<IAsymKey> pairKey;
    SmartPtr<zbLib::IMemory> data;
    const HRESULT hr = GetPairKeyData(pair, keyType, pairKey, data);
    if (FAILED(hr))
        return hr;
    if (!key.Initialize())
    {
        TraceError(texts.initialize);
        return E_FAIL;
    }
    const bool set = keyType == eKeyType_Private ? key.SetPrivateKeyInfo(data->GetData(), data->GetSize())
                                                 : key.SetPublicKeyInfo(data->GetData(), data->GetSize());
    if (!set)
    {
        TraceError(texts.setInfo, rsabsafe_lib::TakeToolkitError());
        return E_FAIL;
    }
    return S_OK;
}
} // namespace rv::ql::cred
