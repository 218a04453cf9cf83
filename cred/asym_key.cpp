/*
 * Holds one key encoding that is set once and read many times, with one lock around both
 * operations. SetRawData copies the caller's bytes into a memory object of its own and records the
 * two types only after the copy succeeded. GetRawData hands out that same object, or a converted
 * one for the wrapped storage type. The destructor wipes the bytes in place.
 */
#include "cred/asym_key.h"

#include "core/result_convert.h"
#include "cred/create_instance.h"
#include "cred/der_memory.h"
#include "cred/key_type_converter.h"

#include <openssl/crypto.h>

namespace rv::ql::cred
{
CAsymKey::~CAsymKey()
{
    if (m_pData && m_pData->GetData() != nullptr)
    {
        OPENSSL_cleanse(m_pData->GetData(), m_pData->GetSize());
        m_pData->SetSize(0);
    }
}

bool CAsymKey::CreateInstance(IAsymKey** pp, IObjectOwner* owner)
{
    return CreateCredObject<CAsymKey>(pp, owner);
}

HRESULT CAsymKey::GetRawData(DWORD storageType, zbLib::IMemory** ppData)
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
    // After a failed copy m_pData is set while both types are still 0, so the pointer alone does
    // not show that a key is stored.
    if (!m_pData || m_dwKeyType == 0 || m_dwStorageType == 0)
    {
        TraceError(L"Key raw data is not initialized");
        return E_FAIL;
    }
    if (storageType == m_dwStorageType)
    {
        // The caller must pass null or a reference it owns. If *ppData already is this key's
        // object, it survives the release because m_pData holds its own reference.
        if (*ppData != nullptr)
        {
            (*ppData)->Release();
            *ppData = nullptr;
        }
        return utils::BrxresultToHresult(
            m_pData->QueryInterface(zbLib::IMemory::IID, reinterpret_cast<void**>(ppData)));
    }
    // Wrapping is the only conversion: asking for eStorage_BER from a key stored as
    // eStorage_Wrapped ends in E_FAIL.
    if (storageType == eStorage_Wrapped)
    {
        if (!utilities::CKeyTypeConverter::WrapKey(2, m_pData.Get(), ppData))
            return E_FAIL;
        return S_OK;
    }
    return E_FAIL;
}

HRESULT CAsymKey::SetRawData(DWORD keyType, DWORD storageType, zbLib::IMemory* pData)
{
    zbLib::CScopedLock guard(m_lock);
    if (keyType == 0 || storageType == 0 || pData == nullptr)
    {
        TraceError(L"Raw data for the key or key type or storage type is invalid");
        return E_INVALIDARG;
    }
    if (m_pData)
    {
        TraceError(L"Raw Key data has already been set");
        return E_FAIL;
    }
    if (pData->GetData() == nullptr || pData->GetSize() == 0)
    {
        TraceError(L"Raw Key data passed is invalid");
        return E_FAIL;
    }
    switch (CopyToNewMemory(pData->GetData(), pData->GetSize(), m_pData))
    {
    case DerCopy::NoMemory:
        TraceError(L"Failed to create memory object for the key data: 0x%08X", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    case DerCopy::CopyFailed:
        // The empty memory object stays: the key counts as set.
        TraceError(L"Failed to set the memory for the key data");
        return E_FAIL;
    default:
        break;
    }
    m_dwKeyType = keyType;
    m_dwStorageType = storageType;
    return S_OK;
}
} // namespace rv::ql::cred
