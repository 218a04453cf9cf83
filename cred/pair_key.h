// One key of a key pair, fetched the way the request and the certificate both need it.
#pragma once

#include "cred/crypto_lib.h"
#include "qlmod/credential.h"
#include "qlmod/smart_ptr.h"

namespace rv::ql::cred
{
// pair's key of keyType (eKeyType_Private or eKeyType_Public) and its BER data; traced. The
// data is the key's own memory, wiped when the key goes: keep key while data is in use.
HRESULT GetPairKeyData(IAsymKeyPair* pair, DWORD keyType, SmartPtr<IAsymKey>& key,
                       SmartPtr<zbLib::IMemory>& data);

// pair's key of keyType as a toolkit key object (the pair's own, shared); traced.
HRESULT LoadPairKey(IAsymKeyPair* pair, DWORD keyType, rsabsafe_lib::crypto_lib::CBKey& key);
} // namespace rv::ql::cred
