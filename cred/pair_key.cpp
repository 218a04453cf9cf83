#include "cred/pair_key.h"

#include "core/trace.h"
#include "cred/asym_key_pair.h"

namespace rv::ql::cred
{
namespace
{
struct SKeyTexts
{
    const wchar_t* getKey;
    const wchar_t* getData;
};

constexpr SKeyTexts kPrivateTexts{L"Failed to get the private key: 0x%08X",
                                  L"Failed to get the raw private key data: 0x%08X"};
constexpr SKeyTexts kPublicTexts{L"Failed to get the public key: 0x%08X",
                                 L"Failed to get the raw public key data: 0x%08X"};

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
    // Every pair is the component's own.
    const HRESULT hr = static_cast<CAsymKeyPair*>(pair)->ShareKey(keyType, key);
    if (FAILED(hr))
    {
        TraceError(TextsFor(keyType).getKey, hr);
        return hr;
    }
    return S_OK;
}
} // namespace rv::ql::cred
